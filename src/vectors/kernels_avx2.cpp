// Kernels for AVX2 + FMA + F16C. This file alone is compiled with those instruction sets; it calls
// no inline function of a shared header (whose out-of-line copy the linker might otherwise take
// from here for baseline code), only intrinsics and builtins.
//
// Summation order: the 32 lanes of kernels.hpp are four ymm accumulators, a0 = lanes 0-7,
// a1 = 8-15, a2 = 16-23, a3 = 24-31, so the fold to 16 lanes is (a0 + a2, a1 + a3).
#include <immintrin.h>

#include <cstdint>

#include "vectors/kernels.hpp"

namespace orvanel {
namespace {

constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

inline __m256 load8_f16(const f16* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m128 load4_f16(const f16* p) {
  return _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline float load1_f16(const f16* p) { return _cvtsh_ss(p->bits); }

// One operand pair of a kernel: how 8, 4 and 1 elements at position i enter an accumulator.
struct DotF32F16 {
  const float* a;
  const f16* b;
  __m256 step8(size_t i, __m256 acc) const {
    return _mm256_fmadd_ps(_mm256_loadu_ps(a + i), load8_f16(b + i), acc);
  }
  __m128 step4(size_t i, __m128 acc) const {
    return _mm_fmadd_ps(_mm_loadu_ps(a + i), load4_f16(b + i), acc);
  }
  float step1(size_t i, float acc) const { return __builtin_fmaf(a[i], load1_f16(b + i), acc); }
};

struct DotF16F16 {
  const f16* a;
  const f16* b;
  __m256 step8(size_t i, __m256 acc) const {
    return _mm256_fmadd_ps(load8_f16(a + i), load8_f16(b + i), acc);
  }
  __m128 step4(size_t i, __m128 acc) const {
    return _mm_fmadd_ps(load4_f16(a + i), load4_f16(b + i), acc);
  }
  float step1(size_t i, float acc) const {
    return __builtin_fmaf(load1_f16(a + i), load1_f16(b + i), acc);
  }
};

struct DotF32F32 {
  const float* a;
  const float* b;
  __m256 step8(size_t i, __m256 acc) const {
    return _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  }
  __m128 step4(size_t i, __m128 acc) const {
    return _mm_fmadd_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i), acc);
  }
  float step1(size_t i, float acc) const { return __builtin_fmaf(a[i], b[i], acc); }
};

struct L2sqF32 {
  const float* a;
  const float* b;
  __m256 step8(size_t i, __m256 acc) const {
    const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    return _mm256_fmadd_ps(diff, diff, acc);
  }
  __m128 step4(size_t i, __m128 acc) const {
    const __m128 diff = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
    return _mm_fmadd_ps(diff, diff, acc);
  }
  float step1(size_t i, float acc) const {
    const float diff = a[i] - b[i];
    return __builtin_fmaf(diff, diff, acc);
  }
};

// 8 lanes to 4: lane j + lane j + 4.
inline __m128 fold8(__m256 c) {
  return _mm_add_ps(_mm256_castps256_ps128(c), _mm256_extractf128_ps(c, 1));
}
// 4 lanes to the sum (l0 + l2) + (l1 + l3).
inline float sum4(__m128 e) {
  const __m128 pairs = _mm_add_ps(e, _mm_movehl_ps(e, e));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// Everything after the 32-element blocks: i is the first element not yet summed, (b0, b1) the 16
// lanes left by folding the block accumulators.
template <class K>
inline float finish(const K& k, size_t i, size_t d, __m256 b0, __m256 b1) {
  if (i + 16 <= d) {
    b0 = k.step8(i, b0);
    b1 = k.step8(i + 8, b1);
    i += 16;
  }
  __m256 c = _mm256_add_ps(b0, b1);
  if (i + 8 <= d) {
    c = k.step8(i, c);
    i += 8;
  }
  __m128 e = fold8(c);
  if (i + 4 <= d) {
    e = k.step4(i, e);
    i += 4;
  }
  float sum = sum4(e);
  for (; i < d; ++i) sum = k.step1(i, sum);
  return sum;
}

template <class K>
inline float lane_ordered_sum(const K& k, size_t d) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t i = 0;
  for (; i + 32 <= d; i += 32) {
    a0 = k.step8(i, a0);
    a1 = k.step8(i + 8, a1);
    a2 = k.step8(i + 16, a2);
    a3 = k.step8(i + 24, a3);
  }
  return finish(k, i, d, _mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3));
}

float dot_f32_f16(const float* q, const f16* v, size_t d) {
  return lane_ordered_sum(DotF32F16{q, v}, d);
}
float dot_f16_f16(const f16* a, const f16* b, size_t d) {
  return lane_ordered_sum(DotF16F16{a, b}, d);
}
float l2sq_f32(const float* a, const float* b, size_t d) {
  return lane_ordered_sum(L2sqF32{a, b}, d);
}
float dot_f32_f32(const float* a, const float* b, size_t d) {
  return lane_ordered_sum(DotF32F32{a, b}, d);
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

// kRows rows at a time share each load of the query. Each row keeps the four accumulators of
// the lane order, so three rows take twelve of the sixteen ymm registers; the query is read from
// memory by the multiply-adds (L1 hits) instead of being held in registers. Measured on Zen 4 this
// reaches the throughput of the f16 conversions, which bound the kernel; two rows do not.
constexpr size_t kRows = 3;

// Rows of 384 bytes or more read kRows at a time defeat the hardware prefetchers (kRows streams
// a few hundred bytes apart); a prefetch into L2 16 KiB ahead of every loaded line restores the
// speed (on Zen 4 at d = 384: about 1.3x from L3, 2x from memory). For shorter rows it costs a few
// per cent, so it is left out there.
constexpr size_t kPrefetchMinDim = 192;
constexpr uintptr_t kPrefetchAhead = 16384;

// Scores the rows in blocks of kRows and returns how many it scored (n rounded down).
template <bool kPrefetch>
size_t dot_f32_f16_row_blocks(const float* q, const f16* rows, size_t n, size_t d, float* out) {
  size_t r = 0;
  for (; r + kRows <= n; r += kRows) {
    const f16* row = rows + r * d;
    __m256 acc[kRows][4];
    for (size_t k = 0; k < kRows; ++k) {
      for (size_t j = 0; j < 4; ++j) acc[k][j] = _mm256_setzero_ps();
    }
    size_t i = 0;
    for (; i + 32 <= d; i += 32) {
      for (size_t k = 0; k < kRows; ++k) {
        const f16* v = row + k * d + i;
        if constexpr (kPrefetch) {
          // An address past the end is harmless: a prefetch never faults.
          _mm_prefetch(reinterpret_cast<const char*>(uintptr_t(v) + kPrefetchAhead), _MM_HINT_T1);
        }
        for (size_t j = 0; j < 4; ++j) {
          const __m256 query = _mm256_loadu_ps(q + i + 8 * j);
          acc[k][j] = _mm256_fmadd_ps(query, load8_f16(v + 8 * j), acc[k][j]);
        }
      }
    }
    if (i == d) {
      // No tail (d a multiple of 32, the common case): the last folds alone, kept branch-free so
      // that the accumulators stay in registers.
      for (size_t k = 0; k < kRows; ++k) {
        const __m256 c = _mm256_add_ps(_mm256_add_ps(acc[k][0], acc[k][2]),
                                       _mm256_add_ps(acc[k][1], acc[k][3]));
        out[r + k] = sum4(fold8(c));
      }
    } else {
      for (size_t k = 0; k < kRows; ++k) {
        out[r + k] = finish(DotF32F16{q, row + k * d}, i, d, _mm256_add_ps(acc[k][0], acc[k][2]),
                            _mm256_add_ps(acc[k][1], acc[k][3]));
      }
    }
  }
  return r;
}

void dot_f32_f16_rows(const float* q, const f16* rows, size_t n, size_t d, float* out) {
  size_t r = d >= kPrefetchMinDim ? dot_f32_f16_row_blocks<true>(q, rows, n, d, out)
                                  : dot_f32_f16_row_blocks<false>(q, rows, n, d, out);
  for (; r < n; ++r) out[r] = dot_f32_f16(q, rows + r * d, d);
}

}  // namespace

namespace detail {
constinit const KernelTable avx2_kernel_table = {
    Isa::avx2,    "avx2",     &dot_f32_f16, &dot_f16_f16,      &l2sq_f32,
    &dot_f32_f32, &widen_f16, &narrow_f32,  &dot_f32_f16_rows,
};
}  // namespace detail

}  // namespace orvanel
