#include "tac/build_params.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvanel {
namespace {

// `count` copies of each id, ids interleaved.
std::vector<uint32_t> ids_with_counts(const std::vector<std::pair<uint32_t, size_t>>& counts) {
  std::vector<uint32_t> ids;
  for (bool any = true; any;) {
    any = false;
    for (const auto& [id, count] : counts) {
      size_t have = 0;
      for (uint32_t x : ids) have += x == id;
      if (have < count) {
        ids.push_back(id);
        any = true;
      }
    }
  }
  return ids;
}

std::string saturation_warning(uint64_t total, uint64_t cap) {
  return "total_centroids=" + std::to_string(total) + " exceeds the saturation point (" +
         std::to_string(cap) + "). Capping to " + std::to_string(cap) +
         ". Extra centroids beyond this point would be empty.";
}

struct ParamsCase {
  const char* name;
  std::vector<uint32_t> ids;
  std::optional<uint64_t> total, micro, small;
  // total_centroids, micro_threshold, small_threshold, sat_cap, formula, exceeds_saturation
  uint64_t want_total, want_micro, want_small, want_sat_cap, want_formula;
  bool want_exceeds;
};

TEST(BuildParamsTest, CorporaComputedFromTheFormulas) {
  // 300 x id 1, 100 x id 2, 10 x id 3 (n = 410): formula 2^round(log2(410/128)) = 4; thresholds
  // 32 / 64; two active types (400 tokens) and one micro type: sat_cap 400/39 + 1 = 11; the
  // estimate ceil(1.1 x (1 + 2 x 4)) = 10.
  const auto base = ids_with_counts({{1, 300}, {2, 100}, {3, 10}});
  // The same counts under ids that only a hash map can hold.
  const auto sparse = ids_with_counts({{4000000000u, 300}, {3000000000u, 100}, {1, 10}});
  const std::vector<ParamsCase> cases = {
      {"automatic", base, {}, {}, {}, 10, 32, 64, 11, 4, false},
      {"sparse_ids", sparse, {}, {}, {}, 10, 32, 64, 11, 4, false},
      {"explicit_total_above_cap", base, 50, {}, {}, 11, 32, 64, 11, 4, true},
      {"explicit_total_at_cap", base, 11, {}, {}, 11, 32, 64, 11, 4, false},
      {"explicit_total_below_cap", base, 5, {}, {}, 5, 32, 64, 11, 4, false},
      // micro 200 turns id 2 micro too; small stays at 2 x 32: tail 2, sat_cap 300/39 + 2 = 9,
      // estimate ceil(1.1 x 6) = 7.
      {"explicit_micro_keeps_auto_small", base, {}, 200, {}, 7, 200, 64, 9, 4, false},
      // small 150 turns id 2 small: tail 3, sat_cap 7 + 3 = 10, estimate ceil(1.1 x 7) = 8.
      {"explicit_small", base, {}, {}, 150, 8, 32, 150, 10, 4, false},
      // One type of 20000: formula 2^round(7.29) = 128 beats the estimate ceil(4.4) = 5.
      {"size_term_dominates", std::vector<uint32_t>(20000, 9), {}, {}, {}, 128, 32, 64, 512, 128,
       false},
      {"empty", {}, {}, {}, {}, 1, 32, 64, 0, 1, false},
      {"empty_with_total", {}, 5, {}, {}, 0, 32, 64, 0, 1, true},
  };
  for (const ParamsCase& k : cases) {
    SCOPED_TRACE(k.name);
    const AutoBuildParams p = compute_build_params(k.ids, k.total, k.micro, k.small);
    EXPECT_EQ(p.total_centroids, k.want_total);
    EXPECT_EQ(p.micro_threshold, k.want_micro);
    EXPECT_EQ(p.small_threshold, k.want_small);
    EXPECT_EQ(p.sat_cap, k.want_sat_cap);
    EXPECT_EQ(p.formula, k.want_formula);
    EXPECT_EQ(p.exceeds_saturation, k.want_exceeds);
    if (k.want_exceeds) {
      EXPECT_EQ(p.warning, saturation_warning(*k.total, k.want_sat_cap));
    } else {
      EXPECT_FALSE(p.warning.has_value());
    }
  }
}

TEST(BuildParamsTest, WideIdsAreReducedToTheirLow32Bits) {
  // 2^32 + 5 and 5 are one type of 400 tokens once reduced: sat_cap 400/39 + 1 = 11, estimate
  // ceil(1.1 x 5) = 6 (they would be two types, and 10, if kept apart).
  std::vector<uint64_t> ids(300, (uint64_t(1) << 32) + 5);
  ids.insert(ids.end(), 100, 5);
  ids.insert(ids.end(), 10, 3);
  const AutoBuildParams p = compute_build_params(ids, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(p.sat_cap, 11u);
  EXPECT_EQ(p.total_centroids, 6u);
}

TEST(BuildParamsTest, SizeTermsAcrossCorpusSizes) {
  struct Row {
    uint64_t n, formula, micro;
  };
  const Row rows[] = {
      {0, 1, 32},          {128, 1, 32},         {410, 4, 32},         {1000000, 8192, 32},
      {4194303, 32768, 32}, {4194304, 32768, 64}, {5000000, 32768, 64}, {10000000, 65536, 64},
      {67108863, 524288, 64}, {67108864, 524288, 128}, {100000000, 1048576, 128},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(build_params_formula(r.n), r.formula) << r.n;
    EXPECT_EQ(auto_micro_threshold(r.n), r.micro) << r.n;
  }
  // The automatic small threshold follows the automatic micro one.
  const std::vector<uint32_t> ids(5000000, 1);
  const AutoBuildParams p = compute_build_params(ids, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(p.micro_threshold, 64u);
  EXPECT_EQ(p.small_threshold, 128u);
}

}  // namespace
}  // namespace orvanel
