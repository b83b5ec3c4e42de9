/*
 * Builds small indexes from a seeded synthetic corpus and checks the resulting Orvanel: document
 * and token counts, inverted lists against the stored centroid ids, identical output across thread
 * counts, the order of progress lines, the entry point that takes ready-made centroids, and the PQ
 * sample helpers. make_corpus generates f16 token vectors grouped into documents, dataset() wraps
 * them as a RawCorpus, and small_config supplies a BuildConfig carrying the corpus token ids. Each
 * build runs with stdout captured through CaptureFd, so progress text can be inspected instead of
 * printed.
 */
#include "orvanel/build.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "orvanel/reconstruction.hpp"
#include "support/parallel.hpp"
#include "testing/capture_fd.hpp"

namespace orvanel {
namespace {

using build_detail::sample_quotas;
using build_detail::select_pq_sample;

// All tokens' values are stored back to back in document order, dim values per token, with one
// entry of doclens per document and one token id per token.
struct SyntheticCorpus {
  std::vector<f16> values;
  std::vector<uint64_t> doclens;
  std::vector<uint64_t> token_ids;
  uint64_t dim;

  RawCorpus dataset() const {
    // Offsets count f16 elements, not tokens: doclens {4, 0} at dim 64 give offsets {0, 256, 256},
    // so an empty document has equal bounds.
    std::vector<uint64_t> offsets(doclens.size() + 1, 0);
    for (size_t d = 0; d < doclens.size(); ++d) offsets[d + 1] = offsets[d] + doclens[d] * dim;
    return RawCorpus(values, std::move(offsets), DenseScalarEncoder{dim});
  }
};

// Token types with their own means; document 3 is empty.
SyntheticCorpus make_corpus(size_t n_docs, uint64_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Documents hold 4 to 30 tokens, each drawn from 8 types whose per-type means sit in `means`.
  std::uniform_int_distribution<int> length(4, 30), type(0, 7);
  SyntheticCorpus c{{}, {}, {}, dim};
  std::vector<float> means(8 * dim);
  for (float& x : means) x = normal(gen);
  for (size_t d = 0; d < n_docs; ++d) {
    // Document 3 is forced empty, so every corpus here needs more than 3 documents, which all
    // tests meet.
    const uint64_t n = d == 3 ? 0 : uint64_t(length(gen));
    c.doclens.push_back(n);
    for (uint64_t t = 0; t < n; ++t) {
      const int id = type(gen);
      c.token_ids.push_back(uint64_t(id));
      for (uint64_t j = 0; j < dim; ++j) {
        // Each value is its type's mean plus noise scaled by 0.3 plus a constant 0.5, rounded to
        // f16.
        c.values.push_back(f32_to_f16(means[id * dim + j] + 0.3f * normal(gen) + 0.5f));
      }
    }
  }
  return c;
}

// Small centroid, graph and iteration counts; token_ids must be copied in because the build groups
// tokens by them.
BuildConfig small_config(const SyntheticCorpus& c) {
  BuildConfig config;
  config.token_ids = c.token_ids;
  config.total_centroids = 32;
  config.ef_construction = 64;
  config.hnsw_m = 8;
  config.pq_n_iter = 4;
  config.tac_n_iter = 4;
  return config;
}

// Reconstructs every document into one flat float vector so two whole indexes can be compared with
// a single equality.
std::vector<std::vector<float>> all_embeddings(const Orvanel& index) {
  std::vector<std::vector<float>> out;
  for (uint32_t d = 0; d < index.n_docs(); ++d) {
    const auto rows = document_embeddings(index, d);
    out.emplace_back(rows.values().begin(), rows.values().end());
  }
  return out;
}

TEST(BuildTest, IndexHoldsEveryDocumentAndItsLists) {
  const SyntheticCorpus c = make_corpus(60, 64, 1);
  // Captures stdout for the build; the text is read and discarded at 283.
  testing::CaptureFd out(1);
  const Orvanel index = build_index(c.dataset(), small_config(c));
  out.text();

  EXPECT_EQ(index.n_docs(), 60u);
  EXPECT_EQ(index.n_tokens(), c.token_ids.size());
  EXPECT_EQ(index.dim(), 64u);
  ASSERT_TRUE(index.dataset_mean.has_value());
  EXPECT_EQ(index.dataset_mean->size(), 64u);
  EXPECT_EQ(index.max_doc_len, *std::max_element(c.doclens.begin(), c.doclens.end()));
  ASSERT_EQ(index.inverted_lists.offsets().size(), index.n_centroids() + 1);
  EXPECT_EQ(index.inverted_lists.offsets().back(), index.inverted_lists.entries().size());

  // Each list is strictly ascending, and document d is in list c exactly when one of its
  // tokens is stored with centroid c.
  std::vector<std::set<uint32_t>> expected(index.n_centroids());
  // The token count is the group's byte size divided by output_dim; token t's centroid id is then
  // read as the 4 bytes at offset 4*t, a packed uint32 array at the group's start.
  const uint64_t token_bytes = index.quantizer().output_dim();
  for (uint32_t d = 0; d < index.n_docs(); ++d) {
    const auto group = index.documents.get(d).values();
    const size_t n = group.size() / token_bytes;
    for (size_t t = 0; t < n; ++t) {
      uint32_t id;
      std::memcpy(&id, group.data() + 4 * t, 4);
      expected[id].insert(d);
    }
  }
  for (size_t k = 0; k < index.n_centroids(); ++k) {
    // Comparing with the sorted set checks ascending order, no duplicates and exact membership at
    // once.
    const std::span<const uint32_t> entries = index.inverted_lists.list(k);
    const std::vector<uint32_t> list(entries.begin(), entries.end());
    EXPECT_EQ(list, std::vector<uint32_t>(expected[k].begin(), expected[k].end())) << k;
  }
  EXPECT_TRUE(index.documents.get(3).empty());
  EXPECT_EQ(document_embeddings(index, 3).size(), 0u);
}

TEST(BuildTest, SameIndexWhateverTheThreadCount) {
  const SyntheticCorpus c = make_corpus(80, 64, 2);
  std::vector<std::vector<std::vector<float>>> runs;
  std::vector<Buffer<uint32_t>> lists;
  // Runs 0 and 2 are both single-threaded, so comparing 0 with 2 checks repeatability and 0 with 1
  // checks that four threads change nothing.
  for (size_t threads : {1, 4, 1}) {
    ThreadPool pool(threads);
    // The pool scope covers only this iteration's build; it ends before the next pool is made.
    PoolScope scope(pool);
    testing::CaptureFd out(1);
    const Orvanel index = build_index(c.dataset(), small_config(c));
    runs.push_back(all_embeddings(index));
    lists.push_back(index.inverted_lists.entries());
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0], runs[2]);
  EXPECT_EQ(lists[0], lists[1]);
}

TEST(BuildTest, ProgressLinesInOrder) {
  const SyntheticCorpus c = make_corpus(40, 32, 3);
  BuildConfig config = small_config(c);
  // With centering off, no mean is stored and the "Computing dataset mean" line must not appear.
  config.center_dataset = false;
  testing::CaptureFd out(1);
  const Orvanel index = build_index(c.dataset(), config);
  const std::string text = out.text();
  EXPECT_FALSE(index.dataset_mean.has_value());

  // The sample line expects every token because, for this corpus and config, the sample equals the
  // whole corpus.
  const std::vector<std::string> lines = {
      "[Orvanel::build_index] 40 docs, " + std::to_string(c.token_ids.size()) + " tokens, dim=32\n",
      "[Orvanel::build_index] Step 1: Token-Aware Clustering...\n",
      "[Orvanel::build_index] Step 2: Selecting PQ training sample...\n",
      "[Orvanel::build_index] PQ training sample: " + std::to_string(c.token_ids.size()) +
          " tokens\n",
      "[Orvanel::build_index] Step 3: Training encoder...\n",
      "[Orvanel::build_index] Step 3: Encoding 40 documents...\n",
      "[Orvanel::build_index] Step 4: Building HNSW on " + std::to_string(index.n_centroids()) +
          " centroids...\n",
      "HNSW build complete.",
      "[Orvanel::build_index] Step 5: Building inverted lists...\n",
  };
  // Each line is searched from just past the previous match, so order is enforced; "HNSW build
  // complete." carries no prefix or newline and matches as a plain substring.
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << text;
    at = found + line.size();
  }
  EXPECT_EQ(text.find("Computing dataset mean"), std::string::npos);
}

TEST(BuildTest, FromTacKeepsTheGivenCentroids) {
  const SyntheticCorpus c = make_corpus(50, 32, 4);
  // Centroids: the per-type mean of the raw vectors, one per type.
  std::vector<float> sums(8 * 32, 0.0f);
  // Counts are floats so the per-type mean is a float division.
  std::vector<float> counts(8, 0.0f);
  for (size_t t = 0; t < c.token_ids.size(); ++t) {
    counts[c.token_ids[t]] += 1.0f;
    for (size_t j = 0; j < 32; ++j)
      sums[c.token_ids[t] * 32 + j] += f16_to_f32(c.values[t * 32 + j]);
  }
  std::vector<f16> centroids(8 * 32);
  for (size_t k = 0; k < 8; ++k) {
    for (size_t j = 0; j < 32; ++j)
      centroids[k * 32 + j] = f32_to_f16(sums[k * 32 + j] / counts[k]);
  }
  BuildConfig config = small_config(c);
  testing::CaptureFd out(1);
  // The given centroids must be stored byte for byte as the HNSW node vectors, and this path
  // stores no dataset mean.
  const Orvanel index = build_index_from_tac(c.dataset(), centroids, 8, c.token_ids, config);
  const std::string text = out.text();
  EXPECT_NE(text.find("[Orvanel::build_index_from_tac] 50 docs, " +
                      std::to_string(c.token_ids.size()) + " tokens, dim=32, 8 centroids\n"),
            std::string::npos);
  EXPECT_FALSE(index.dataset_mean.has_value());
  const Buffer<f16>& stored = index.centroids_hnsw->node_vectors().data();
  EXPECT_EQ(std::vector<f16>(stored.begin(), stored.end()), centroids);
}

TEST(BuildTest, SampleQuotasFollowTheLargestRemainders) {
  struct Case {
    std::vector<double> weights;
    std::vector<uint64_t> sizes;
    uint64_t sample_size;
    uint64_t n_tokens;
    std::vector<uint64_t> quotas;
  };
  // In the zero-spread case quotas are sample_size times size over n_tokens: 5*3/10 = 1.5 and
  // 5*5/10 = 2.5 floor to 1 and 2, and the remaining 2 units go one to each group, giving {2, 3}.
  const Case cases[] = {
      // Equal weights: 2 + 2.
      {{1.0, 1.0}, {3, 5}, 4, 8, {2, 2}},
      // 3.5 + 3.5: the first group in the walk (equal parts keep group order) is full, so the
      // remaining unit is lost.
      {{1.0, 1.0}, {3, 5}, 7, 8, {3, 3}},
      // No spread anywhere: quotas by size over all tokens (10 here, 2 of them dropped).
      {{0.0, 0.0}, {3, 5}, 5, 10, {2, 3}},
      // An infinite weight gives a NaN quota: floored to 0 and walked last.
      {{INFINITY, 1.0}, {3, 5}, 4, 8, {1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sample_quotas(c.weights, c.sizes, c.sample_size, c.n_tokens), c.quotas)
        << c.sample_size;
  }
}

TEST(BuildTest, SampleEdgeCases) {
  const uint64_t dim = 2;
  // Eight tokens of dimension 2 with values cycling 0 to 4, one zero centroid, and every token
  // assigned to it.
  std::vector<f16> values(8 * dim);
  for (size_t i = 0; i < values.size(); ++i) values[i] = f32_to_f16(float(i % 5));
  const std::vector<f16> centroids(dim, f32_to_f16(0.0f));
  const std::vector<uint64_t> assignments(8, 0);

  // A sample size covering the corpus takes every position in order.
  const std::vector<uint64_t> ids = {0, 0, 0, 1, 1, 1, 1, 1};
  EXPECT_EQ(select_pq_sample(values, dim, ids, centroids, assignments, 8, true),
            (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Every id distinct: every stratum is a singleton and nothing is sampled.
  const std::vector<uint64_t> distinct = {0, 1, 2, 3, 4, 5, 6, 7};
  // A stratum of one token contributes nothing even though 4 were requested.
  EXPECT_TRUE(select_pq_sample(values, dim, distinct, centroids, assignments, 4, true).empty());
  // A proper sample is ascending, distinct, within its strata and of the quota's size.
  const std::vector<uint64_t> sample =
      select_pq_sample(values, dim, ids, centroids, assignments, 4, false);
  EXPECT_EQ(sample.size(), 4u);
  EXPECT_TRUE(std::is_sorted(sample.begin(), sample.end()));
  EXPECT_EQ(std::adjacent_find(sample.begin(), sample.end()), sample.end());
}

TEST(BuildTest, TooSmallPqSampleIsAValueError) {
  const SyntheticCorpus c = make_corpus(40, 32, 5);
  BuildConfig config = small_config(c);
  // A sample size of 100 is more than this 40-document corpus can supply from its strata, so the
  // build must refuse.
  config.pq_sample_size = 100;
  testing::CaptureFd out(1);
  try {
    build_index(c.dataset(), config);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::value);
    // The error text carries both the build's message and the sampler's own wording about `amount`
    // and `length`.
    EXPECT_NE(std::string(e.what()).find("PQ training sample has only"), std::string::npos);
    EXPECT_NE(
        std::string(e.what()).find("`amount` of samples must be less than or equal to `length`"),
        std::string::npos);
  }
}

}  // namespace
}  // namespace orvanel
