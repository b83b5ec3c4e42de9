#include "orvanel/search.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "orvanel/batch.hpp"
#include "orvanel/build.hpp"
#include "orvanel/reconstruction.hpp"
#include "testing/capture_fd.hpp"

namespace orvanel {
namespace {

using search_detail::cut_candidates;

std::vector<uint32_t> ids_of(const std::vector<ScoredDoc>& docs) {
  std::vector<uint32_t> out;
  for (const ScoredDoc& d : docs) out.push_back(d.doc_id);
  return out;
}

TEST(SearchTest, FirstStageCutAndPruning) {
  struct Case {
    const char* name;
    std::vector<ScoredDoc> candidates;
    uint64_t k, k_docs_to_score;
    std::optional<float> alpha;
    std::vector<uint32_t> kept;
  };
  const float nan = NAN;
  const Case cases[] = {
      // Sorted by score, equal scores by id; 0.45 keeps scores >= 55% of the k-th best (10).
      {"default alpha",
       {{5.4f, 1}, {10, 7}, {20, 3}, {10, 2}, {5.5f, 9}},
       2,
       500,
       0.45f,
       {3, 2, 7, 9}},
      {"alpha none keeps all", {{5.4f, 1}, {10, 7}, {20, 3}}, 2, 500, std::nullopt, {3, 7, 1}},
      // alpha 0: exactly the candidates at least as good as the k-th best, ties included.
      {"alpha zero", {{1, 4}, {3, 1}, {2, 2}, {2, 3}}, 2, 500, 0.0f, {1, 2, 3}},
      // A negative k-th best puts the bound below it.
      {"negative kth", {{-10, 1}, {-14, 2}, {-16, 3}}, 1, 500, 0.45f, {1, 2}},
      // Fewer than k candidates: the last one is the reference.
      {"short list", {{4, 1}, {1, 2}}, 5, 500, 0.5f, {1, 2}},
      // The cut keeps the best by score, then id; k_docs_to_score 0 keeps nothing.
      {"cut", {{1, 9}, {3, 8}, {3, 2}, {2, 5}}, 1, 2, std::nullopt, {2, 8}},
      {"cut to zero", {{1, 9}, {3, 8}}, 1, 0, 0.45f, {}},
      // NaN scores order after every number and never survive pruning.
      {"nan", {{nan, 0}, {2, 5}, {nan, 1}, {1, 4}}, 1, 500, std::nullopt, {5, 4, 0, 1}},
      {"nan pruned", {{nan, 0}, {2, 5}, {1.5f, 4}}, 1, 500, 0.45f, {5, 4}},
      {"k zero skips pruning", {{2, 5}, {1, 4}}, 0, 500, 0.0f, {5, 4}},
  };
  for (const Case& c : cases) {
    std::vector<ScoredDoc> candidates = c.candidates;
    SearchParams params;
    params.k = c.k;
    params.k_docs_to_score = c.k_docs_to_score;
    params.alpha = c.alpha;
    cut_candidates(candidates, params);
    EXPECT_EQ(ids_of(candidates), c.kept) << c.name;
  }
}

TEST(SearchTest, DefaultBeamWidthRoundsHalvesAway) {
  EXPECT_EQ(default_ef_search(20), 30u);
  EXPECT_EQ(default_ef_search(1), 2u);
  EXPECT_EQ(default_ef_search(3), 5u);
  EXPECT_EQ(default_ef_search(0), 0u);
  EXPECT_EQ(default_ef_search(UINT64_MAX), UINT64_MAX);
}

class IndexedCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::mt19937 gen(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> length(3, 20), type(0, 15);
    const uint64_t dim = 32;
    std::vector<float> means(16 * dim);
    for (float& x : means) x = normal(gen);
    std::vector<f16> values;
    std::vector<uint64_t> offsets{0}, ids;
    for (int d = 0; d < 150; ++d) {
      const int n = d == 7 ? 0 : length(gen);
      for (int t = 0; t < n; ++t) {
        const int id = type(gen);
        ids.push_back(uint64_t(id));
        for (uint64_t j = 0; j < dim; ++j) {
          values.push_back(f32_to_f16(means[id * dim + j] + 0.4f * normal(gen)));
        }
      }
      offsets.push_back(values.size());
    }
    BuildConfig config;
    config.token_ids = ids;
    config.total_centroids = 64;
    config.hnsw_m = 8;
    config.ef_construction = 64;
    testing::CaptureFd out(1);
    index_ = new Orvanel(build_index(RawCorpus(values, offsets, DenseScalarEncoder{dim}), config));
  }
  static void TearDownTestSuite() { delete index_; }

  // A query made of a document's reconstructed tokens, slightly perturbed.
  static std::vector<float> query_near(uint32_t doc, size_t n_tokens, uint32_t seed) {
    const auto rows = document_embeddings(*index_, doc);
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> q;
    for (size_t t = 0; t < std::min(n_tokens, rows.size()); ++t) {
      for (float x : rows[t]) q.push_back(x + normal(gen));
    }
    return q;
  }

  static Orvanel* index_;
};
Orvanel* IndexedCorpus::index_ = nullptr;

TEST_F(IndexedCorpus, ExhaustiveSearchEqualsRerankingEveryDocument) {
  const Orvanel& index = *index_;
  const std::vector<float> q = query_near(3, 6, 1);
  const MultiVector<float> query(q, 32);
  SearchParams params;
  params.k = 20;
  params.k_centroids = index.n_centroids();
  params.ef_search = index.n_centroids();
  params.k_docs_to_score = 100000;
  params.alpha = std::nullopt;
  const std::vector<ScoredDoc> got = search_query(index, query, params);

  // Every non-empty document is a candidate; its score is the late interaction with its
  // reconstruction (the index is centred, so the mean is taken back out).
  std::vector<ScoredDoc> expected;
  for (uint32_t d = 0; d < index.n_docs(); ++d) {
    const auto rows = document_embeddings(index, d);
    if (rows.empty()) continue;
    float total = 0;
    for (size_t t = 0; t < query.size(); ++t) {
      float best = -INFINITY;
      for (size_t j = 0; j < rows.size(); ++j) {
        float dot = 0;
        for (size_t i = 0; i < 32; ++i)
          dot += query[t][i] * (rows[j][i] - (*index.dataset_mean)[i]);
        best = std::max(best, dot);
      }
      total += best;
    }
    expected.push_back({total, d});
  }
  std::sort(expected.begin(), expected.end(),
            [](const ScoredDoc& a, const ScoredDoc& b) { return a.score > b.score; });
  ASSERT_EQ(got.size(), 20u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].score, expected[i].score, 1e-3f * std::fabs(expected[i].score) + 1e-3f) << i;
    if (i > 0) {
      EXPECT_GE(got[i - 1].score, got[i].score);
    }
  }
  EXPECT_EQ(got[0].doc_id, 3u);
}

TEST_F(IndexedCorpus, PatienceAgreesWithFullRerankingAndStopsEarly) {
  const Orvanel& index = *index_;
  for (uint32_t doc : {1u, 40u, 99u}) {
    const std::vector<float> q = query_near(doc, 5, doc);
    const MultiVector<float> query(q, 32);
    SearchParams params;
    params.k = 5;
    const std::vector<ScoredDoc> plain = search_query(index, query, params);
    params.beta = 1000000;
    EXPECT_EQ(search_query(index, query, params), plain) << doc;
    // Patience 0 and 1 both stop at the first miss: the result is a top-k of a prefix.
    params.beta = 0;
    const std::vector<ScoredDoc> zero = search_query(index, query, params);
    params.beta = 1;
    EXPECT_EQ(search_query(index, query, params), zero);
    ASSERT_EQ(zero.size(), 5u);
    for (size_t i = 1; i < zero.size(); ++i) {
      EXPECT_TRUE(zero[i - 1].score > zero[i].score ||
                  (zero[i - 1].score == zero[i].score && zero[i - 1].doc_id < zero[i].doc_id));
    }
  }
}

// With k_docs_fully_scored, every candidate is ranked by its centroid score and only the best
// are scored in full: the result is the full-score top k of the centroid-score top n (every
// centroid probed, so that the stage knows the products of all of them). Keeping as many as
// there are candidates changes nothing, and keeping none leaves no result.
TEST_F(IndexedCorpus, CentroidStageFullyScoresTheBestByCentroidScore) {
  const Orvanel& index = *index_;
  const MultiVecTwoLevelProductQuantizer& quantizer = index.quantizer();
  for (uint32_t doc : {2u, 60u}) {
    const std::vector<float> q = query_near(doc, 6, doc);
    const MultiVector<float> query(q, 32);
    SearchParams params;
    params.k = 8;
    params.k_centroids = index.n_centroids();
    params.alpha = std::nullopt;
    const std::vector<ScoredDoc> plain = search_query(index, query, params);
    params.k_docs_fully_scored = index.n_docs();
    EXPECT_EQ(search_query(index, query, params), plain);
    params.k_docs_fully_scored = 0;
    EXPECT_TRUE(search_query(index, query, params).empty());

    for (uint64_t n : {1, 8, 30}) {
      params.k_docs_fully_scored = n;
      std::vector<ScoredDoc> by_centroids, expected;
      QueryScoringContext context = quantizer.prepare_query(query);
      for (uint32_t d = 0; d < index.n_docs(); ++d) {
        if (index.documents.get(d).size() == 0) continue;  // reached by no probe
        by_centroids.push_back(
            {quantizer.score_centroids(context, index.documents.get(d).values()), d});
      }
      std::sort(by_centroids.begin(), by_centroids.end(),
                [](const ScoredDoc& a, const ScoredDoc& b) {
                  return a.score > b.score || (a.score == b.score && a.doc_id < b.doc_id);
                });
      by_centroids.resize(n);
      for (const ScoredDoc& c : by_centroids) {
        expected.push_back(
            {quantizer.score_document(context, index.documents.get(c.doc_id).values()), c.doc_id});
      }
      std::sort(expected.begin(), expected.end(), [](const ScoredDoc& a, const ScoredDoc& b) {
        return a.score > b.score || (a.score == b.score && a.doc_id < b.doc_id);
      });
      expected.resize(std::min<size_t>(expected.size(), params.k));
      EXPECT_EQ(search_query(index, query, params), expected) << "doc " << doc << " n " << n;
    }
  }
}

// With k_docs_partly_scored as well, the centroid-score top P are ranked by their partial score
// and only the best k_docs_fully_scored of those are scored in full.
TEST_F(IndexedCorpus, PartialStageFullyScoresTheBestByPartialScore) {
  const Orvanel& index = *index_;
  const MultiVecTwoLevelProductQuantizer& quantizer = index.quantizer();
  const auto best_first = [](std::vector<ScoredDoc>& docs, size_t n) {
    std::sort(docs.begin(), docs.end(), [](const ScoredDoc& a, const ScoredDoc& b) {
      return a.score > b.score || (a.score == b.score && a.doc_id < b.doc_id);
    });
    docs.resize(std::min(docs.size(), n));
  };
  const std::vector<float> q = query_near(60, 5, 11);
  const MultiVector<float> query(q, 32);
  SearchParams params;
  params.k = 4;
  params.k_centroids = index.n_centroids();
  params.alpha = std::nullopt;
  std::vector<uint32_t> every_centroid(index.n_centroids());
  for (uint32_t c = 0; c < every_centroid.size(); ++c) every_centroid[c] = c;
  const std::vector<float> no_floors(query.size(), -std::numeric_limits<float>::infinity());
  for (const auto& [partly, fully] : {std::pair<uint64_t, uint64_t>{30, 5}, {12, 4}, {200, 8}}) {
    params.k_docs_partly_scored = partly;
    params.k_docs_fully_scored = fully;
    QueryScoringContext context = quantizer.prepare_query(query);
    quantizer.cache_centroids(context, every_centroid);
    quantizer.prepare_partial(context);
    std::vector<ScoredDoc> docs;
    for (uint32_t d = 0; d < index.n_docs(); ++d) {
      if (index.documents.get(d).size() == 0) continue;  // reached by no probe
      docs.push_back({quantizer.score_centroids(context, index.documents.get(d).values()), d});
    }
    best_first(docs, partly);
    for (ScoredDoc& c : docs) {
      c.score = quantizer.score_partial(context, index.documents.get(c.doc_id).values(), no_floors);
    }
    best_first(docs, fully);
    for (ScoredDoc& c : docs) {
      c.score = quantizer.score_document(context, index.documents.get(c.doc_id).values());
    }
    best_first(docs, params.k);
    EXPECT_EQ(search_query(index, query, params), docs) << partly << " " << fully;
  }
}

TEST_F(IndexedCorpus, EdgeParameters) {
  const Orvanel& index = *index_;
  const std::vector<float> q = query_near(5, 4, 3);
  const MultiVector<float> query(q, 32);
  SearchParams params;
  params.k = 0;
  EXPECT_TRUE(search_query(index, query, params).empty());
  params.k = 10;
  params.k_centroids = 0;
  EXPECT_TRUE(search_query(index, query, params).empty());
  params.k_centroids = 20;
  params.k_docs_to_score = 0;
  EXPECT_TRUE(search_query(index, query, params).empty());
  params.k_docs_to_score = 500;
  EXPECT_TRUE(
      search_query(index, MultiVector<float>(std::span<const float>(), 32), params).empty());
  // More results asked than documents exist: every document reached, no empty one.
  params.k = 1000;
  params.k_centroids = index.n_centroids();
  params.alpha = std::nullopt;
  const auto all = search_query(index, query, params);
  EXPECT_EQ(all.size(), index.n_docs() - 1);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const ScoredDoc& d) { return d.doc_id == 7; }),
            0);
}

// A search's scratch counts generations per token and per query; their wrap, on whichever
// token of a query it falls, wipes no sum gathered for that query.
TEST_F(IndexedCorpus, GenerationWrapLeavesResultsUnchanged) {
  const std::vector<float> q = query_near(12, 5, 4);
  const MultiVector<float> query(q, 32);
  SearchParams params;
  params.k = 8;
  params.alpha = std::nullopt;
  std::vector<ScoredDoc> expected;
  std::thread([&] { expected = search_query(*index_, query, params); }).join();
  ASSERT_EQ(expected.size(), 8u);
  for (const auto& [token_left, query_left] :
       std::vector<std::pair<uint32_t, uint32_t>>{{2, 5}, {0, 0}, {3, 0}, {1, 1}}) {
    std::vector<ScoredDoc> across_wrap, after_wrap;
    std::thread([&] {
      search_detail::near_generation_wrap(*index_, token_left, query_left);
      across_wrap = search_query(*index_, query, params);
      after_wrap = search_query(*index_, query, params);  // over stamps left before the wrap
    }).join();
    EXPECT_EQ(across_wrap, expected) << token_left << " " << query_left;
    EXPECT_EQ(after_wrap, expected) << token_left << " " << query_left;
  }
}

// The searches' working memory belongs to the index: one set per search running at once, not one
// per thread that ever searched it, and it goes with the index.
TEST_F(IndexedCorpus, SearchScratchIsKeptPerConcurrentSearchAndFreedWithTheIndex) {
  const std::vector<float> q = query_near(12, 5, 4);
  const MultiVector<float> query(q, 32);
  const SearchParams params;
  const std::vector<ScoredDoc> expected = search_query(*index_, query, params);
  auto copy = std::make_unique<Orvanel>(*index_);
  copy->search_scratch = new_search_scratch_pool();
  for (int i = 0; i < 4; ++i) {
    std::thread([&] { EXPECT_EQ(search_query(*copy, query, params), expected); }).join();
  }
  EXPECT_EQ(search_detail::kept_search_scratch(*copy), 1u);
  const std::vector<MultiVector<float>> views(6, query);
  search_batch(*copy, views, params, 3);
  EXPECT_GE(search_detail::kept_search_scratch(*copy), 1u);
  EXPECT_LE(search_detail::kept_search_scratch(*copy), 3u);
  const std::weak_ptr<SearchScratchPool> pool = copy->search_scratch;
  copy.reset();
  EXPECT_TRUE(pool.expired());
}

TEST_F(IndexedCorpus, BatchEqualsSingleSearchesUnderEveryPolicy) {
  const Orvanel& index = *index_;
  std::vector<float> tokens;
  std::vector<uint64_t> offsets{0};
  for (uint32_t doc : {2u, 7u, 30u, 31u, 77u, 120u}) {
    const std::vector<float> q = query_near(doc, 4, doc + 100);
    tokens.insert(tokens.end(), q.begin(), q.end());
    offsets.push_back(tokens.size() / 32);
  }
  const auto views = ragged_query_views(tokens, 32, offsets, offsets.size() - 1);
  SearchParams params;
  params.k = 4;
  SearchParams filtered = params;
  filtered.k_docs_fully_scored = 5;
  for (const SearchParams& p : {filtered, params}) {
    std::vector<std::vector<ScoredDoc>> expected;
    for (const auto& view : views) expected.push_back(search_query(index, view, p));
    for (uint64_t threads : {0, 1, 3}) {
      EXPECT_EQ(search_batch(index, views, p, threads), expected) << threads;
    }
  }
  std::vector<std::vector<ScoredDoc>> expected;
  for (const auto& view : views) expected.push_back(search_query(index, view, params));
  const ResultMatrices m = assemble_results(expected, expected.size() + 1, 4);
  ASSERT_EQ(m.scores.size(), (expected.size() + 1) * 4);
  EXPECT_EQ(m.doc_ids[0], expected[0][0].doc_id);
  // The empty query (document 7 has no tokens) and the row past the results are sentinels.
  EXPECT_EQ(m.doc_ids[4], SENTINEL_DOC_ID);
  EXPECT_EQ(m.scores[4 * expected.size() + 3], SENTINEL_SCORE);
}

}  // namespace
}  // namespace orvanel
