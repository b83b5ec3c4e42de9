// Kernels for AVX-512 (F, BW, DQ, VL) with FMA and F16C. This file alone is compiled with those
// instruction sets; the body shared with the AVX2 level (kernels_x86_body.hpp) is included into
// its anonymous namespace, so every function here is this level's own copy.
//
// Summation order: the 32 lanes of kernels.hpp are two zmm accumulators, a01 = lanes 0-15 and
// a23 = lanes 16-31, so the fold to 16 lanes is one add. From 16 lanes on the steps are those of
// the AVX2 path, and both give the portable kernels' bits.
// GCC 12 warns inside its own AVX-512 intrinsics, whose pass-through operands are left
// uninitialised on purpose (_mm256_undefined_si256 and the like).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstdint>

#include "vectors/kernels.hpp"

namespace orvanel {
namespace {

// The accumulators of dot_f32_f16_rows are ymm, in the four per row of the lane order: four rows
// take sixteen of the thirty-two registers. Measured on Zen 4, ymm conversions and multiply-adds
// over four rows beat zmm ones (about 60 against 48 GFLOP/s at d = 128) and reach the throughput
// of the f16 conversions, which bound the kernel.
constexpr size_t kRows = 4;

#include "vectors/kernels_x86_body.hpp"

// Everything after the 32-element blocks: i is the first element not yet summed, b the 16 lanes
// left by folding the block accumulators.
template <class K>
float finish_16_lanes(const K& k, size_t i, size_t d, __m512 b) {
  if (i + 16 <= d) {
    b = k.step(i, b);
    i += 16;
  }
  return finish_8_lanes(k, i, d,
                        _mm256_add_ps(_mm512_castps512_ps256(b), _mm512_extractf32x8_ps(b, 1)));
}

template <class K>
float finish_16_lanes(const K& k, size_t i, size_t d, __m256 lanes_0_8, __m256 lanes_8_16) {
  return finish_16_lanes(k, i, d,
                         _mm512_insertf32x8(_mm512_castps256_ps512(lanes_0_8), lanes_8_16, 1));
}

template <class K>
float lane_ordered_sum(const K& k, size_t d) {
  __m512 a01 = _mm512_setzero_ps(), a23 = a01;
  size_t i = 0;
  for (; i + 32 <= d; i += 32) {
    a01 = k.step(i, a01);
    a23 = k.step(i + 16, a23);
  }
  return finish_16_lanes(k, i, d, _mm512_add_ps(a01, a23));
}

void widen_f16(const f16* in, float* out, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, load16_f16(in + i));
  if (i < n) {
    const __mmask16 mask = __mmask16((1u << (n - i)) - 1);
    const __m256i h = _mm256_maskz_loadu_epi16(mask, in + i);
    _mm512_mask_storeu_ps(out + i, mask, _mm512_cvtph_ps(h));
  }
}

void narrow_f32(const float* in, f16* out, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i h = _mm512_cvtps_ph(_mm512_loadu_ps(in + i), kRound);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), h);
  }
  if (i < n) {
    const __mmask16 mask = __mmask16((1u << (n - i)) - 1);
    const __m256i h = _mm512_cvtps_ph(_mm512_maskz_loadu_ps(mask, in + i), kRound);
    _mm256_mask_storeu_epi16(out + i, mask, h);
  }
}

}  // namespace

namespace detail {
constinit const KernelTable avx512_kernel_table = level_kernel_table(Isa::avx512, "avx512");
}  // namespace detail

}  // namespace orvanel
