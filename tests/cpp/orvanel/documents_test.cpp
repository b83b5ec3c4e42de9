#include "orvanel/documents.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "clustering/kmeans.hpp"
#include "orvanel/build.hpp"
#include "testing/capture_fd.hpp"
#include "vectors/kernels.hpp"

namespace orvanel {
namespace {

constexpr uint64_t kDim = 32;

// Documents of tokens around 12 type means shifted by 0.5 (so centring matters), scaled to unit
// length with `unit` as encoders do; document 5 is empty.
struct Corpus {
  std::vector<f16> values;
  std::vector<uint64_t> doclens;
  std::vector<uint64_t> token_ids;

  // Documents [first, last) as their own corpus.
  std::vector<f16> values_of(size_t first, size_t last) const {
    uint64_t begin = 0, end = 0;
    for (size_t d = 0; d < last; ++d) (d < first ? begin : end) += doclens[d];
    end += begin;
    return {values.begin() + begin * kDim, values.begin() + end * kDim};
  }
  RawCorpus dataset(size_t n_docs) const {
    std::vector<uint64_t> offsets(n_docs + 1, 0);
    for (size_t d = 0; d < n_docs; ++d) offsets[d + 1] = offsets[d] + doclens[d] * kDim;
    std::vector<f16> head(values.begin(), values.begin() + offsets[n_docs]);
    return RawCorpus(head, std::move(offsets), DenseScalarEncoder{kDim});
  }
};

Corpus make_corpus(size_t n_docs, uint32_t seed, bool unit = false) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> length(4, 30), type(0, 11);
  std::vector<float> means(12 * kDim);
  for (float& x : means) x = normal(gen);
  Corpus c;
  for (size_t d = 0; d < n_docs; ++d) {
    const uint64_t n = d == 5 ? 0 : uint64_t(length(gen));
    c.doclens.push_back(n);
    for (uint64_t t = 0; t < n; ++t) {
      const int id = type(gen);
      c.token_ids.push_back(uint64_t(id));
      std::vector<float> x(kDim);
      float norm = 0.0f;
      for (uint64_t j = 0; j < kDim; ++j) {
        x[j] = means[id * kDim + j] + 0.4f * normal(gen) + 0.5f;
        norm += x[j] * x[j];
      }
      for (uint64_t j = 0; j < kDim; ++j)
        c.values.push_back(f32_to_f16(unit ? x[j] / std::sqrt(norm) : x[j]));
    }
  }
  return c;
}

Orvanel build_head(const Corpus& c, size_t n_docs, uint64_t centroids, bool centre) {
  BuildConfig config;
  const RawCorpus head = c.dataset(n_docs);
  config.token_ids.assign(c.token_ids.begin(), c.token_ids.begin() + head.data().size() / kDim);
  config.total_centroids = centroids;
  config.hnsw_m = 8;
  config.ef_construction = 64;
  config.pq_n_iter = 4;
  config.tac_n_iter = 4;
  config.center_dataset = centre;
  testing::CaptureFd out(1);
  return build_index(head, config);
}

std::vector<uint32_t> centroids_of(const Orvanel& index, uint32_t d) {
  const auto group = index.documents.get(d).values();
  std::vector<uint32_t> ids(group.size() / index.quantizer().output_dim());
  // An emptied document has no bytes at all, and memcpy must not see its null pointer.
  if (!ids.empty()) std::memcpy(ids.data(), group.data(), 4 * ids.size());
  return ids;
}

// Every list is strictly ascending, and document d is in list c exactly when one of its stored
// tokens names centroid c.
void expect_lists_match_store(const Orvanel& index) {
  std::vector<std::set<uint32_t>> expected(index.n_centroids());
  for (uint32_t d = 0; d < index.n_docs(); ++d) {
    for (uint32_t c : centroids_of(index, d)) expected[c].insert(d);
  }
  ASSERT_EQ(index.inverted_lists.offsets().size(), index.n_centroids() + 1);
  ASSERT_EQ(index.inverted_lists.offsets().back(), index.inverted_lists.entries().size());
  for (size_t c = 0; c < index.n_centroids(); ++c) {
    const std::span<const uint32_t> entries = index.inverted_lists.list(c);
    const std::vector<uint32_t> list(entries.begin(), entries.end());
    EXPECT_EQ(list, std::vector<uint32_t>(expected[c].begin(), expected[c].end())) << c;
  }
}

std::vector<uint8_t> bytes_of(const Orvanel& index, uint32_t d) {
  const auto group = index.documents.get(d).values();
  return {group.begin(), group.end()};
}

TEST(DocumentsTest, AddedDocumentsAreCentredEncodedAndListed) {
  const Corpus c = make_corpus(90, 1);
  for (const bool centre : {true, false}) {
    SCOPED_TRACE(centre);
    // As many centroids as the beam: the assignment is the exhaustive one.
    const Orvanel index = build_head(c, 60, ASSIGNMENT_BEAM, centre);
    const std::vector<f16> added_values = c.values_of(60, 90);
    const std::vector<uint64_t> added_lengths(c.doclens.begin() + 60, c.doclens.end());
    const Orvanel added =
        with_documents(index, Buffer<f16>(added_values.begin(), added_values.end()), added_lengths);

    EXPECT_EQ(added.n_docs(), 90u);
    EXPECT_EQ(added.n_tokens(), c.token_ids.size());
    EXPECT_EQ(added.max_doc_len, *std::max_element(c.doclens.begin(), c.doclens.end()));
    EXPECT_EQ(added.dataset_mean, index.dataset_mean);
    // The graph and the quantizer are shared, not copied.
    EXPECT_EQ(added.centroids_hnsw, index.centroids_hnsw);
    EXPECT_EQ(&added.quantizer(), &index.quantizer());
    for (uint32_t d = 0; d < 60; ++d) EXPECT_EQ(bytes_of(added, d), bytes_of(index, d)) << d;

    // A new document is its tokens, centred with the stored mean, on their nearest centroids.
    Buffer<f16> centred(added_values.begin(), added_values.end());
    if (centre) centre_in_place(centred, kDim, *index.dataset_mean);
    const DenseDatasetGeneric<f16> rows(Buffer<f16>(centred), centred.size() / kDim,
                                        DenseScalarEncoder{kDim});
    const auto nearest = assign_nearest(rows, index.centroids_hnsw->node_vectors());
    uint64_t token = 0;
    for (uint32_t d = 60; d < 90; ++d) {
      const uint64_t n = c.doclens[d];
      std::vector<uint64_t> ids;
      for (uint64_t t = 0; t < n; ++t) ids.push_back(nearest[token + t].second);
      const std::vector<uint8_t> expected = index.quantizer().encode_document(
          std::span<const f16>(centred).subspan(token * kDim, n * kDim), ids);
      EXPECT_EQ(bytes_of(added, d), expected) << d;
      token += n;
    }
    expect_lists_match_store(added);
  }
}

TEST(DocumentsTest, GraphAssignmentFindsTheNearestCentroid) {
  const Corpus c = make_corpus(400, 2, true);
  const Orvanel index = build_head(c, 400, 300, true);
  ASSERT_GT(index.n_centroids(), 2 * ASSIGNMENT_BEAM);
  Buffer<f16> values(c.values.begin(), c.values.end());
  centre_in_place(values, kDim, *index.dataset_mean);
  const uint64_t n = values.size() / kDim;

  const auto exact =
      assign_nearest(DenseDatasetGeneric<f16>(Buffer<f16>(values), n, DenseScalarEncoder{kDim}),
                     index.centroids_hnsw->node_vectors());
  // The graph ranks by inner product: its best alone agrees for under a third of these tokens;
  // the nearest of its beam for about 94 % (a few centroids of this small graph cannot be
  // reached at all; the benchmark corpus, with its larger graph, loses far fewer).
  const std::vector<uint64_t> graph = nearest_centroids(index, values, ASSIGNMENT_BEAM);
  uint64_t agree = 0;
  for (size_t i = 0; i < n; ++i) agree += graph[i] == exact[i].second;
  EXPECT_GE(double(agree), 0.92 * double(n));

  // Token by token, each is the nearest of its own graph search's beam, whatever order the
  // searches ran in.
  const std::span<const float> centroids = index.quantizer().coarse_centroids.data();
  std::vector<float> row(kDim);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < kDim; ++j) row[j] = f16_to_f32(values[i * kDim + j]);
    uint64_t best = 0;
    float best_distance = INFINITY;
    for (const ScoredNode& node : index.centroids_hnsw->search(row, ASSIGNMENT_BEAM, 0.0f)) {
      const float distance = l2sq_f32(row, centroids.subspan(node.id * kDim, kDim));
      if (distance < best_distance || (distance == best_distance && node.id < best)) {
        best = node.id;
        best_distance = distance;
      }
    }
    ASSERT_EQ(graph[i], best) << "token " << i;
  }
}

TEST(DocumentsTest, RemovedDocumentsLoseTheirTokensAndListEntries) {
  const Corpus c = make_corpus(60, 3);
  const Orvanel index = build_head(c, 60, 24, true);
  // The longest document goes, so the longest length is recomputed from the rest.
  const uint32_t longest =
      uint32_t(std::max_element(c.doclens.begin(), c.doclens.end()) - c.doclens.begin());
  const std::vector<uint64_t> ids{0, longest, 59, 0, 5};
  const DocumentSet removed = DocumentSet::from_ids(std::span<const uint64_t>(ids), 60, "ids");
  const Orvanel kept = without_documents(index, removed);

  EXPECT_EQ(kept.n_docs(), 60u);
  uint64_t tokens = 0, max_len = 0;
  for (uint32_t d = 0; d < 60; ++d) {
    if (removed.contains(d)) {
      EXPECT_TRUE(kept.documents.get(d).empty()) << d;
    } else {
      EXPECT_EQ(bytes_of(kept, d), bytes_of(index, d)) << d;
      tokens += c.doclens[d];
      max_len = std::max(max_len, c.doclens[d]);
    }
  }
  EXPECT_EQ(kept.n_tokens(), tokens);
  EXPECT_EQ(kept.max_doc_len, max_len);
  expect_lists_match_store(kept);
  EXPECT_EQ(kept.centroids_hnsw, index.centroids_hnsw);
}

}  // namespace
}  // namespace orvanel
