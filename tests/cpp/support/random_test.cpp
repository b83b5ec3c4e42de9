/*
 * Checks the Rng generator from the outside. Seeded runs repeat exactly. Float and bounded-integer
 * draws stay in range and spread evenly, and the 23-bit float comes from the top bits of the next
 * 32-bit word. Sampling without replacement gives distinct in-range values with equal odds,
 * shuffling permutes, and entropy seeding gives different streams. Each test builds its own
 * generators and shares no state.
 */
#include "support/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>

namespace orvanel {
namespace {

TEST(RngTest, SameSeedSameSequenceDifferentSeedDifferent) {
  Rng a(524), b(524), c(525);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    const uint64_t x = a.next_u64();
    EXPECT_EQ(x, b.next_u64());
    // Seed 525 only has to differ from 524 at one of the 100 draws, so a chance match of single
    // words does not fail the check.
    differs |= x != c.next_u64();
  }
  EXPECT_TRUE(differs);
}

TEST(RngTest, UniformDrawsStayInRangeAndLookUniform) {
  Rng rng(1);
  std::vector<int> buckets(10);
  for (int i = 0; i < 100000; ++i) {
    const float f = rng.uniform_f32();
    const float g = rng.uniform_f32_23bit();
    ASSERT_GE(f, 0.0f);
    ASSERT_LT(f, 1.0f);
    ASSERT_GE(g, 0.0f);
    ASSERT_LT(g, 1.0f);
    const uint64_t k = rng.uniform_below(10);
    ASSERT_LT(k, 10u);
    ++buckets[k];
  }
  // 100000 draws over 10 buckets expect 10000 each; a binomial deviation is about 95, so 600 is
  // roughly six of them.
  for (int count : buckets) EXPECT_NEAR(count, 10000, 600);
}

TEST(RngTest, TwentyThreeBitDrawIsMantissaOfNextWord) {
  Rng a(9), b(9);
  for (int i = 0; i < 100; ++i) {
    const uint32_t word = b.next_u32();
    // word >> 9 keeps the top 23 of 32 bits, and dividing by 2^23 maps them onto [0, 1) in steps
    // of 2^-23.
    EXPECT_EQ(a.uniform_f32_23bit(), float(word >> 9) / float(1 << 23));
  }
}

TEST(RngTest, SampleWithoutReplacementIsDistinctForSparseAndDense) {
  Rng rng(3);
  for (auto [n, k] : std::vector<std::pair<uint64_t, uint64_t>>{
           {1, 1}, {10, 0}, {10, 10}, {1000, 256}, {1000000000, 1000}}) {
    auto sample = rng.sample_without_replacement(n, k);
    ASSERT_EQ(sample.size(), k);
    std::set<uint64_t> distinct(sample.begin(), sample.end());
    EXPECT_EQ(distinct.size(), k);
    for (uint64_t v : sample) EXPECT_LT(v, n);
  }
  // Every element is equally likely to be drawn.
  std::vector<int> hits(20);
  for (int round = 0; round < 20000; ++round)
    for (uint64_t v : rng.sample_without_replacement(20, 3)) ++hits[v];
  // 20000 rounds of 3 draws give 60000 hits, 3000 per element if uniform.
  for (int h : hits) EXPECT_NEAR(h, 3000, 250);
}

TEST(RngTest, ShuffleIsAPermutation) {
  Rng rng(42);
  std::vector<int> items(1000);
  std::iota(items.begin(), items.end(), 0);
  rng.shuffle(std::span<int>(items));
  EXPECT_FALSE(std::is_sorted(items.begin(), items.end()));
  std::sort(items.begin(), items.end());
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(items[size_t(i)], i);
}

TEST(RngTest, EntropySeedsDiffer) {
  EXPECT_NE(Rng::from_entropy().next_u64(), Rng::from_entropy().next_u64());
}

}  // namespace
}  // namespace orvanel
