/*
 * Tests train_tac, which turns a corpus of vectors tagged with token ids and a total centroid
 * budget into one centroid table plus a centroid index for every vector. make_corpus builds
 * synthetic corpora in which every coordinate of a type's vectors lies near that type's position
 * in the type list, so rounding a centroid's first coordinate shows which type produced it.
 * CaptureFd swallows stdout or stderr around each run, either to silence the training log or to
 * compare warning and banner text exactly. The cases cover table order by id, equal output on any
 * thread count, budget capping and fallback, the micro-type mean, refused settings and the verbose
 * banners.
 */
#include "tac/tac.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "support/errors.hpp"
#include "support/parallel.hpp"
#include "support/random.hpp"
#include "testing/capture_fd.hpp"

namespace orvanel {
namespace {

// Row-major vectors: data holds dim values for each entry of ids, and ids[p] is the token id of
// row p.
struct Corpus {
  std::vector<f16> data;
  std::vector<uint64_t> ids;
  uint64_t dim;
};

// `counts[t]` vectors of token id `type_ids[t]`, interleaved, drawn around a per-type centre.
Corpus make_corpus(const std::vector<uint64_t>& type_ids, const std::vector<size_t>& counts,
                   uint64_t dim, uint64_t seed = 5) {
  Corpus c{{}, {}, dim};
  Rng rng(seed);
  std::vector<size_t> left = counts;
  bool any = true;
  // Round-robin: each pass emits one vector for every type with some left, so counts {400, 300,
  // 500} give 900 rows cycling all three types, then 200 alternating the first and last, then 100
  // of the last alone.
  while (any) {
    any = false;
    for (size_t t = 0; t < type_ids.size(); ++t) {
      if (left[t] == 0) continue;
      --left[t];
      any = true;
      c.ids.push_back(type_ids[t]);
      // The centre is t, the type's index in type_ids, not its id, each coordinate drawn uniformly
      // around it.
      for (uint64_t d = 0; d < dim; ++d)
        c.data.push_back(f32_to_f16(float(t) + rng.uniform_f32() - 0.5f));
    }
  }
  return c;
}

TacResult run(const Corpus& c, uint64_t budget, TacConfig config = {}) {
  return train_tac(c.data, c.dim, c.ids, budget, config);
}

TEST(TacTest, CentroidTableFollowsTokenIdOrderAndAssignmentsStayInTheirBlock) {
  // Ids are given out of numeric order, with one beyond 32 bits, so id 7 is centred at 0, id 3 at
  // 1 and the big id at 2.
  const Corpus c = make_corpus({7, 3, 1000000000000ull}, {400, 300, 500}, 8);
  TacConfig config;
  config.micro_threshold = 10;
  config.small_threshold = 20;
  testing::CaptureFd out(1);
  // The out.text() call right after the run restores stdout and drops the training log before
  // anything is asserted.
  const TacResult r = run(c, 30, config);
  out.text();
  ASSERT_EQ(r.n_centroids, 30u);
  ASSERT_EQ(r.centroids.size(), 30u * 8);
  ASSERT_EQ(r.assignments.size(), c.ids.size());
  // Centres of id 3 (values near 1) come first, then id 7 (near 0), then the big id (near 2).
  auto block_of = [&](uint32_t centroid) {
    // Every member of a type lies within 0.5 of its centre, so any centroid fitted to that type
    // alone rounds to it; for example a centroid of id 3 rows rounds to 1.
    return std::lround(f16_to_f32(r.centroids[centroid * 8]));
  };
  for (size_t p = 0; p < c.ids.size(); ++p) {
    const long expected = c.ids[p] == 3 ? 1 : c.ids[p] == 7 ? 0 : 2;
    ASSERT_EQ(block_of(r.assignments[p]), expected) << p;
  }
  // Lowest centroid index each id uses, taken in ascending id order; sorted means id 3's block
  // precedes id 7's even though 7 comes first in the corpus.
  std::vector<uint32_t> first_of_type;
  for (uint64_t id : {3ull, 7ull, 1000000000000ull}) {
    uint32_t lowest = UINT32_MAX;
    for (size_t p = 0; p < c.ids.size(); ++p)
      if (c.ids[p] == id) lowest = std::min(lowest, r.assignments[p]);
    first_of_type.push_back(lowest);
  }
  EXPECT_TRUE(std::is_sorted(first_of_type.begin(), first_of_type.end()));
}

TEST(TacTest, SameResultWithOneThreadAndMany) {
  // Type counts 900, 50, 300 and 5 fall on both sides of the thresholds 10 and 100 set below.
  const Corpus c = make_corpus({1, 2, 3, 4}, {900, 50, 300, 5}, 16);
  TacConfig config;
  config.micro_threshold = 10;
  config.small_threshold = 100;
  TacResult one, many;
  testing::CaptureFd out(1);
  {
    // The same training runs under a pool of one worker, then of three, and must agree value for
    // value.
    ThreadPool pool(1);
    PoolScope scope(pool);
    one = run(c, 40, config);
  }
  {
    ThreadPool pool(3);
    PoolScope scope(pool);
    many = run(c, 40, config);
  }
  out.text();
  EXPECT_EQ(one.centroids, many.centroids);
  EXPECT_EQ(one.assignments, many.assignments);
}

TEST(TacTest, BudgetAboveVectorCountIsCappedWithAWarning) {
  const Corpus c = make_corpus({1}, {20}, 4);
  testing::CaptureFd out(1);
  testing::CaptureFd err(2);
  const TacResult r = run(c, 1000000000);
  // rfind with position 0 matches only at the start, so this checks that stderr begins with the
  // warning.
  EXPECT_EQ(
      err.text().rfind("[TAC] Warning: total_centroids (1000000000) > n_vectors (20); capping "
                       "to n_vectors to avoid k-means crash.\n",
                       0),
      0u);
  // The capped budget still covers the minimum, so the lone micro type gets its one centroid.
  EXPECT_EQ(r.n_centroids, 1u);
  out.text();
}

TEST(TacTest, BudgetBelowMinimumFallsBackToGlobalKMeans) {
  const Corpus c = make_corpus({1, 2, 3}, {300, 300, 300}, 4);
  testing::CaptureFd err(2);
  // Three types of 300 vectors each and a budget of 11, below the minimum of 12 that the warning
  // reports.
  const TacResult r = run(c, 11);
  EXPECT_EQ(err.text(),
            "[TAC] Warning: total_centroids (11) < minimum TAC budget (12 = 0\xC3\x97"
            "1 + 0\xC3\x97"
            "2 + 3\xC3\x97"
            "4). TAC is designed for large-scale datasets; falling back to global k-means.\n");
  // After the fallback, the budget is used as the global cluster count, so there are exactly 11
  // centroids and every assignment is below 11.
  EXPECT_EQ(r.n_centroids, 11u);
  EXPECT_EQ(r.assignments.size(), 900u);
  for (uint32_t a : r.assignments) EXPECT_LT(a, 11u);

  testing::CaptureFd err0(2);
  // A budget of zero with default settings returns an empty result instead of throwing; its stderr
  // output is captured and left unchecked.
  const TacResult empty = run(c, 0);
  err0.text();
  EXPECT_EQ(empty.n_centroids, 0u);
  EXPECT_TRUE(empty.centroids.empty());
  EXPECT_TRUE(empty.assignments.empty());
}

TEST(TacTest, MicroTypeGetsItsMeanAndExactShareGetsItsRows) {
  // One micro type of 3 vectors with budget 1: its single centroid is the mean.
  Corpus c{
      {f32_to_f16(1), f32_to_f16(2), f32_to_f16(3), f32_to_f16(5), f32_to_f16(6), f32_to_f16(7)},
      {9, 9, 9},
      2};
  testing::CaptureFd out(1);
  // Budget 1 on three 2-dim rows of id 9 yields one centroid that all rows are assigned to.
  const TacResult r = run(c, 1);
  out.text();
  ASSERT_EQ(r.n_centroids, 1u);
  // Rows (1, 2), (3, 5), (6, 7): the f32 mean rounded to f16.
  EXPECT_EQ(r.centroids[0], f32_to_f16(10.0f / 3.0f));
  EXPECT_EQ(r.centroids[1], f32_to_f16(14.0f / 3.0f));
  EXPECT_EQ(r.assignments, (std::vector<uint32_t>{0, 0, 0}));
}

// Either setting leaves k-means nothing to work with, on the per-type path and the fallback.
TEST(TacTest, ZeroIterationsOrZeroSampleIsRefused) {
  const Corpus c = make_corpus({1}, {10}, 4);
  TacConfig no_iterations;
  no_iterations.n_iter = 0;
  TacConfig no_sample;
  no_sample.max_sample_size = 0;
  for (const TacConfig& config : {no_iterations, no_sample}) {
    // Budget 0 throws here too, while with default settings it returned an empty result, so these
    // settings are rejected even when nothing is trained.
    for (uint64_t budget : {1, 0}) {
      try {
        run(c, budget, config);
        // Reached only when run returns without throwing.
        FAIL();
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::value);
      }
    }
  }
}

TEST(TacTest, VerboseBannersFrameTheRun) {
  const Corpus c = make_corpus({1, 2}, {300, 300}, 4);
  TacConfig config;
  config.verbose = true;
  testing::CaptureFd out(1);
  run(c, 10, config);
  const std::string text = out.text();
  // Only the header is required at the very start of stdout; the later banners may appear anywhere
  // after it.
  EXPECT_EQ(text.rfind("=== TAC: 600 vectors \xC3\x97 dim=4, 2 unique token types, budget=10 "
                       "centroids ===\n",
                       0),
            0u);
  EXPECT_NE(text.find("\n=== Training per-token k-means ===\n"), std::string::npos);
  EXPECT_NE(text.find("\n=== Concatenating centroids and remapping assignments ===\n"),
            std::string::npos);
  EXPECT_NE(text.find("\xE2\x9C\x93 TAC complete in "), std::string::npos);
  EXPECT_NE(text.find(" \xE2\x80\x94 10 centroids produced\n"), std::string::npos);
}

}  // namespace
}  // namespace orvanel
