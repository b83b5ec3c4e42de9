/*
 * Builds document stores. It can make an empty store or turn document lengths into cumulative
 * token starts. appended_documents first computes every byte offset of the result, then allocates
 * the code buffer once. It copies the old codes in parallel and encodes each new document straight
 * into its own byte range. These ranges never overlap, so the threads need no locking.
 */
#include "orvanel/document_store.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "support/buffer.hpp"
#include "support/errors.hpp"
#include "support/interrupt.hpp"
#include "support/parallel.hpp"
#include "support/progress.hpp"
#include "support/text.hpp"

namespace orvanel {

namespace {

// Copies `bytes` bytes on all threads; the stores copied here are tens of megabytes.
void parallel_copy(uint8_t* to, const uint8_t* from, size_t bytes) {
  // 1 MiB chunks, the last one shorter: 2.5 MiB gives 3 chunks, the third copying 0.5 MiB; 0 bytes
  // gives no chunk.
  constexpr size_t kChunk = size_t(1) << 20;
  parallel_for((bytes + kChunk - 1) / kChunk, [&](size_t c) {
    const size_t begin = c * kChunk;
    std::memcpy(to + begin, from + begin, std::min(kChunk, bytes - begin));
  });
}

}  // namespace

DocumentStore empty_document_store(MultiVecTwoLevelProductQuantizer quantizer) {
  // The single offset 0 marks a store with no groups and no code bytes.
  return DocumentStore(Buffer<uint8_t>(), std::vector<uint64_t>{0},
                       SharedQuantizer(std::move(quantizer)));
}

std::vector<uint64_t> token_starts(std::span<const uint64_t> doclens, uint64_t n_tokens) {
  const size_t n_docs = doclens.size();
  std::vector<uint64_t> token_start(n_docs + 1, 0);
  // Prefix sums: doclens {3, 0, 2} give {0, 3, 3, 5}, so an empty document takes no tokens.
  for (size_t d = 0; d < n_docs; ++d) token_start[d + 1] = token_start[d] + doclens[d];
  check_invariant(token_start[n_docs] == n_tokens,
                  format("sum(doclens)={} != n_tokens={}", token_start[n_docs], n_tokens));
  return token_start;
}

DocumentStore appended_documents(const DocumentStore& store, std::span<const f16> values,
                                 uint64_t dim, std::span<const uint64_t> token_start,
                                 std::span<const uint64_t> assignments,
                                 const std::string& progress_label) {
  const MultiVecTwoLevelProductQuantizer& quantizer = store.encoder().get();
  const uint64_t token_bytes = quantizer.output_dim();
  const size_t old_docs = store.n_groups();
  const size_t new_docs = token_start.size() - 1;
  std::vector<uint64_t> byte_offsets(old_docs + new_docs + 1);
  std::copy(store.offsets().begin(), store.offsets().end(), byte_offsets.begin());
  // The old offsets are kept as they are; each new document adds tokens x token_bytes, e.g. 3
  // tokens of 20 bytes add 60.
  for (size_t d = 0; d < new_docs; ++d) {
    byte_offsets[old_docs + d + 1] =
        byte_offsets[old_docs + d] + (token_start[d + 1] - token_start[d]) * token_bytes;
  }
  Buffer<uint8_t> codes(byte_offsets.back());
  // The old codes fill the front of the buffer; the new documents' ranges all lie after them.
  parallel_copy(codes.data(), store.data().data(), store.data().size());
  std::optional<ProgressBar> progress;
  if (!progress_label.empty()) progress.emplace(new_docs, progress_label);
  // Document d writes only bytes byte_offsets[old_docs + d] onward, count * token_bytes long, so
  // documents can be encoded in any order.
  parallel_for(new_docs, [&](size_t d) {
    check_interrupt();
    const uint64_t begin = token_start[d], count = token_start[d + 1] - begin;
    quantizer.encode_document_into(
        values.subspan(begin * dim, count * dim), assignments.subspan(begin, count),
        std::span<uint8_t>(codes.data() + byte_offsets[old_docs + d], count * token_bytes));
    if (progress) progress->advance(1);
  });
  if (progress) progress->finish();
  // Copying the encoder shares the quantizer's shared_ptr, so old and new store use one quantizer.
  return DocumentStore(std::move(codes), std::move(byte_offsets), store.encoder());
}

}  // namespace orvanel
