// Kernels for AVX2 + FMA + F16C. This file alone is compiled with those instruction sets; the
// body shared with the AVX-512 level (kernels_x86_body.hpp) is included into its anonymous
// namespace, so every function here is this level's own copy.
//
// Summation order: the 32 lanes of kernels.hpp are four ymm accumulators, a0 = lanes 0-7,
// a1 = 8-15, a2 = 16-23, a3 = 24-31, so the fold to 16 lanes is (a0 + a2, a1 + a3).
#include <immintrin.h>

#include <cstdint>

#include "vectors/kernels.hpp"

namespace orvanel {
namespace {

// Three rows take twelve of the sixteen ymm registers. Measured on Zen 4 this reaches the
// throughput of the f16 conversions, which bound the kernel; two rows do not.
constexpr size_t kRows = 3;

#include "vectors/kernels_x86_body.hpp"

// Everything after the 32-element blocks: i is the first element not yet summed, (b0, b1) the 16
// lanes left by folding the block accumulators.
template <class K>
float finish_16_lanes(const K& k, size_t i, size_t d, __m256 b0, __m256 b1) {
  if (i + 16 <= d) {
    b0 = k.step(i, b0);
    b1 = k.step(i + 8, b1);
    i += 16;
  }
  return finish_8_lanes(k, i, d, _mm256_add_ps(b0, b1));
}

template <class K>
float lane_ordered_sum(const K& k, size_t d) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t i = 0;
  for (; i + 32 <= d; i += 32) {
    a0 = k.step(i, a0);
    a1 = k.step(i + 8, a1);
    a2 = k.step(i + 16, a2);
    a3 = k.step(i + 24, a3);
  }
  return finish_16_lanes(k, i, d, _mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3));
}

void widen_f16(const f16* in, float* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, load8_f16(in + i));
  for (; i < n; ++i) out[i] = load1_f16(in + i);
}

void narrow_f32(const float* in, f16* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), kRound);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) out[i].bits = uint16_t(_cvtss_sh(in[i], kRound));
}

}  // namespace

namespace detail {
constinit const KernelTable avx2_kernel_table = level_kernel_table(Isa::avx2, "avx2");
}  // namespace detail

}  // namespace orvanel
