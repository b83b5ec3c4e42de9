#include "orvanel/documents.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "clustering/kmeans.hpp"
#include "orvanel/build.hpp"
#include "orvanel/build_config.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"
#include "support/text.hpp"
#include "vectors/finite.hpp"
#include "vectors/kernels.hpp"

namespace orvanel {

namespace {

// Copies `bytes` bytes on all threads; the arrays copied here are tens of megabytes.
void parallel_copy(uint8_t* to, const uint8_t* from, size_t bytes) {
  constexpr size_t kChunk = size_t(1) << 20;
  parallel_for((bytes + kChunk - 1) / kChunk, [&](size_t c) {
    const size_t begin = c * kChunk;
    std::memcpy(to + begin, from + begin, std::min(kChunk, bytes - begin));
  });
}

uint64_t longest_document(const DocumentStore& store, uint64_t token_bytes) {
  const std::vector<uint64_t>& offsets = store.offsets();
  uint64_t longest = 0;
  for (size_t d = 0; d + 1 < offsets.size(); ++d) {
    longest = std::max(longest, (offsets[d + 1] - offsets[d]) / token_bytes);
  }
  return longest;
}

}  // namespace

std::vector<uint64_t> nearest_centroids(const Orvanel& index, std::span<const f16> values,
                                        uint64_t beam) {
  const uint64_t dim = index.dim();
  const uint64_t n = values.size() / dim;
  const HNSW& graph = *index.centroids_hnsw;
  std::vector<uint64_t> assignments(n);
  if (n == 0) return assignments;
  if (beam >= index.n_centroids()) {
    const DenseDatasetGeneric<f16> rows(Buffer<f16>(values.begin(), values.end()), n,
                                        DenseScalarEncoder{dim});
    const std::vector<NearestCentre> nearest = assign_nearest(rows, graph.node_vectors());
    for (size_t i = 0; i < n; ++i) assignments[i] = nearest[i].second;
    return assignments;
  }
  // Every token's beam start first; the beams then run in the order of their starts, so that
  // the beams a thread runs one after another walk the same part of the graph and find its rows
  // in cache (about 8 % less time on the benchmark corpus). Each is the graph's search, so the
  // order changes no result.
  std::vector<BeamStart> starts(n);
  parallel_for_ranges(n, [&](size_t begin, size_t end) {
    std::vector<float> row(dim);
    for (size_t i = begin; i < end; ++i) {
      kernels().widen_f16(values.data() + i * dim, row.data(), dim);
      starts[i] = graph.descend(row);
    }
  });
  std::vector<uint64_t> order(n);
  std::iota(order.begin(), order.end(), uint64_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&](uint64_t a, uint64_t b) { return starts[a].node < starts[b].node; });
  const std::span<const float> centroids = index.quantizer().coarse_centroids.data();
  parallel_for_ranges(n, [&](size_t begin, size_t end) {
    std::vector<float> row(dim);
    std::vector<ScoredNode> found;
    for (size_t p = begin; p < end; ++p) {
      const uint64_t i = order[p];
      kernels().widen_f16(values.data() + i * dim, row.data(), dim);
      graph.search_from(row, starts[i], beam, 0.0f, found);
      uint64_t best = found.empty() ? 0 : found[0].id;
      float best_distance = INFINITY;
      for (const ScoredNode& node : found) {
        const float distance =
            kernels().l2sq_f32(row.data(), centroids.data() + node.id * dim, dim);
        if (distance < best_distance || (distance == best_distance && node.id < best)) {
          best = node.id;
          best_distance = distance;
        }
      }
      assignments[i] = best;
    }
  });
  return assignments;
}

Orvanel with_documents(const Orvanel& index, Buffer<f16> values,
                       std::span<const uint64_t> doclens) {
  const uint64_t dim = index.dim();
  check_invariant(values.size() % dim == 0, "added vectors are not whole rows");
  const uint64_t n_tokens = values.size() / dim;
  const uint64_t old_docs = index.n_docs();
  const uint64_t new_docs = doclens.size();
  check_document_count(old_docs + new_docs, "the index would hold");
  std::vector<uint64_t> token_start(new_docs + 1, 0);
  for (size_t d = 0; d < new_docs; ++d) token_start[d + 1] = token_start[d] + doclens[d];
  check_invariant(token_start[new_docs] == n_tokens,
                  format("sum(doclens)={} != n_tokens={}", token_start[new_docs], n_tokens));

  // Refused as a build refuses them: a NaN or infinity makes every distance it touches NaN.
  require_finite(values, dim, "vectors", "every vector value must be finite");
  if (index.dataset_mean) centre_in_place(values, dim, *index.dataset_mean);
  const std::vector<uint64_t> assignments = nearest_centroids(index, values, ASSIGNMENT_BEAM);

  // The document store: the old bytes, then every new document encoded in its place.
  const MultiVecTwoLevelProductQuantizer& quantizer = index.quantizer();
  const uint64_t token_bytes = quantizer.output_dim();
  const DocumentStore& old_store = index.residuals;
  const uint64_t old_bytes = old_store.data().size();
  std::vector<uint64_t> byte_offsets(old_docs + new_docs + 1);
  std::copy(old_store.offsets().begin(), old_store.offsets().end(), byte_offsets.begin());
  for (size_t d = 0; d < new_docs; ++d) {
    byte_offsets[old_docs + d + 1] = byte_offsets[old_docs + d] + doclens[d] * token_bytes;
  }
  Buffer<uint8_t> codes(byte_offsets.back());
  parallel_copy(codes.data(), old_store.data().data(), old_bytes);
  parallel_for(new_docs, [&](size_t d) {
    const uint64_t begin = token_start[d], count = doclens[d];
    quantizer.encode_document_into(
        std::span<const f16>(values).subspan(begin * dim, count * dim),
        std::span<const uint64_t>(assignments).subspan(begin, count),
        std::span<uint8_t>(codes.data() + byte_offsets[old_docs + d], count * token_bytes));
  });
  values = {};

  // The inverted lists: every old list, then the new documents that reach its centroid. Their
  // ids are above every old one, so walking them in order keeps each list ascending.
  const uint64_t n_centroids = index.n_centroids();
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> last(n_centroids, kNone);
  std::vector<uint64_t> added(n_centroids, 0);
  for (size_t d = 0; d < new_docs; ++d) {
    for (uint64_t t = token_start[d]; t < token_start[d + 1]; ++t) {
      const uint64_t c = assignments[t];
      if (last[c] != uint32_t(d)) {
        last[c] = uint32_t(d);
        ++added[c];
      }
    }
  }
  const std::vector<uint64_t>& old_offsets = index.offsets;
  std::vector<uint64_t> list_offsets(n_centroids + 1, 0);
  for (size_t c = 0; c < n_centroids; ++c) {
    list_offsets[c + 1] = list_offsets[c] + (old_offsets[c + 1] - old_offsets[c]) + added[c];
  }
  Buffer<uint32_t> lists(list_offsets[n_centroids]);
  std::vector<uint64_t> fill(n_centroids);
  parallel_for_ranges(n_centroids, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      const uint64_t length = old_offsets[c + 1] - old_offsets[c];
      std::copy_n(index.inverted_lists.data() + old_offsets[c], length,
                  lists.data() + list_offsets[c]);
      fill[c] = list_offsets[c] + length;
    }
  });
  std::fill(last.begin(), last.end(), kNone);
  for (size_t d = 0; d < new_docs; ++d) {
    const uint32_t id = uint32_t(old_docs + d);
    for (uint64_t t = token_start[d]; t < token_start[d + 1]; ++t) {
      const uint64_t c = assignments[t];
      if (last[c] != uint32_t(d)) {
        last[c] = uint32_t(d);
        lists[fill[c]++] = id;
      }
    }
  }

  uint64_t max_doc_len = index.max_doc_len;
  for (const uint64_t length : doclens) max_doc_len = std::max(max_doc_len, length);
  return Orvanel{index.centroids_hnsw,
                 std::move(lists),
                 std::move(list_offsets),
                 DocumentStore(std::move(codes), std::move(byte_offsets), old_store.encoder()),
                 max_doc_len,
                 index.dataset_mean};
}

Orvanel without_documents(const Orvanel& index, const DocumentSet& removed) {
  const uint64_t n_docs = index.n_docs();
  check_invariant(removed.n_docs() == n_docs, "the removed set belongs to another index");

  // The document store: a removed document keeps its place with no bytes.
  const DocumentStore& old_store = index.residuals;
  const std::vector<uint64_t>& old_offsets = old_store.offsets();
  std::vector<uint64_t> byte_offsets(n_docs + 1, 0);
  for (size_t d = 0; d < n_docs; ++d) {
    const uint64_t length = removed.contains(d) ? 0 : old_offsets[d + 1] - old_offsets[d];
    byte_offsets[d + 1] = byte_offsets[d] + length;
  }
  Buffer<uint8_t> codes(byte_offsets[n_docs]);
  parallel_for_ranges(n_docs, [&](size_t begin, size_t end) {
    for (size_t d = begin; d < end; ++d) {
      const uint64_t length = byte_offsets[d + 1] - byte_offsets[d];
      if (length != 0) {
        std::memcpy(codes.data() + byte_offsets[d], old_store.data().data() + old_offsets[d],
                    length);
      }
    }
  });

  // The inverted lists without the removed documents, in their order.
  const uint64_t n_centroids = index.n_centroids();
  const Buffer<uint32_t>& old_lists = index.inverted_lists;
  std::vector<uint64_t> kept(n_centroids, 0);
  parallel_for_ranges(n_centroids, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      for (uint64_t p = index.offsets[c]; p < index.offsets[c + 1]; ++p) {
        kept[c] += !removed.contains(old_lists[p]);
      }
    }
  });
  std::vector<uint64_t> list_offsets(n_centroids + 1, 0);
  for (size_t c = 0; c < n_centroids; ++c) list_offsets[c + 1] = list_offsets[c] + kept[c];
  Buffer<uint32_t> lists(list_offsets[n_centroids]);
  parallel_for_ranges(n_centroids, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      uint32_t* out = lists.data() + list_offsets[c];
      for (uint64_t p = index.offsets[c]; p < index.offsets[c + 1]; ++p) {
        if (!removed.contains(old_lists[p])) *out++ = old_lists[p];
      }
    }
  });

  DocumentStore residuals(std::move(codes), std::move(byte_offsets), old_store.encoder());
  const uint64_t max_doc_len = longest_document(residuals, index.quantizer().output_dim());
  return Orvanel{index.centroids_hnsw, std::move(lists), std::move(list_offsets),
                 std::move(residuals), max_doc_len,      index.dataset_mean};
}

}  // namespace orvanel
