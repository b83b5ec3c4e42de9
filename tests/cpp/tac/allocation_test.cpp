/*
 * Exercises allocate_damped_spread, which splits a centroid budget across token groups, on
 * synthetic corpora whose per-type spreads are known in advance. run() captures what the allocator
 * prints on standard output and masks the timing so the text compares exactly. It returns that
 * text with the AllocationMap. Fixed corpora from make_corpus pin exact numbers for every phase
 * and reconciliation path. random_corpus checks that each budget from the minimum up is met, that
 * thread count changes nothing, that NaN rows fall back to uniform shares, and that malformed
 * groups fault. The group_by_token_id ordering is checked last.
 */
#include "tac/allocation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "tac/token_groups.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"
#include "support/random.hpp"

namespace orvanel {
namespace {

// Redirects file descriptor 1 into a temporary file (which, unlike a pipe, cannot fill up and
// block the writer) until text() is called.
class StdoutCapture {
 public:
  // Flushing before the redirect keeps text buffered earlier out of the capture file; saved_ keeps
  // a duplicate of the real descriptor so it can be put back.
  StdoutCapture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(1);
    dup2(fileno(file_), 1);
  }
  // Restoring here as well means a test that never calls text() does not leave descriptor 1
  // pointing at the file.
  ~StdoutCapture() { restore(); }
  std::string text() {
    // Restoring first also flushes what stdio still buffers into the file before it is rewound and
    // read whole.
    restore();
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    // A negative saved_ marks the redirect as already undone, so text() followed by the destructor
    // restores only once.
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_;
};

struct TypeSpec {
  uint64_t id;
  size_t count;
  float amplitude;  // rows alternate (+a, ..., -a) and (-a, ..., +a): spread 2a^2 for even counts
};

constexpr size_t kDim = 10;  // one block of eight components plus a tail of two

// Row i of vectors (kDim halves) belongs to token_ids[i], so vectors.size() is token_ids.size() *
// kDim, and groups hold row indices.
struct Corpus {
  std::vector<uint64_t> token_ids;
  std::vector<f16> vectors;
  std::vector<TokenGroup> groups;
};

// Types are interleaved round-robin so that every group's positions are scattered.
Corpus make_corpus(const std::vector<TypeSpec>& types) {
  Corpus c;
  std::vector<size_t> made(types.size(), 0);
  // Each pass adds one row for every type still short of its count and stops after a pass that
  // added none; counts 1 and 3 give the order t0, t1, t1, t1.
  for (bool any = true; any;) {
    any = false;
    for (size_t t = 0; t < types.size(); ++t) {
      if (made[t] == types[t].count) continue;
      any = true;
      const float a = made[t] % 2 == 0 ? types[t].amplitude : -types[t].amplitude;
      std::vector<f16> row(kDim, f32_to_f16(0.0f));
      // a goes in component 0 and -a in the last component, so one nonzero value lies in the
      // eight-wide block and one in the tail.
      row[0] = f32_to_f16(a);
      row[kDim - 1] = f32_to_f16(-a);
      c.vectors.insert(c.vectors.end(), row.begin(), row.end());
      c.token_ids.push_back(types[t].id);
      ++made[t];
    }
  }
  // Grouping runs after all rows are laid down, so each group's positions are the interleaved row
  // numbers.
  c.groups = group_by_token_id(c.token_ids);
  return c;
}

struct Report {
  std::string text;  // with the duration of the spread line replaced by "<t>"
  AllocationMap allocation;
};

Report run(const Corpus& c, uint64_t budget, uint64_t micro, uint64_t small, bool verbose) {
  Report r;
  {
    StdoutCapture capture;
    r.allocation = allocate_damped_spread(c.groups, c.vectors, kDim, budget, micro, small, verbose);
    r.text = capture.text();
  }
  // Only the timing on the spread line changes between runs; the pattern needs exactly two
  // decimals followed by one of the listed units.
  const std::regex duration("(Spread computation in )[0-9]+\\.[0-9]{2}(s|ms|\xC2\xB5s|ns)\n");
  const std::string masked = std::regex_replace(r.text, duration, "$1<t>\n");
  // If the spread line appears but masking changed nothing, the timing was not in N.NN<unit> form;
  // reporting it here is clearer than a failed whole-text comparison later.
  if (r.text.find("Spread computation in ") != std::string::npos) {
    EXPECT_NE(masked, r.text) << "duration not printed as N.NN<unit>";
  }
  r.text = masked;
  return r;
}

uint64_t total(const AllocationMap& m) {
  uint64_t t = 0;
  for (const auto& [id, k] : m) t += k;
  return t;
}

// One micro type, one small type (thresholds 2 and 4) and four active types of 400 vectors with
// spreads 0.5, 2, 4.5 and 8, i.e. scores 10, 40, 90, 160 (shares in the ratio 1 : 4 : 9 : 16);
// every active type has cap 400 / 39 = 10. Tail 3, minimum budget 19.
const std::vector<TypeSpec> kFour = {
    {1, 1, 0.0f}, {2, 3, 0.0f}, {10, 400, 0.5f}, {11, 400, 1.0f}, {12, 400, 1.5f}, {13, 400, 2.0f}};

// Quiet output must equal the verbose text minus its three top-N listings, with the same
// allocation.
TEST(AllocationTest, FullReportWithAndWithoutListings) {
  const Corpus c = make_corpus(kFour);
  // Budget 34: shares 1.03, 4.13, 9.3, 16.53 of the remaining 31 -> 4, 4, 9, 10 (capped); the
  // surplus of 4 goes to 12 (frac .3), 11 (.13), 10 (0), then 11 again, 12 being at its cap.
  const std::string head =
      "\n=== Damped Spread Centroid Allocation ===\n"
      "Total vectors: 1604\n"
      "Budget: 34 centroids\n"
      "Thresholds: Micro < 2, Small < 4\n"
      "Bounds: Floor = 4, Min points/centroid = 39\n"
      "\n--- Phase 1: Tail Handling ---\n"
      "Micro tokens (< 2): 1 tokens \xE2\x86\x92 1 centroids\n"
      "Small tokens (2-4): 1 tokens \xE2\x86\x92 2 centroids\n"
      "Active tokens (\xE2\x89\xA5 4): 4 tokens\n"
      "Tail budget used: 3\n"
      "Remaining budget for active tokens: 31\n"
      "\n--- Phase 2: Damped Scoring ---\n"
      "Computing spread measures for 4 active tokens...\n"
      "\xE2\x9C\x93 Spread computation in <t>\n";
  const std::string top_scores =
      "\nTop 10 damped scores:\n"
      "  1. Token 13: count=400, spread=8.0000, score=160.0000\n"
      "  2. Token 12: count=400, spread=4.5000, score=90.0000\n"
      "  3. Token 11: count=400, spread=2.0000, score=40.0000\n"
      "  4. Token 10: count=400, spread=0.5000, score=10.0000\n";
  const std::string bounding =
      "\n--- Phase 3: Bounding ---\n"
      "Tokens hitting floor (4): 2\n"
      "Tokens hitting cap: 1\n";
  // Tokens 10 and 11 both hold 4 centroids and are listed in ascending id order.
  const std::string top_provisional =
      "\nTop 5 provisional allocations:\n"
      "  1. Token 13: 400 vectors \xE2\x86\x92 10 centroids (40 vecs/centroid) (CAPPED)\n"
      "  2. Token 12: 400 vectors \xE2\x86\x92 9 centroids (44 vecs/centroid)\n"
      "  3. Token 10: 400 vectors \xE2\x86\x92 4 centroids (100 vecs/centroid)\n"
      "  4. Token 11: 400 vectors \xE2\x86\x92 4 centroids (100 vecs/centroid)\n";
  // Provisional active total 4 + 4 + 9 + 10 = 27 plus the tail of 3 is 30, four short of 34.
  const std::string reconciliation =
      "\n--- Phase 4: Budget Reconciliation ---\n"
      "Current: 30 (tail: 3, active: 27), target: 34, diff: 4\n"
      "Distributed 4 surplus centroids\n"
      "\n=== Damped Spread Allocation Summary ===\n"
      "Total allocated: 34\n"
      "\xE2\x9C\x93 Budget exactly matched\n";
  const std::string top_allocations =
      "\nTop 20 allocations:\n"
      "  1. Token 12: 400 vectors \xE2\x86\x92 10 centroids (40.00 vecs/centroid)\n"
      "  2. Token 13: 400 vectors \xE2\x86\x92 10 centroids (40.00 vecs/centroid)\n"
      "  3. Token 11: 400 vectors \xE2\x86\x92 6 centroids (66.67 vecs/centroid)\n"
      "  4. Token 10: 400 vectors \xE2\x86\x92 5 centroids (80.00 vecs/centroid)\n"
      "  5. Token 2: 3 vectors \xE2\x86\x92 2 centroids (1.50 vecs/centroid)\n"
      "  6. Token 1: 1 vectors \xE2\x86\x92 1 centroids (1.00 vecs/centroid)\n";
  // One surplus centroid goes to 10, two to 11 and one to 12, so 4, 4, 9, 10 become 5, 6, 10, 10.
  const AllocationMap expected = {{1, 1}, {2, 2}, {10, 5}, {11, 6}, {12, 10}, {13, 10}};

  const Report verbose = run(c, 34, 2, 4, true);
  EXPECT_EQ(verbose.text, head + top_scores + bounding + top_provisional + reconciliation +
                              top_allocations);
  EXPECT_EQ(verbose.allocation, expected);

  const Report quiet = run(c, 34, 2, 4, false);
  EXPECT_EQ(quiet.text, head + bounding + reconciliation);
  EXPECT_EQ(quiet.allocation, expected);
}

// One table row: a corpus, thresholds and budget, the report lines that must appear, and the exact
// map.
struct ReconcileCase {
  const char* name;
  std::vector<TypeSpec> types;
  uint64_t micro, small, budget;
  std::vector<std::string> lines;  // each must appear as a whole line
  AllocationMap expected;
};

TEST(AllocationTest, PhasesAndReconciliationPaths) {
  // Common ending of the line printed when surplus remains after the uncapped pass; each case puts
  // its own count in front.
  const std::string still = " surplus after non-capped pass; distributing by fractional remainder";
  // In single_type_whole_budget the one type is already at its cap of 300 / 39 = 7, so all 293 go
  // by fractional remainder and it reaches 300. In deficit_blocked_by_floor the minimum of 19
  // cannot drop to 14, leaving a mismatch of 5. In tail_classes micro types take 1 centroid and
  // small types 2, for a tail of 6.
  const std::vector<ReconcileCase> cases = {
      {"surplus_fewer_than_open_types", kFour, 2, 4, 32,
       // Shares .97, 3.87, 8.7, 15.47 -> 4, 4, 9, 10; surplus 2 to 12 (frac .7) and then 10,
       // which ties with 11 at frac 0 (both floored) and comes first in list order.
       {"Tokens hitting floor (4): 2", "Tokens hitting cap: 1",
        "Current: 30 (tail: 3, active: 27), target: 32, diff: 2",
        "Distributed 2 surplus centroids"},
       {{1, 1}, {2, 2}, {10, 5}, {11, 4}, {12, 10}, {13, 10}}},
      {"exact_no_reconciliation", kFour, 2, 4, 29,
       {"Current: 29 (tail: 3, active: 26), target: 29, diff: 0", "Total allocated: 29"},
       {{1, 1}, {2, 2}, {10, 4}, {11, 4}, {12, 8}, {13, 10}}},
      {"deficit_over_two_passes", kFour, 2, 4, 23,
       // 4, 4, 6, 10 -> the two largest lose one per pass.
       {"Current: 27 (tail: 3, active: 24), target: 23, diff: -4",
        "Removed 4 deficit centroids"},
       {{1, 1}, {2, 2}, {10, 4}, {11, 4}, {12, 4}, {13, 8}}},
      {"minimum_budget_all_at_floor", kFour, 2, 4, 19,
       {"Current: 25 (tail: 3, active: 22), target: 19, diff: -6", "Removed 6 deficit centroids",
        "\xE2\x9C\x93 Budget exactly matched"},
       {{1, 1}, {2, 2}, {10, 4}, {11, 4}, {12, 4}, {13, 4}}},
      {"deficit_blocked_by_floor", kFour, 2, 4, 14,
       {"Current: 21 (tail: 3, active: 18), target: 14, diff: -7",
        "Warning: cannot remove more centroids without going below floor",
        "Removed 2 deficit centroids", "Total allocated: 19",
        "\xE2\x9A\xA0 Mismatch by 5 centroids"},
       {{1, 1}, {2, 2}, {10, 4}, {11, 4}, {12, 4}, {13, 4}}},
      {"surplus_beyond_caps", kFour, 2, 4, 154,
       // 5.03, 20.13, 45.3, 80.53 -> 5, 10c, 10c, 10c; 10 fills to its cap (5), the other 111
       // go round by fraction 13 (.53), 12 (.3), 11 (.13), 10 (.03): 28, 28, 28, 27.
       {"Tokens hitting floor (4): 0", "Tokens hitting cap: 3",
        "Current: 38 (tail: 3, active: 35), target: 154, diff: 116", "Still 111" + still,
        "Distributed 5 surplus centroids", "Total allocated: 154"},
       {{1, 1}, {2, 2}, {10, 37}, {11, 38}, {12, 38}, {13, 38}}},
      {"single_type_whole_budget", {{5, 300, 0.0f}}, 128, 256, 300,
       {"Tokens hitting floor (4): 0", "Tokens hitting cap: 1",
        "Current: 7 (tail: 0, active: 7), target: 300, diff: 293", "Still 293" + still,
        "Distributed 0 surplus centroids"},
       {{5, 300}}},
      {"zero_spread_uniform_shares",
       {{1, 400, 0.0f}, {2, 400, 0.0f}, {3, 400, 0.0f}}, 2, 4, 30,
       {"Current: 30 (tail: 0, active: 30), target: 30, diff: 0"},
       {{1, 10}, {2, 10}, {3, 10}}},
      {"tail_classes",
       {{1, 5, 0.0f}, {2, 127, 0.0f}, {3, 128, 0.0f}, {4, 255, 0.0f}, {5, 256, 1.0f},
        {6, 10000, 1.0f}},
       128, 256, 14,
       {"Micro tokens (< 128): 2 tokens \xE2\x86\x92 2 centroids",
        "Small tokens (128-256): 2 tokens \xE2\x86\x92 4 centroids",
        "Active tokens (\xE2\x89\xA5 256): 2 tokens", "Tail budget used: 6",
        "Remaining budget for active tokens: 8",
        "Current: 17 (tail: 6, active: 11), target: 14, diff: -3", "Removed 3 deficit centroids"},
       {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {6, 4}}},
      {"no_active_types", {{1, 1, 0.0f}, {2, 3, 0.0f}}, 2, 4, 10,
       {"Active tokens (\xE2\x89\xA5 4): 0 tokens",
        "=== Allocation Complete (no active tokens or budget) ===",
        "Total allocated: 3"},
       {{1, 1}, {2, 2}}},
      {"no_budget_after_tail", kFour, 2, 4, 2,
       {"Remaining budget for active tokens: 0",
        "=== Allocation Complete (no active tokens or budget) ===", "Total allocated: 3"},
       {{1, 1}, {2, 2}}},
  };
  for (const ReconcileCase& k : cases) {
    SCOPED_TRACE(k.name);
    const Report r = run(make_corpus(k.types), k.budget, k.micro, k.small, false);
    for (const std::string& line : k.lines) {
      // Surrounding newlines make each expected text match a whole line, not part of a longer one.
      EXPECT_NE(r.text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.text;
    }
    EXPECT_EQ(r.allocation, k.expected) << r.text;
    // A case either returns early with the completion banner or reaches Phase 2, never both and
    // never neither.
    const bool early = r.text.find("Allocation Complete") != std::string::npos;
    EXPECT_EQ(r.text.find("Phase 2") == std::string::npos, early);
  }
}

// A corpus with Zipf-like type sizes and random vectors.
Corpus random_corpus(uint64_t seed) {
  Rng rng(seed);
  std::vector<uint64_t> ids;
  // 7919 mod 1000 is 919, which is coprime to 1000, so the 60 ids are distinct; type t gets 3000 /
  // (t + 1) rows, from 3000 down to 50.
  for (uint64_t t = 0; t < 60; ++t) {
    const uint64_t id = t * 7919 % 1000;
    for (uint64_t j = 0; j < 3000 / (t + 1); ++j) ids.push_back(id);
  }
  // Shuffling scatters each type's positions across the corpus, as make_corpus does by
  // interleaving.
  rng.shuffle(std::span<uint64_t>(ids));
  Corpus c;
  c.token_ids = ids;
  c.vectors.resize(ids.size() * kDim);
  for (size_t i = 0; i < ids.size(); ++i) {
    for (size_t d = 0; d < kDim; ++d) {
      // Rows sit around a centre set by id mod 13, with noise of width 1, 2 or 3 depending on d
      // mod 3, so spreads vary by component.
      const float centre = float(ids[i] % 13) * 0.1f;
      c.vectors[i * kDim + d] = f32_to_f16(centre + (rng.uniform_f32() - 0.5f) * float(1 + d % 3));
    }
  }
  c.groups = group_by_token_id(c.token_ids);
  return c;
}

TEST(AllocationTest, EveryBudgetFromTheMinimumUpIsMatchedExactly) {
  const Corpus c = random_corpus(11);
  const uint64_t n = c.token_ids.size();
  uint64_t minimum = 0;
  for (const TokenGroup& g : c.groups) {
    const uint64_t count = g.positions.size();
    // Tail rule for micro 8 and small 16; every type here has at least 50 rows, so each adds
    // ALLOC_FLOOR.
    minimum += count < 8 ? 1 : count < 16 ? 2 : ALLOC_FLOOR;
  }
  // Budgets run from the floor sum up to one centroid per vector; n / 39 matches the minimum of 39
  // points per centroid printed in the report.
  for (uint64_t budget : {minimum, minimum + 1, minimum + 7, minimum * 2, minimum * 5, n / 39,
                          n / 10, n / 2, n}) {
    const Report r = run(c, budget, 8, 16, false);
    EXPECT_EQ(total(r.allocation), budget) << budget;
    EXPECT_EQ(r.allocation.size(), c.groups.size());
    EXPECT_NE(r.text.find("\xE2\x9C\x93 Budget exactly matched\n"), std::string::npos) << budget;
    for (const TokenGroup& g : c.groups) {
      if (g.positions.size() >= 16) {
        EXPECT_GE(r.allocation.at(g.token_id), ALLOC_FLOOR);
      }
    }
  }
}

// Verbose text, rankings and allocation must be identical under one-thread and three-thread pools,
// so any result that depends on which thread ran which chunk would show.
TEST(AllocationTest, OutputDoesNotDependOnThreadCount) {
  const Corpus c = random_corpus(5);
  Report runs[3];
  {
    ThreadPool one(1);
    PoolScope scope(one);
    runs[0] = run(c, 700, 8, 16, true);
  }
  {
    ThreadPool three(3);
    PoolScope scope(three);
    runs[1] = run(c, 700, 8, 16, true);
    // A second run on the same pool also checks that repeating the call changes nothing.
    runs[2] = run(c, 700, 8, 16, true);
  }
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(runs[i].text, runs[0].text);
    EXPECT_EQ(runs[i].allocation, runs[0].allocation);
  }
}

TEST(AllocationTest, NanVectorsFallBackToUniformSharesAndRankLast) {
  // Every row of token 11 holds NaN in two components, so its spread and score are NaN; it ranks
  // after token 10, and both fall back to equal shares, 10 each of 20.
  Corpus c = make_corpus({{10, 400, 1.0f}, {11, 400, std::numeric_limits<float>::quiet_NaN()}});
  const Report r = run(c, 20, 2, 4, true);
  EXPECT_NE(r.text.find("  1. Token 10: count=400, spread=2.0000, score=40.0000\n"
                        "  2. Token 11: count=400, spread=NaN, score=NaN\n"),
            std::string::npos)
      << r.text;
  EXPECT_EQ(r.allocation, (AllocationMap{{10, 10}, {11, 10}}));
}

TEST(AllocationTest, MalformedGroupsAreInternalFaults) {
  Corpus c = make_corpus(kFour);
  {
    std::vector<TokenGroup> bad = c.groups;
    // A position equal to token_ids.size() names a row one past the end of vectors.
    bad.back().positions.push_back(c.token_ids.size());  // one row past the end
    // The capture keeps any partial report out of the test log and is undone when the block ends.
    StdoutCapture capture;
    EXPECT_THROW(allocate_damped_spread(bad, c.vectors, kDim, 34, 2, 4, false), InternalFault);
  }
  {
    std::vector<TokenGroup> bad = c.groups;
    // Swapping the first two groups breaks the ascending id order that group_by_token_id produces.
    std::swap(bad[0], bad[1]);
    StdoutCapture capture;
    EXPECT_THROW(allocate_damped_spread(bad, c.vectors, kDim, 34, 2, 4, false), InternalFault);
  }
}

TEST(TokenGroupsTest, GroupsAreSortedByIdWithAscendingPositions) {
  for (uint64_t big : {uint64_t(9), uint64_t(1000000000000)}) {  // flat table and hash map paths
    const std::vector<uint64_t> ids = {7, 3, big, 3, 7, 7};
    const auto groups = group_by_token_id(ids);
    const std::vector<uint64_t> expected_ids = {3, 7, big};
    // Positions index into ids: 3 sits at 1 and 3, 7 at 0, 4 and 5, and big at 2; sorting by id
    // puts big last for both values.
    const std::vector<std::vector<uint64_t>> expected_positions = {{1, 3}, {0, 4, 5}, {2}};
    ASSERT_EQ(groups.size(), 3u);
    for (size_t g = 0; g < 3; ++g) {
      EXPECT_EQ(groups[g].token_id, expected_ids[g]);
      EXPECT_EQ(groups[g].positions, expected_positions[g]);
    }
  }
  EXPECT_TRUE(group_by_token_id({}).empty());
}

}  // namespace
}  // namespace orvanel
