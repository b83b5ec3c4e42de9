// K-means kernels for AVX-512 (F, BW, DQ, VL) with FMA and F16C. Like the other per-level files it
// calls only intrinsics, builtins and the body shared with the AVX2 level
// (kmeans_kernels_x86_body.hpp), which it includes into its own anonymous namespace.
#include <immintrin.h>

#include "clustering/kmeans_kernels.hpp"

namespace orvanel::detail {
namespace {

#ifndef ORVANEL_KMEANS_TILE_ROWS
#define ORVANEL_KMEANS_TILE_ROWS 12
#endif
// Rows scored together against each centre load. Each row keeps two zmm accumulators (one
// block of 32 centres): at 12 rows the inner loop holds 24 accumulators, the two centre
// vectors, a broadcast and a difference, and it runs at the rate of the two vector ports
// (a subtraction and an fma per component), where 6 rows left about a tenth of it idle. The
// running minima and their indices, touched once per block, may live on the stack.
constexpr size_t kTileRows = ORVANEL_KMEANS_TILE_ROWS;

// The least of 32 lanes, values (v0, v1) and indices (i0, i1), with the lowest index among equal
// values: a lane-wise merge of the two halves, then the least value and its lowest index.
inline void least_of_lanes(__m512 v0, __m512 v1, __m512i i0, __m512i i1, float* least,
                           uint32_t* index) {
  const __mmask16 take1 =
      _mm512_cmp_ps_mask(v1, v0, _CMP_LT_OQ) |
      (_mm512_cmp_ps_mask(v1, v0, _CMP_EQ_OQ) & _mm512_cmplt_epu32_mask(i1, i0));
  const __m512 v = _mm512_mask_mov_ps(v0, take1, v1);
  const __m512i i = _mm512_mask_mov_epi32(i0, take1, i1);
  *least = _mm512_reduce_min_ps(v);
  const __mmask16 at_least = _mm512_cmp_ps_mask(v, _mm512_set1_ps(*least), _CMP_EQ_OQ);
  *index = _mm512_mask_reduce_min_epu32(at_least, i);
}

// One tile of R rows against all blocks; returns false on a NaN distance.
template <size_t R>
inline bool nearest_tile(const float* rows, size_t dim, const float* blocks, size_t n_blocks,
                         uint32_t first_centre, float* best, uint32_t* best_index) {
  __m512 kept[R][2];
  __m512i kept_index[R][2];
#pragma GCC unroll 16
  for (size_t r = 0; r < R; ++r) {
    kept[r][0] = kept[r][1] = _mm512_set1_ps(best[r]);
    kept_index[r][0] = kept_index[r][1] = _mm512_set1_epi32(int(best_index[r]));
  }
  __m512i index0 =
      _mm512_add_epi32(_mm512_set1_epi32(int(first_centre)),
                       _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  __m512i index1 = _mm512_add_epi32(index0, _mm512_set1_epi32(16));
  const __m512i step = _mm512_set1_epi32(int(kCentreBlock));
  __mmask16 nan = 0;

  for (size_t b = 0; b < n_blocks; ++b) {
    const float* block = blocks + b * dim * kCentreBlock;
    __m512 acc[R][2];
#pragma GCC unroll 16
    for (size_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
    for (size_t d = 0; d < dim; ++d) {
      const __m512 c0 = _mm512_loadu_ps(block + d * kCentreBlock);
      const __m512 c1 = _mm512_loadu_ps(block + d * kCentreBlock + 16);
#pragma GCC unroll 16
      for (size_t r = 0; r < R; ++r) {
        const __m512 x = _mm512_set1_ps(rows[r * dim + d]);
        const __m512 t0 = _mm512_sub_ps(x, c0);
        const __m512 t1 = _mm512_sub_ps(x, c1);
        acc[r][0] = _mm512_fmadd_ps(t0, t0, acc[r][0]);
        acc[r][1] = _mm512_fmadd_ps(t1, t1, acc[r][1]);
      }
    }
#pragma GCC unroll 16
    for (size_t r = 0; r < R; ++r) {
      // Unordered when either accumulator holds a NaN.
      nan |= _mm512_cmp_ps_mask(acc[r][0], acc[r][1], _CMP_UNORD_Q);
      const __mmask16 m0 = _mm512_cmp_ps_mask(acc[r][0], kept[r][0], _CMP_LT_OQ);
      const __mmask16 m1 = _mm512_cmp_ps_mask(acc[r][1], kept[r][1], _CMP_LT_OQ);
      kept[r][0] = _mm512_mask_mov_ps(kept[r][0], m0, acc[r][0]);
      kept[r][1] = _mm512_mask_mov_ps(kept[r][1], m1, acc[r][1]);
      kept_index[r][0] = _mm512_mask_mov_epi32(kept_index[r][0], m0, index0);
      kept_index[r][1] = _mm512_mask_mov_epi32(kept_index[r][1], m1, index1);
    }
    index0 = _mm512_add_epi32(index0, step);
    index1 = _mm512_add_epi32(index1, step);
  }

  for (size_t r = 0; r < R; ++r) {
    least_of_lanes(kept[r][0], kept[r][1], kept_index[r][0], kept_index[r][1], best + r,
                   best_index + r);
  }
  return nan == 0;
}

// ---- Screening by the expanded form ---------------------------------------------------------
// R rows against one block of 32 centres, two zmm accumulators per row. The rows come
// transposed (xt[d * R + r]) so that every broadcast is one pointer plus a constant.
constexpr size_t kScreenTileRows = 12;

// dots[r * 32 + lane] = the fma chain of row r against lane `lane` of the block. Kept out of
// line so that nothing else competes for the registers of its loop.
template <size_t R>
__attribute__((noinline)) void screen_dots(const float* xt, size_t dim, const float* block,
                                           float* dots) {
  __m512 acc[R * 2];
#pragma GCC unroll 32
  for (size_t i = 0; i < R * 2; ++i) acc[i] = _mm512_setzero_ps();
  for (size_t d = 0; d < dim; ++d) {
    const __m512 c0 = _mm512_loadu_ps(block + d * kCentreBlock);
    const __m512 c1 = _mm512_loadu_ps(block + d * kCentreBlock + 16);
#pragma GCC unroll 16
    for (size_t r = 0; r < R; ++r) {
      const __m512 x = _mm512_set1_ps(xt[d * R + r]);
      acc[2 * r] = _mm512_fmadd_ps(x, c0, acc[2 * r]);
      acc[2 * r + 1] = _mm512_fmadd_ps(x, c1, acc[2 * r + 1]);
    }
  }
#pragma GCC unroll 16
  for (size_t r = 0; r < R; ++r) {
    _mm512_storeu_ps(dots + r * kCentreBlock, acc[2 * r]);
    _mm512_storeu_ps(dots + r * kCentreBlock + 16, acc[2 * r + 1]);
  }
}

// Merges one block's estimates into the lane-wise running (least, index, second least).
// Returns the lanes that saw a NaN estimate.
template <size_t R>
inline bool screen_tile(const float* xt, const float* row_norms, size_t dim, const float* block,
                        const float* norms, uint32_t first, float* kept, uint32_t* kept_index,
                        float* kept2) {
  const __m512i index0 =
      _mm512_add_epi32(_mm512_set1_epi32(int(first)),
                       _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  const __m512i index1 = _mm512_add_epi32(index0, _mm512_set1_epi32(16));
  alignas(64) float dots[R * kCentreBlock];
  screen_dots<R>(xt, dim, block, dots);
  const __m512 zero = _mm512_setzero_ps();
  __mmask16 nan = 0;
  for (size_t r = 0; r < R; ++r) {
    const __m512 xn = _mm512_set1_ps(row_norms[r]);
    for (size_t q = 0; q < 2; ++q) {
      const size_t at = r * kCentreBlock + 16 * q;
      const __m512 dot = _mm512_load_ps(dots + at);
      __m512 t = _mm512_add_ps(_mm512_add_ps(dot, _mm512_loadu_ps(norms + 16 * q)), xn);
      nan |= _mm512_cmp_ps_mask(t, t, _CMP_UNORD_Q);
      t = _mm512_max_ps(t, zero);  // NaN -> 0 here; it is reported above
      const __m512 least = _mm512_loadu_ps(kept + at);
      const __mmask16 take = _mm512_cmp_ps_mask(t, least, _CMP_LT_OQ);
      _mm512_storeu_ps(kept2 + at,
                       _mm512_min_ps(_mm512_loadu_ps(kept2 + at), _mm512_max_ps(least, t)));
      _mm512_mask_storeu_ps(kept + at, take, t);
      _mm512_mask_storeu_epi32(kept_index + at, take, q == 0 ? index0 : index1);
    }
  }
  return nan == 0;
}

// std::min without its out-of-line copy, which the linker could pick for baseline code.
inline float min_of(float a, float b) {
  return b < a ? b : a;
}

// The least of 32 lanes with the lowest index among equal values, and the second least over
// every other lane's least and all lanes' second least.
inline void reduce_screen(const float* kept, const uint32_t* kept_index, const float* kept2,
                          float* best, uint32_t* best_index, float* second) {
  const __m512 v0 = _mm512_loadu_ps(kept), v1 = _mm512_loadu_ps(kept + 16);
  const __m512i i0 = _mm512_loadu_si512(kept_index), i1 = _mm512_loadu_si512(kept_index + 16);
  float least;
  uint32_t index;
  least_of_lanes(v0, v1, i0, i1, &least, &index);
  const __m512i winner = _mm512_set1_epi32(int(index));
  const float others = min_of(_mm512_mask_reduce_min_ps(_mm512_cmpneq_epi32_mask(i0, winner), v0),
                              _mm512_mask_reduce_min_ps(_mm512_cmpneq_epi32_mask(i1, winner), v1));
  const float seconds =
      _mm512_reduce_min_ps(_mm512_min_ps(_mm512_loadu_ps(kept2), _mm512_loadu_ps(kept2 + 16)));
  *best = least;
  *best_index = index;
  *second = min_of(others, seconds);
}

#include "clustering/kmeans_kernels_x86_body.hpp"

inline __m512 load16(__mmask16 m, const f16* p) {
  return _mm512_maskz_cvtph_ps(m, _mm256_maskz_loadu_epi16(m, p));
}
inline __m512 load16(__mmask16 m, const float* p) {
  return _mm512_maskz_loadu_ps(m, p);
}

// Up to NV zmm of one row segment stay in registers while every listed row is added.
template <size_t NV, class T>
inline void add_segment(const T* data, size_t dim, const size_t* rows, size_t n_rows, float* acc,
                        __mmask16 last_mask) {
  __m512 sum[NV];
#pragma GCC unroll 8
  for (size_t v = 0; v < NV; ++v) {
    sum[v] = _mm512_maskz_loadu_ps(v + 1 == NV ? last_mask : __mmask16(0xffff), acc + 16 * v);
  }
  for (size_t i = 0; i < n_rows; ++i) {
    const T* row = data + rows[i] * dim;
#pragma GCC unroll 8
    for (size_t v = 0; v < NV; ++v) {
      const __mmask16 m = v + 1 == NV ? last_mask : __mmask16(0xffff);
      sum[v] = _mm512_add_ps(sum[v], load16(m, row + 16 * v));
    }
  }
#pragma GCC unroll 8
  for (size_t v = 0; v < NV; ++v) {
    _mm512_mask_storeu_ps(acc + 16 * v, v + 1 == NV ? last_mask : __mmask16(0xffff), sum[v]);
  }
}

// Splits the row into segments of at most 8 zmm (128 elements) and adds each segment over all
// rows; every component still receives its rows in list order.
template <class T>
void add_rows(const T* data, size_t dim, const size_t* rows, size_t n_rows, float* acc) {
  for (size_t d0 = 0; d0 < dim; d0 += 128) {
    const size_t len = dim - d0 < 128 ? dim - d0 : 128;
    const size_t nv = (len + 15) / 16;
    const size_t tail = len - 16 * (nv - 1);
    const __mmask16 m = __mmask16((1u << tail) - 1);
    const T* seg = data + d0;
    float* a = acc + d0;
    with_count<8>(nv, [&]<size_t NV>() { add_segment<NV>(seg, dim, rows, n_rows, a, m); });
  }
}

void add_rows_f16(const f16* data, size_t dim, const size_t* rows, size_t n_rows, float* acc) {
  add_rows(data, dim, rows, n_rows, acc);
}

void add_rows_f32(const float* data, size_t dim, const size_t* rows, size_t n_rows, float* acc) {
  add_rows(data, dim, rows, n_rows, acc);
}

}  // namespace

const KMeansKernelTable avx512_kmeans_kernel_table = {
    Isa::avx512,  "avx512",        kTileRows,      nearest_centres, add_rows_f16,
    add_rows_f32, kScreenTileRows, screen_centres, screen_norms,    direct_distances_fma,
};

}  // namespace orvanel::detail
