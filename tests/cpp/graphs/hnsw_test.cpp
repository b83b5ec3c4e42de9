/*
 * Tests HNSW construction and search over f16 datasets of clustered random vectors, scoring by
 * inner product. build takes the dataset, m and ef_construction. It prints a completion line and,
 * on a terminal, a progress bar redrawn in place. The result holds levels ordered from the top
 * down to a bottom level covering every row, plus an entry point and id tables for the upper
 * levels. search returns nodes sorted by falling similarity and matches descend followed by
 * search_from. The tests cover argument errors, printed output, degree and numbering invariants,
 * what validate rejects, identical results across runs and thread counts, and recall against brute
 * force.
 */
#include "graphs/hnsw.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/parallel.hpp"
#include "testing/capture_fd.hpp"
#include "vectors/kernels.hpp"

namespace orvanel {
namespace {

// n f16 vectors around `n_clusters` random centres, the shape of real coarse centroids.
DenseDatasetGeneric<f16> clustered(size_t n, size_t dim, size_t n_clusters, uint32_t seed) {
  // Each row picks a centre at random and adds noise of standard deviation 0.4 per coordinate
  // before rounding to f16. A given seed always yields the same data.
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> centres(n_clusters * dim);
  for (float& x : centres) x = normal(gen);
  std::vector<f16> data(n * dim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = gen() % n_clusters;
    for (size_t j = 0; j < dim; ++j)
      data[i * dim + j] = f32_to_f16(centres[c * dim + j] + 0.4f * normal(gen));
  }
  return DenseDatasetGeneric<f16>(std::move(data), n, DenseScalarEncoder{dim});
}

// Standard normal coordinates; each seed yields a fixed query.
std::vector<float> random_query(size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  std::vector<float> q(dim);
  for (float& x : q) x = normal(gen);
  return q;
}

// What `fn` writes to file descriptor 1 (a file here, so not a terminal).
template <class Fn>
std::string stdout_of(Fn&& fn) {
  testing::CaptureFd capture(1);
  fn();
  return capture.text();
}

// Builds with the progress line captured, so the test log stays readable.
HNSW quiet_build(const DenseDatasetGeneric<f16>& data, uint64_t m, uint64_t ef_construction) {
  // The result is held in an optional so the build can run inside the capturing lambda and be
  // moved out afterwards.
  std::optional<HNSW> built;
  stdout_of([&] { built.emplace(HNSW::build(data, m, ef_construction)); });
  return std::move(*built);
}

TEST(HnswTest, LevelTable) {
  // The expected sizes agree with p_i = (1 - 1/m) / m^i, keeping level i while n * p_i is at least
  // 1. For n = 100000 and m = 32 those products are about 96875, 3027, 95 and 3, and the next is
  // 0.09. For m = 2 the formula gives the 0.5 and 0.25 checked below.
  EXPECT_EQ(hnsw_detail::level_probabilities(100000, 32).size(), 4u);
  EXPECT_EQ(hnsw_detail::level_probabilities(2, 32).size(), 1u);
  EXPECT_TRUE(hnsw_detail::level_probabilities(1, 32).empty());  // p_0 = 1 - 1/32 < 1
  const std::vector<float> p = hnsw_detail::level_probabilities(1000000, 2);
  EXPECT_FLOAT_EQ(p[0], 0.5f);
  EXPECT_FLOAT_EQ(p[1], 0.25f);
}

TEST(HnswTest, TooFewNodesOrTooSmallMAreValueErrors) {
  struct Case {
    size_t n;
    uint64_t m;
    const char* message;
  };
  const Case cases[] = {
      {0, 32, "Cannot build an HNSW graph over 0 centroid(s): at least 2 are needed"},
      {1, 32, "Cannot build an HNSW graph over 1 centroid(s): at least 2 are needed"},
      {10, 1, "hnsw_m must be between 2 and 2147483648, got 1"},
      {10, 0, "hnsw_m must be between 2 and 2147483648, got 0"},
  };
  for (const Case& c : cases) {
    try {
      // Every case must end in a value error whose text matches exactly.
      HNSW::build(clustered(c.n, 8, 1, 1), c.m, 10);
      ADD_FAILURE() << c.n << " nodes, m " << c.m << ": built";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::value);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(HnswTest, OnlyTheCompletionLineWhenStdoutIsNotATerminal) {
  const auto data = clustered(700, 8, 4, 2);
  // With stdout going to a file, no bar is drawn; the whole output is this one line.
  EXPECT_EQ(stdout_of([&] { HNSW::build(data, 4, 20); }), "HNSW build complete.\n");
}

// On a terminal the bar is redrawn in place (carriage returns, not one line per redraw), then
// the completion line follows.
TEST(HnswTest, ProgressBarIsRedrawnInPlaceOnATerminal) {
  // A pseudo-terminal pair: the build writes to the terminal side through descriptor 1, and the
  // test reads what was drawn from the master side.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios mode{};
  ASSERT_EQ(::tcgetattr(terminal, &mode), 0);
  ::cfmakeraw(&mode);  // no "\n" -> "\r\n" translation
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &mode), 0);
  const auto data = clustered(700, 8, 4, 2);
  // Pending stdio output is flushed before descriptor 1 is swapped, so nothing buffered earlier
  // lands on the terminal.
  std::fflush(nullptr);
  // The real stdout is kept in saved and put back after the build.
  const int saved = ::dup(1);
  ::dup2(terminal, 1);
  HNSW::build(data, 4, 20);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(terminal);
  std::string out;
  char buf[4096];
  // The terminal side is already closed, so the loop collects everything drawn and stops at the
  // first read that returns no data or fails.
  for (ssize_t got; (got = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, size_t(got));
  ::close(master);

  // Escape sequences such as colour codes are stripped, so only the bar's text is compared.
  const std::string plain = std::regex_replace(out, std::regex("\x1b\\[[0-9;]*[A-Za-z]"), "");
  const std::string tail = " - Building HNSW\nHNSW build complete.\n";
  ASSERT_GE(plain.size(), tail.size());
  EXPECT_EQ(plain.substr(plain.size() - tail.size()), tail);
  // Exactly two newlines: one ends the last bar and one ends the completion line. Every redraw
  // before them starts with a carriage return instead.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 2) << plain;
  // Each redraw holds a prefix, the elapsed time as hh:mm:ss, a 40-character bar of '#', '>' and
  // '-', a count out of 700, a time in seconds, minutes, hours or days, and the label.
  const std::regex bar(
      ".+ \\[\\d\\d:\\d\\d:\\d\\d\\] \\[[#>-]{40}\\] \\d+/700 \\(\\d+[smhd]\\) - Building HNSW");
  size_t redraws = 0;
  for (size_t at = plain.find('\r'); at != std::string::npos; at = plain.find('\r', at + 1)) {
    // A redraw runs to the next carriage return or newline, whichever comes first. The checked
    // tail ensures a newline follows the last carriage return.
    const size_t end = std::min(plain.find('\r', at + 1), plain.find('\n', at + 1));
    const std::string line = plain.substr(at + 1, end - at - 1);
    EXPECT_TRUE(std::regex_match(line, bar)) << line;
    ++redraws;
  }
  EXPECT_GE(redraws, 1u);
  // The head '>' appears only once the bar has started and until it is full.
  EXPECT_NE(plain.find("[----------------------------------------] 0/700 (0s)"), std::string::npos)
      << plain;
  EXPECT_NE(plain.find("[########################################] 700/700"), std::string::npos);
}

TEST(HnswTest, TwoNodesAreBothFoundBestFirst) {
  // Node 0 is (1, 0) and node 1 is (0, 2). Query (1, 1) scores them 1 and 2, and query (3, -1)
  // scores them 3 and -2, so the order flips. ef 10 exceeds the node count, so both nodes come
  // back.
  const std::vector<f16> rows = {f32_to_f16(1), f32_to_f16(0), f32_to_f16(0), f32_to_f16(2)};
  const HNSW hnsw = quiet_build(DenseDatasetGeneric<f16>(rows, 2, DenseScalarEncoder{2}), 32, 1500);
  EXPECT_NO_THROW(hnsw.validate());
  // levels() lists the bottom level last, and that level holds every row.
  EXPECT_EQ(hnsw.levels().back().n_nodes(), 2u);
  const std::vector<float> q = {1.0f, 1.0f};
  EXPECT_EQ(hnsw.search(q, 10, 0.0f), (std::vector<ScoredNode>{{1, 2.0f}, {0, 1.0f}}));
  const std::vector<float> q2 = {3.0f, -1.0f};
  EXPECT_EQ(hnsw.search(q2, 10, 0.0f), (std::vector<ScoredNode>{{0, 3.0f}, {1, -2.0f}}));
}

// A graph big enough for several levels and for batch construction (segments over 512 nodes).
class HnswStructureTest : public ::testing::Test {
 protected:
  // One dataset and graph are built once for the whole suite and freed after its last test; the
  // tests only read them.
  static void SetUpTestSuite() {
    data_ = new DenseDatasetGeneric<f16>(clustered(3000, 16, 30, 3));
    hnsw_ = new HNSW(quiet_build(*data_, 4, 40));
  }
  static void TearDownTestSuite() {
    delete hnsw_;
    delete data_;
  }
  static DenseDatasetGeneric<f16>* data_;
  static HNSW* hnsw_;
};
DenseDatasetGeneric<f16>* HnswStructureTest::data_ = nullptr;
HNSW* HnswStructureTest::hnsw_ = nullptr;

TEST_F(HnswStructureTest, LevelsRespectDegreeLimitsAndNumbering) {
  const HNSW& h = *hnsw_;
  ASSERT_GE(h.levels().size(), 3u);  // M = 4 on 3000 nodes
  EXPECT_NO_THROW(h.validate());
  EXPECT_EQ(h.entry_point(), 0u);
  EXPECT_EQ(h.m(), 4u);
  // upper_ids_mapping is the table of the level directly above the bottom.
  EXPECT_EQ(h.upper_ids_mapping(), *h.levels()[h.levels().size() - 2].ids_mapping());
  for (size_t i = 0; i < h.levels().size(); ++i) {
    const Graph& level = h.levels()[i];
    const bool bottom = i + 1 == h.levels().size();
    // Bottom lists may hold 2m = 8 entries, upper lists m = 4.
    EXPECT_EQ(level.max_degree(), bottom ? 8u : 4u);
    // Only upper levels carry an id table.
    EXPECT_EQ(level.ids_mapping().has_value(), !bottom);
    if (bottom) {
      EXPECT_EQ(level.n_nodes(), 3000u);
    }
    size_t linked = 0;
    for (uint64_t v = 0; v < level.n_nodes(); ++v) {
      const auto list = level.neighbours(v);
      ASSERT_LE(list.size(), level.max_degree());
      const std::set<uint32_t> distinct(list.begin(), list.end());
      ASSERT_EQ(distinct.size(), list.size()) << "duplicate neighbour";
      ASSERT_EQ(distinct.count(uint32_t(v)), 0u) << "self loop";
      // Counts nodes with at least one neighbour; every node must have one.
      linked += !list.empty();
    }
    EXPECT_EQ(linked, level.n_nodes()) << "level " << i << " has isolated nodes";
    // Upper levels share local ids: each table is a prefix of the one below.
    if (i + 2 < h.levels().size()) {
      const auto& upper = *level.ids_mapping();
      const auto& lower = *h.levels()[i + 1].ids_mapping();
      EXPECT_TRUE(std::equal(upper.begin(), upper.end(), lower.begin()));
    }
  }
  // Upper levels hold about 1/M of the level below; level 0 lists are fuller than upper ones.
  EXPECT_LT(h.levels()[h.levels().size() - 2].n_nodes(), 3000u / 2);
}

TEST_F(HnswStructureTest, SearchResultsAreDistinctSortedAndNeverMoreThanEf) {
  const HNSW& h = *hnsw_;
  const KernelTable& k = kernels();
  for (uint32_t seed = 0; seed < 5; ++seed) {
    const std::vector<float> q = random_query(16, 100 + seed);
    // ef 0 returns nothing, whatever eps is.
    EXPECT_TRUE(h.search(q, 0, 0.0f).empty());
    for (uint64_t ef : {1, 2, 10, 100}) {
      for (float eps : {0.0f, 0.05f, 1.0f, 100.0f}) {
        const std::vector<ScoredNode> found = h.search(q, ef, eps);
        ASSERT_LE(found.size(), ef) << ef << " " << eps;
        ASSERT_GE(found.size(), 1u);
        // With eps 0 and 3000 nodes, even ef 100 is filled exactly.
        if (eps == 0.0f) {
          EXPECT_EQ(found.size(), ef);
        }
        std::set<uint64_t> ids;
        for (size_t i = 0; i < found.size(); ++i) {
          ASSERT_TRUE(ids.insert(found[i].id).second) << "duplicate id " << found[i].id;
          // Exact float equality: the reported similarity must be this kernel's dot product of the
          // query with that row.
          ASSERT_EQ(found[i].similarity,
                    k.dot_f32_f16(q.data(), data_->get(found[i].id).data(), 16));
          if (i > 0) {
            ASSERT_GE(found[i - 1].similarity, found[i].similarity);
          }
        }
      }
    }
  }
}

// The two halves of a search give the search, so callers may descend for many queries first and
// run the beams in any order.
TEST_F(HnswStructureTest, SearchFromTheDescentIsTheSearch) {
  const HNSW& h = *hnsw_;
  std::vector<ScoredNode> halves;
  for (uint32_t seed = 0; seed < 20; ++seed) {
    const std::vector<float> q = random_query(16, 200 + seed);
    // start names a level-0 node and its similarity to the query, ready for a beam at any later
    // time.
    const BeamStart start = h.descend(q);
    ASSERT_LT(start.node, 3000u);  // level 0 ids are rows
    EXPECT_EQ(start.similarity, kernels().dot_f32_f16(q.data(), data_->get(start.node).data(), 16));
    for (uint64_t ef : {0, 1, 10, 100}) {
      for (float eps : {0.0f, 0.05f}) {
        // halves is reused across calls yet must equal the full search each time, so search_from
        // replaces its contents rather than appending.
        h.search_from(q, start, ef, eps, halves);
        EXPECT_EQ(halves, h.search(q, ef, eps)) << seed << " " << ef << " " << eps;
      }
    }
  }
  // Node 3000 is one past the last row, so starting there raises InternalFault.
  EXPECT_THROW(h.search_from(random_query(16, 1), BeamStart{3000, 0.0f}, 10, 0.0f, halves),
               InternalFault);
}

TEST_F(HnswStructureTest, QueryOfTheWrongLengthIsRejected) {
  // Queries both shorter and longer than the 16 dimensions are refused with the same message.
  for (size_t len : {0, 15, 17}) {
    const std::vector<float> q(len, 1.0f);
    try {
      hnsw_->search(q, 10, 0.0f);
      ADD_FAILURE() << len;
    } catch (const InternalFault& e) {
      EXPECT_STREQ(e.what(), "Query vector length exceeds quantizer input dimension.");
    }
  }
}

TEST_F(HnswStructureTest, ValidateRejectsInconsistentParts) {
  const HNSW& h = *hnsw_;
  // Assembles an HNSW from explicit parts, in the order levels, upper id table, dataset, m, entry
  // point.
  auto rebuilt = [&](std::vector<Graph> levels, std::vector<uint64_t> upper, uint64_t entry) {
    return HNSW(std::move(levels), std::move(upper), *data_, h.m(), entry);
  };
  EXPECT_NO_THROW(rebuilt(h.levels(), h.upper_ids_mapping(), 0).validate());
  std::vector<uint64_t> short_upper = h.upper_ids_mapping();
  short_upper.pop_back();
  std::vector<uint64_t> bad_upper = h.upper_ids_mapping();
  bad_upper[0] = 3000;
  std::vector<Graph> reversed(h.levels().rbegin(), h.levels().rend());
  std::vector<Graph> bad_level = h.levels();
  bad_level.back() = Graph({5}, {0, 1}, std::nullopt, 8, 1);
  // In order: an entry point one past the top level's nodes, an upper table one entry short, an
  // upper table entry equal to the row count 3000, levels bottom first, a bottom level of one node
  // naming neighbour 5, and no levels at all.
  const HNSW broken[] = {
      rebuilt(h.levels(), h.upper_ids_mapping(), h.levels()[0].n_nodes()),
      rebuilt(h.levels(), short_upper, 0),
      rebuilt(h.levels(), bad_upper, 0),
      rebuilt(reversed, h.upper_ids_mapping(), 0),
      rebuilt(bad_level, h.upper_ids_mapping(), 0),
      rebuilt({}, {}, 0),
  };
  for (size_t i = 0; i < std::size(broken); ++i) {
    try {
      broken[i].validate();
      ADD_FAILURE() << "case " << i << " accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::value) << i;
    }
  }
}

TEST(HnswTest, ConstructionDoesNotDependOnRunOrThreadCount) {
  const auto data = clustered(2500, 16, 20, 4);  // a 2400-node level-0 segment: batches
  // Each build runs with its own pool of the given thread count, made current by PoolScope.
  auto build_with = [&](size_t threads) {
    ThreadPool pool(threads);
    PoolScope scope(pool);
    return quiet_build(data, 8, 48);
  };
  const HNSW one = build_with(1);
  const HNSW again = build_with(1);
  const HNSW many = build_with(4);
  for (const HNSW* other : {&again, &many}) {
    // Levels and tables must match exactly for a repeated one-thread build and for a four-thread
    // build.
    EXPECT_EQ(other->levels(), one.levels());
    EXPECT_EQ(other->upper_ids_mapping(), one.upper_ids_mapping());
  }
}

TEST(HnswTest, RecallAgainstBruteForce) {
  const size_t n = 5000, dim = 32, k = 10, n_queries = 100;
  const auto data = clustered(n, dim, 50, 5);
  const HNSW hnsw = quiet_build(data, 16, 100);  // a level-0 segment of ~4700 nodes: batches
  // A node without incoming edges can never be found. A few are expected (pruning under inner
  // product); many mean that reverse links of a batch were lost.
  std::vector<size_t> incoming(n);
  // Counts incoming edges per node over all bottom lists. The bound n / 20 allows at most 249
  // nodes with none.
  for (uint32_t x : hnsw.levels().back().all_neighbours()) ++incoming[x];
  EXPECT_LT(size_t(std::count(incoming.begin(), incoming.end(), 0u)), n / 20);
  const KernelTable& kt = kernels();
  size_t hits = 0;
  for (uint32_t qi = 0; qi < n_queries; ++qi) {
    // Queries near the data, as query tokens are near their centroids.
    std::vector<float> q(dim);
    // The base row is (qi * 7919) % n, so query 1 uses row 2919, and each query adds noise of
    // scale 0.5 to it.
    const auto base = data.get((qi * 7919) % n);
    const std::vector<float> noise = random_query(dim, 1000 + qi);
    for (size_t j = 0; j < dim; ++j) q[j] = f16_to_f32(base[j]) + 0.5f * noise[j];
    std::vector<std::pair<float, uint64_t>> exact(n);
    for (size_t i = 0; i < n; ++i)
      exact[i] = {-kt.dot_f32_f16(q.data(), data.get(i).data(), dim), i};
    std::partial_sort(exact.begin(), exact.begin() + k, exact.end());
    std::set<uint64_t> truth;
    for (size_t i = 0; i < k; ++i) truth.insert(exact[i].second);
    // The beam is 64 wide, but only the first k results are checked against the truth.
    const auto found = hnsw.search(q, 64, 0.0f);
    for (size_t i = 0; i < k && i < found.size(); ++i) hits += truth.count(found[i].id);
  }
  // At least 970 of the 1000 true neighbours must be found.
  EXPECT_GE(double(hits) / double(k * n_queries), 0.97);
}

}  // namespace
}  // namespace orvanel
