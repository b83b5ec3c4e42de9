// The seedable pseudo-random generator: xoshiro256** with its 256-bit state expanded from a
// 64-bit seed by splitmix64. Fast, small, and the same sequence on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orvanel {

class Rng {
 public:
  explicit Rng(uint64_t seed);
  // Seeded from the operating system's entropy; InternalFault "from_entropy failed: {}" when
  // the entropy source fails.
  static Rng from_entropy();

  uint64_t next_u64();
  uint32_t next_u32() { return uint32_t(next_u64() >> 32); }
  // Uniform in [0, bound); bound must be > 0. Unbiased.
  uint64_t uniform_below(uint64_t bound);
  // Uniform f32 in [0, 1) from 24 random bits: bits * 2^-24.
  float uniform_f32() { return float(next_u32() >> 8) * (1.0f / 16777216.0f); }
  // Uniform in [0, 1) from 23 random bits: the next 32-bit output shifted right by 9 used as the
  // mantissa of a number in [1, 2), minus 1.
  float uniform_f32_23bit();
  // k distinct values of [0, n) in the order drawn (uniform over ordered samples); k <= n.
  // O(k) expected time and memory when k is small against n.
  std::vector<uint64_t> sample_without_replacement(uint64_t n, uint64_t k);
  // Uniform Fisher-Yates shuffle.
  template <class T>
  void shuffle(std::span<T> items) {
    for (size_t i = items.size(); i > 1; --i) {
      const size_t j = size_t(uniform_below(i));
      std::swap(items[i - 1], items[j]);
    }
  }

 private:
  Rng() = default;
  uint64_t s_[4] = {0, 0, 0, 0};
};

}  // namespace orvanel
