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
  const std::vector<uint64_t> token_start = token_starts(doclens, n_tokens);

  // Refused as a build refuses them: a NaN or infinity makes every distance it touches NaN.
  require_finite(values, dim, "vectors", "every vector value must be finite");
  if (index.dataset_mean) centre_in_place(values, dim, *index.dataset_mean);
  const std::vector<uint64_t> assignments = nearest_centroids(index, values, ASSIGNMENT_BEAM);

  // Encoded and listed as a build does, after the index's own documents: new ids are above every
  // old one, so each list stays ascending.
  DocumentStore documents =
      appended_documents(index.documents, values, dim, token_start, assignments, "");
  values = {};
  InvertedLists inverted_lists =
      index.inverted_lists.appended(uint32_t(old_docs), token_start, assignments);

  uint64_t max_doc_len = index.max_doc_len;
  for (const uint64_t length : doclens) max_doc_len = std::max(max_doc_len, length);
  return Orvanel{index.centroids_hnsw, std::move(inverted_lists), std::move(documents), max_doc_len,
                 index.dataset_mean};
}

Orvanel without_documents(const Orvanel& index, const DocumentSet& removed) {
  const uint64_t n_docs = index.n_docs();
  check_invariant(removed.n_docs() == n_docs, "the removed set belongs to another index");

  // The document store: a removed document keeps its place with no bytes.
  const DocumentStore& old_store = index.documents;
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

  DocumentStore documents(std::move(codes), std::move(byte_offsets), old_store.encoder());
  const uint64_t max_doc_len = longest_document(documents, index.quantizer().output_dim());
  return Orvanel{index.centroids_hnsw, index.inverted_lists.without(removed), std::move(documents),
                 max_doc_len, index.dataset_mean};
}

}  // namespace orvanel
