// The body of the x86 similarity kernels, shared by kernels_avx2.cpp and kernels_avx512.cpp.
// Each of them includes it inside its own anonymous namespace, so the body is compiled once per
// instruction-set level with that file's flags, and no copy can leak to another level (or to
// baseline code) through the linker.
//
// The including file defines before the include:
//   kRows                   rows scored together by dot_f32_f16_rows;
// and after it, in the same anonymous namespace:
//   lane_ordered_sum(k, d)  the whole sum of an operand pair in the order of kernels.hpp;
//   finish_16_lanes(k, i, d, lanes_0_8, lanes_8_16)
//                           the rest of that sum from element i, given its 16 lanes;
//   widen_f16, narrow_f32   the conversions.
// level_kernel_table(isa, name) gathers them into the level's table.
//
// Not a header of its own: no include guard, and it must not be included anywhere else.

constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

#include "vectors/x86_ops.hpp"

// One operand pair of a kernel: how the elements at position i enter an accumulator of type V
// (as many elements as V has lanes).
template <class A, class B>
struct Dot {
  const A* a;
  const B* b;
  template <class V>
  V step(size_t i, V acc) const {
    return fmadd(loadv(a + i, acc), loadv(b + i, acc), acc);
  }
};

struct L2sqF32 {
  const float* a;
  const float* b;
  template <class V>
  V step(size_t i, V acc) const {
    const V diff = sub(loadv(a + i, acc), loadv(b + i, acc));
    return fmadd(diff, diff, acc);
  }
};

using DotF32F16 = Dot<float, f16>;
using DotF16F16 = Dot<f16, f16>;
using DotF32F32 = Dot<float, float>;

// 8 lanes to 4: lane j + lane j + 4.
inline __m128 fold8(__m256 c) {
  return _mm_add_ps(_mm256_castps256_ps128(c), _mm256_extractf128_ps(c, 1));
}
// 4 lanes to the sum (l0 + l2) + (l1 + l3).
inline float sum4(__m128 e) {
  const __m128 pairs = _mm_add_ps(e, _mm_movehl_ps(e, e));
  return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// The end of every sum, from its 8 lanes c: i is the first element not yet summed.
template <class K>
inline float finish_8_lanes(const K& k, size_t i, size_t d, __m256 c) {
  if (i + 8 <= d) {
    c = k.step(i, c);
    i += 8;
  }
  __m128 e = fold8(c);
  if (i + 4 <= d) {
    e = k.step(i, e);
    i += 4;
  }
  float sum = sum4(e);
  for (; i < d; ++i) sum = k.step(i, sum);
  return sum;
}

// Defined by the including file, after this body.
template <class K>
float lane_ordered_sum(const K& k, size_t d);
template <class K>
float finish_16_lanes(const K& k, size_t i, size_t d, __m256 lanes_0_8, __m256 lanes_8_16);
void widen_f16(const f16* in, float* out, size_t n);
void narrow_f32(const float* in, f16* out, size_t n);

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

// Rows of 384 bytes or more read kRows at a time defeat the hardware prefetchers (kRows streams
// a few hundred bytes apart); a prefetch into L2 16 KiB ahead of every loaded line restores the
// speed (on Zen 4 at d = 384: about 1.3x from L3, 2x from memory). For shorter rows it costs a few
// per cent, so it is left out there.
constexpr size_t kPrefetchMinDim = 192;
constexpr uintptr_t kPrefetchAhead = 16384;

// Scores the rows row_at(0 .. n - 1) in blocks of kRows and returns how many it scored (n rounded
// down). kRows rows at a time share each load of the query; each row keeps the four ymm
// accumulators of the lane order, and the query is read from memory by the multiply-adds (L1
// hits) instead of being held in registers. The prefetch ahead suits consecutive rows only.
template <bool kPrefetch, class RowAt>
size_t dot_f32_f16_row_blocks(const float* q, RowAt row_at, size_t n, size_t d, float* out) {
  size_t r = 0;
  for (; r + kRows <= n; r += kRows) {
    const f16* row[kRows];
    for (size_t k = 0; k < kRows; ++k) row[k] = row_at(r + k);
    __m256 acc[kRows][4];
    for (size_t k = 0; k < kRows; ++k) {
      for (size_t j = 0; j < 4; ++j) acc[k][j] = _mm256_setzero_ps();
    }
    size_t i = 0;
    for (; i + 32 <= d; i += 32) {
      for (size_t k = 0; k < kRows; ++k) {
        const f16* v = row[k] + i;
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
        const __m256 c =
            _mm256_add_ps(_mm256_add_ps(acc[k][0], acc[k][2]), _mm256_add_ps(acc[k][1], acc[k][3]));
        out[r + k] = sum4(fold8(c));
      }
    } else {
      for (size_t k = 0; k < kRows; ++k) {
        out[r + k] =
            finish_16_lanes(DotF32F16{q, row[k]}, i, d, _mm256_add_ps(acc[k][0], acc[k][2]),
                            _mm256_add_ps(acc[k][1], acc[k][3]));
      }
    }
  }
  return r;
}

void dot_f32_f16_rows(const float* q, const f16* rows, size_t n, size_t d, float* out) {
  const auto row_at = [rows, d](size_t r) { return rows + r * d; };
  size_t r = d >= kPrefetchMinDim ? dot_f32_f16_row_blocks<true>(q, row_at, n, d, out)
                                  : dot_f32_f16_row_blocks<false>(q, row_at, n, d, out);
  for (; r < n; ++r) out[r] = dot_f32_f16(q, rows + r * d, d);
}

void dot_f32_f16_gathered(const float* q, const f16* const* rows, size_t n, size_t d, float* out) {
  size_t r = dot_f32_f16_row_blocks<false>(q, [rows](size_t i) { return rows[i]; }, n, d, out);
  for (; r < n; ++r) out[r] = dot_f32_f16(q, rows[r], d);
}

constexpr KernelTable level_kernel_table(Isa isa, const char* name) {
  return {isa,          name,       &dot_f32_f16, &dot_f16_f16,      &l2sq_f32,
          &dot_f32_f32, &widen_f16, &narrow_f32,  &dot_f32_f16_rows, &dot_f32_f16_gathered};
}
