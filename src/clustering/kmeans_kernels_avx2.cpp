// K-means kernels for AVX2 + FMA + F16C. Like the other per-level files it calls only intrinsics,
// builtins and the body shared with the AVX-512 level (kmeans_kernels_x86_body.hpp), which it
// includes into its own anonymous namespace.
#include <immintrin.h>

#include "clustering/kmeans_kernels.hpp"

namespace orvanel::detail {
namespace {

// A block of 32 centres is scored in two halves of 16 lanes (two ymm) so that six rows fit the
// sixteen registers: twelve accumulators, two centre loads, a broadcast and one difference (the
// broadcast register takes the second difference).
constexpr size_t kTileRows = 6;
constexpr size_t kHalf = 16;

template <size_t R>
inline bool nearest_tile(const float* rows, size_t dim, const float* blocks, size_t n_blocks,
                         uint32_t first_centre, float* best, uint32_t* best_index) {
  // Running minima per row and lane, merged after every half block.
  alignas(32) float kept[R][kCentreBlock];
  alignas(32) uint32_t kept_index[R][kCentreBlock];
  for (size_t r = 0; r < R; ++r) {
    for (size_t j = 0; j < kCentreBlock; ++j) {
      kept[r][j] = best[r];
      kept_index[r][j] = best_index[r];
    }
  }
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256 nan = _mm256_setzero_ps();

  for (size_t b = 0; b < n_blocks; ++b) {
    const float* block = blocks + b * dim * kCentreBlock;
    for (size_t h = 0; h < kCentreBlock; h += kHalf) {
      __m256 acc[R][2];
#pragma GCC unroll 8
      for (size_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
      for (size_t d = 0; d < dim; ++d) {
        const __m256 c0 = _mm256_loadu_ps(block + d * kCentreBlock + h);
        const __m256 c1 = _mm256_loadu_ps(block + d * kCentreBlock + h + 8);
#pragma GCC unroll 8
        for (size_t r = 0; r < R; ++r) {
          const __m256 x = _mm256_broadcast_ss(rows + r * dim + d);
          const __m256 t0 = _mm256_sub_ps(x, c0);
          const __m256 t1 = _mm256_sub_ps(x, c1);
          acc[r][0] = _mm256_fmadd_ps(t0, t0, acc[r][0]);
          acc[r][1] = _mm256_fmadd_ps(t1, t1, acc[r][1]);
        }
      }
      const uint32_t base = first_centre + uint32_t(b * kCentreBlock + h);
      const __m256i index0 = _mm256_add_epi32(_mm256_set1_epi32(int(base)), lanes);
      const __m256i index1 = _mm256_add_epi32(index0, _mm256_set1_epi32(8));
#pragma GCC unroll 8
      for (size_t r = 0; r < R; ++r) {
        // Unordered when either accumulator holds a NaN.
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(acc[r][0], acc[r][1], _CMP_UNORD_Q));
        for (size_t q = 0; q < 2; ++q) {
          float* kv = kept[r] + h + 8 * q;
          uint32_t* ki = kept_index[r] + h + 8 * q;
          const __m256 old = _mm256_load_ps(kv);
          const __m256 take = _mm256_cmp_ps(acc[r][q], old, _CMP_LT_OQ);
          _mm256_store_ps(kv, _mm256_blendv_ps(old, acc[r][q], take));
          const __m256i old_index = _mm256_load_si256(reinterpret_cast<const __m256i*>(ki));
          const __m256i new_index = _mm256_castps_si256(_mm256_blendv_ps(
              _mm256_castsi256_ps(old_index), _mm256_castsi256_ps(q == 0 ? index0 : index1), take));
          _mm256_store_si256(reinterpret_cast<__m256i*>(ki), new_index);
        }
      }
    }
  }

  for (size_t r = 0; r < R; ++r) {
    float smallest = kept[r][0];
    uint32_t smallest_index = kept_index[r][0];
    for (size_t j = 1; j < kCentreBlock; ++j) {
      if (kept[r][j] < smallest || (kept[r][j] == smallest && kept_index[r][j] < smallest_index)) {
        smallest = kept[r][j];
        smallest_index = kept_index[r][j];
      }
    }
    best[r] = smallest;
    best_index[r] = smallest_index;
  }
  return _mm256_movemask_ps(nan) == 0;
}

// ---- Screening by the expanded form ---------------------------------------------------------
// R rows against one half block of 16 centres, two ymm accumulators per row (12 of the 16
// registers at R = 6). The estimates are merged into the lane-wise running (least, index,
// second least). Returns the lanes that saw a NaN estimate.
constexpr size_t kScreenTileRows = 6;

template <size_t R>
inline bool screen_tile(const float* xt, const float* row_norms, size_t dim, const float* block,
                        const float* norms, uint32_t first, float* kept, uint32_t* kept_index,
                        float* kept2) {
  const __m256i index0 =
      _mm256_add_epi32(_mm256_set1_epi32(int(first)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  __m256 nan = _mm256_setzero_ps();
  const __m256 zero = _mm256_setzero_ps();
  for (size_t h = 0; h < kCentreBlock; h += kHalf) {
    __m256 acc[R * 2];
#pragma GCC unroll 16
    for (size_t i = 0; i < R * 2; ++i) acc[i] = _mm256_setzero_ps();
    for (size_t d = 0; d < dim; ++d) {
      const __m256 c0 = _mm256_loadu_ps(block + d * kCentreBlock + h);
      const __m256 c1 = _mm256_loadu_ps(block + d * kCentreBlock + h + 8);
#pragma GCC unroll 8
      for (size_t r = 0; r < R; ++r) {
        const __m256 x = _mm256_broadcast_ss(xt + d * R + r);
        acc[2 * r] = _mm256_fmadd_ps(x, c0, acc[2 * r]);
        acc[2 * r + 1] = _mm256_fmadd_ps(x, c1, acc[2 * r + 1]);
      }
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
      const __m256 xn = _mm256_broadcast_ss(row_norms + r);
      for (size_t q = 0; q < 2; ++q) {
        const size_t lane = h + 8 * q;
        __m256 t = _mm256_add_ps(_mm256_add_ps(acc[2 * r + q], _mm256_loadu_ps(norms + lane)), xn);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(t, t, _CMP_UNORD_Q));
        t = _mm256_max_ps(t, zero);  // NaN -> 0 here; it is reported above
        const size_t at = r * kCentreBlock + lane;
        const __m256 least = _mm256_loadu_ps(kept + at);
        const __m256 take = _mm256_cmp_ps(t, least, _CMP_LT_OQ);
        _mm256_storeu_ps(kept2 + at,
                         _mm256_min_ps(_mm256_loadu_ps(kept2 + at), _mm256_max_ps(least, t)));
        _mm256_storeu_ps(kept + at, _mm256_blendv_ps(least, t, take));
        const __m256i index = _mm256_add_epi32(index0, _mm256_set1_epi32(int(lane)));
        float* ki = reinterpret_cast<float*>(kept_index + at);
        _mm256_storeu_ps(ki,
                         _mm256_blendv_ps(_mm256_loadu_ps(ki), _mm256_castsi256_ps(index), take));
      }
    }
  }
  return _mm256_movemask_ps(nan) == 0;
}

// The least of the 32 lanes with the lowest index among equal values, and the second least over
// every other lane's least and all lanes' second least.
inline void reduce_screen(const float* kept, const uint32_t* kept_index, const float* kept2,
                          float* best, uint32_t* best_index, float* second) {
  float least = kept[0];
  uint32_t index = kept_index[0];
  for (size_t j = 1; j < kCentreBlock; ++j) {
    if (kept[j] < least || (kept[j] == least && kept_index[j] < index)) {
      least = kept[j];
      index = kept_index[j];
    }
  }
  float next = kept2[0];
  for (size_t j = 0; j < kCentreBlock; ++j) {
    if (kept2[j] < next) next = kept2[j];
    if (kept_index[j] != index && kept[j] < next) next = kept[j];
  }
  *best = least;
  *best_index = index;
  *second = next;
}

#include "clustering/kmeans_kernels_x86_body.hpp"

inline __m256 load8(const f16* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m256 load8(const float* p) {
  return _mm256_loadu_ps(p);
}
inline float load1(const f16* p) {
  return _cvtsh_ss(p->bits);
}
inline float load1(const float* p) {
  return *p;
}

// Up to NV ymm of one row segment stay in registers while every listed row is added; the
// components past the last multiple of 8 are added one by one.
template <size_t NV, class T>
inline void add_segment(const T* data, size_t dim, const size_t* rows, size_t n_rows, float* acc) {
  __m256 sum[NV];
#pragma GCC unroll 8
  for (size_t v = 0; v < NV; ++v) sum[v] = _mm256_loadu_ps(acc + 8 * v);
  for (size_t i = 0; i < n_rows; ++i) {
    const T* row = data + rows[i] * dim;
#pragma GCC unroll 8
    for (size_t v = 0; v < NV; ++v) sum[v] = _mm256_add_ps(sum[v], load8(row + 8 * v));
  }
#pragma GCC unroll 8
  for (size_t v = 0; v < NV; ++v) _mm256_storeu_ps(acc + 8 * v, sum[v]);
}

template <class T>
void add_rows(const T* data, size_t dim, const size_t* rows, size_t n_rows, float* acc) {
  const size_t vector_part = dim - dim % 8;
  for (size_t d0 = 0; d0 < vector_part; d0 += 64) {
    const size_t nv = (vector_part - d0 < 64 ? vector_part - d0 : 64) / 8;
    const T* seg = data + d0;
    float* a = acc + d0;
    with_count<8>(nv, [&]<size_t NV>() { add_segment<NV>(seg, dim, rows, n_rows, a); });
  }
  for (size_t d = vector_part; d < dim; ++d) {
    float sum = acc[d];
    for (size_t i = 0; i < n_rows; ++i) sum += load1(data + rows[i] * dim + d);
    acc[d] = sum;
  }
}

void add_rows_f16(const f16* data, size_t dim, const size_t* rows, size_t n_rows, float* acc) {
  add_rows(data, dim, rows, n_rows, acc);
}

void add_rows_f32(const float* data, size_t dim, const size_t* rows, size_t n_rows, float* acc) {
  add_rows(data, dim, rows, n_rows, acc);
}

}  // namespace

// out[r] = the direct distance of row r to centre index[r] of the blocks (all of them), in the
// order of nearest_centres (a scalar fma chain in increasing d), eight rows interleaved so that
// the chains overlap. Shared with the AVX-512 level, which has every instruction it uses.
void direct_distances_fma(const float* rows, size_t n_rows, size_t dim, const float* blocks,
                          const uint32_t* index, float* out) {
  constexpr size_t kChains = 8;
  for (size_t r0 = 0; r0 < n_rows; r0 += kChains) {
    const size_t m = n_rows - r0 < kChains ? n_rows - r0 : kChains;
    const float* x[kChains];
    const float* c[kChains];
    __m128 acc[kChains];
    for (size_t i = 0; i < kChains; ++i) {
      const size_t r = r0 + (i < m ? i : 0);
      const size_t j = index[r];
      x[i] = rows + r * dim;
      c[i] = blocks + (j / kCentreBlock) * dim * kCentreBlock + j % kCentreBlock;
      acc[i] = _mm_setzero_ps();
    }
    for (size_t d = 0; d < dim; ++d) {
#pragma GCC unroll 8
      for (size_t i = 0; i < kChains; ++i) {
        const __m128 diff = _mm_sub_ss(_mm_load_ss(x[i] + d), _mm_load_ss(c[i] + d * kCentreBlock));
        acc[i] = _mm_fmadd_ss(diff, diff, acc[i]);
      }
    }
    for (size_t i = 0; i < m; ++i) out[r0 + i] = _mm_cvtss_f32(acc[i]);
  }
}

const KMeansKernelTable avx2_kmeans_kernel_table = {
    Isa::avx2,    "avx2",          kTileRows,      nearest_centres, add_rows_f16,
    add_rows_f32, kScreenTileRows, screen_centres, screen_norms,    direct_distances_fma,
};

}  // namespace orvanel::detail
