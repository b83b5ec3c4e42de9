// K-means kernels for AVX2 + FMA + F16C. Like the other per-level files it calls only intrinsics
// and builtins, no inline function of a shared header.
#include <immintrin.h>

#include "vectors/kmeans_kernels.hpp"

namespace orvanel::detail {
namespace {

// A block of 32 centres is scored in two halves of 16 lanes (two ymm) so that four rows fit the
// sixteen registers: eight accumulators, two centre loads, a broadcast and two differences.
constexpr size_t kTileRows = 4;
// Centres per half block: two ymm of eight lanes each.
constexpr size_t kHalf = 16;

// Scores R consecutive rows (at rows + r * dim) against every block and merges the results into
// best and best_index. Each row keeps one running minimum and index per lane, across all blocks.
// Per-block work is therefore only vector compares and blends, and the 32 lanes are reduced to one
// per row only at the end.
template <size_t R>
inline bool nearest_tile(const float* rows, size_t dim, const float* blocks, size_t n_blocks,
                         uint32_t first_centre, float* best, uint32_t* best_index) {
  // Running minima per row and lane, merged after every half block.
  alignas(32) float kept[R][kCentreBlock];
  // The lane-wise minima are stored and reloaded with aligned loads, so the 32-byte alignment is
  // required here.
  alignas(32) uint32_t kept_index[R][kCentreBlock];
  // Every lane starts from the caller's best and best_index. A lane that never sees a strictly
  // smaller distance hands back the caller's centre, so a row whose distances are all +inf keeps
  // it.
  for (size_t r = 0; r < R; ++r) {
    for (size_t j = 0; j < kCentreBlock; ++j) {
      kept[r][j] = best[r];
      kept_index[r][j] = best_index[r];
    }
  }
  // Lane offsets 0..7, added to a base index to give the centre index of each lane.
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // Sticky NaN flag: each row's comparison result is ORed in, and the flag is tested once at
  // return.
  __m256 nan = _mm256_setzero_ps();

  for (size_t b = 0; b < n_blocks; ++b) {
    // Block b starts b * dim * 32 floats in, following the dimension-major layout of 32 lanes per
    // dimension.
    const float* block = blocks + b * dim * kCentreBlock;
    for (size_t h = 0; h < kCentreBlock; h += kHalf) {
      __m256 acc[R][2];
#pragma GCC unroll 8
      for (size_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
      // With d outer and rows inner, the two centre vectors of dimension d are loaded once and
      // reused for all R rows. Each accumulator still sums in increasing d with fma of the
      // difference, as the portable loop does, so the bits are the same.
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
      // Global index of lane 0 of this half. For first_centre = 0, b = 1 and h = 16 it is 48, so
      // index0 covers 48..55 and index1 covers 56..63.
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
          // Ordered less-than is false for NaN and for equality. A NaN therefore never enters the
          // minimum, and a tie keeps the kept index, which is always lower because later blocks
          // carry higher indices in the same lane.
          const __m256 take = _mm256_cmp_ps(acc[r][q], old, _CMP_LT_OQ);
          _mm256_store_ps(kv, _mm256_blendv_ps(old, acc[r][q], take));
          // The index vector is blended as floats: blendv tests only the sign bit of each mask
          // lane, so the integer bits pass through unchanged.
          const __m256i old_index = _mm256_load_si256(reinterpret_cast<const __m256i*>(ki));
          const __m256i new_index = _mm256_castps_si256(
              _mm256_blendv_ps(_mm256_castsi256_ps(old_index),
                               _mm256_castsi256_ps(q == 0 ? index0 : index1), take));
          _mm256_store_si256(reinterpret_cast<__m256i*>(ki), new_index);
        }
      }
    }
  }

  // The 32 lanes hold centres with no order between lanes, so the reduction picks the strictly
  // smaller distance and, on equal distances, the lower index.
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
  // True only when no accumulator of any row in either half of any block was NaN.
  return _mm256_movemask_ps(nan) == 0;
}

// The last n_rows % kTileRows rows as one smaller tile.
template <size_t R>
inline bool nearest_rest(size_t rest, const float* rows, size_t dim, const float* blocks,
                         size_t n_blocks, uint32_t first_centre, float* best, uint32_t* best_index) {
  // Steps R down until it equals rest, so a remainder of 1 to kTileRows - 1 rows runs as one tile
  // of exactly that size.
  if constexpr (R > 1) {
    if (rest < R) {
      return nearest_rest<R - 1>(rest, rows, dim, blocks, n_blocks, first_centre, best,
                                 best_index);
    }
  }
  return nearest_tile<R>(rows, dim, blocks, n_blocks, first_centre, best, best_index);
}

// Full tiles of four rows, then the remainder as one smaller tile: n_rows = 10 gives two tiles of
// 4 and one of 2. Each row is scored independently, so grouping does not change its result.
bool nearest_centres(const float* rows, size_t n_rows, size_t dim, const float* blocks,
                     size_t n_blocks, uint32_t first_centre, float* best, uint32_t* best_index) {
  // Tile results are ANDed, so a NaN in any tile makes the whole call return false.
  bool ok = true;
  size_t r = 0;
  for (; r + kTileRows <= n_rows; r += kTileRows) {
    ok &= nearest_tile<kTileRows>(rows + r * dim, dim, blocks, n_blocks, first_centre, best + r,
                                  best_index + r);
  }
  if (r < n_rows) {
    ok &= nearest_rest<kTileRows - 1>(n_rows - r, rows + r * dim, dim, blocks, n_blocks,
                                      first_centre, best + r, best_index + r);
  }
  return ok;
}

// Expanded form: R rows against one half block of 16 centres, two ymm accumulators per row (12
// of the 16 registers at R = 6). The distances are merged into the lane-wise running minima
// kept[r * 32 + lane] with their indices. Returns whether a distance was NaN (as a lane mask).
constexpr size_t kExpandedTileRows = 6;

// Scores R rows against one full block of 32 centres, covering both halves in turn. xt is the
// transposed tile with component d of row r at xt[d * R + r], so R must equal the width the caller
// transposed with. The kept and kept_index arrays persist across blocks, and the caller reduces
// them.
template <size_t R>
inline __m256 expanded_tile(const float* xt, const float* row_norms, size_t dim,
                            const float* block, const float* norms, __m256i index0,
                            float* kept, uint32_t* kept_index) {
  __m256 nan = _mm256_setzero_ps();
  const __m256 zero = _mm256_setzero_ps();
  for (size_t h = 0; h < kCentreBlock; h += kHalf) {
    __m256 acc[R][2];
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
    for (size_t d = 0; d < dim; ++d) {
      const __m256 c0 = _mm256_loadu_ps(block + d * kCentreBlock + h);
      const __m256 c1 = _mm256_loadu_ps(block + d * kCentreBlock + h + 8);
#pragma GCC unroll 8
      for (size_t r = 0; r < R; ++r) {
        // The blocks already hold -2c, so these fmas build -2 x.c in increasing d, the same order
        // as the portable loop.
        const __m256 x = _mm256_broadcast_ss(xt + d * R + r);
        acc[r][0] = _mm256_fmadd_ps(x, c0, acc[r][0]);
        acc[r][1] = _mm256_fmadd_ps(x, c1, acc[r][1]);
      }
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
      const __m256 xn = _mm256_broadcast_ss(row_norms + r);
      for (size_t q = 0; q < 2; ++q) {
        const size_t lane = h + 8 * q;
        // Adds |c|^2 first and then |x|^2, the order the portable kernel uses, so the rounded
        // distance is bit-identical.
        __m256 t = _mm256_add_ps(_mm256_add_ps(acc[r][q], _mm256_loadu_ps(norms + lane)), xn);
        // A self-comparison is unordered exactly when t is NaN.
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(t, t, _CMP_UNORD_Q));
        t = _mm256_max_ps(t, zero);  // NaN -> 0 here; it is reported above
        float* kv = kept + r * kCentreBlock + lane;
        uint32_t* ki = kept_index + r * kCentreBlock + lane;
        const __m256 old = _mm256_loadu_ps(kv);
        const __m256 take = _mm256_cmp_ps(t, old, _CMP_LT_OQ);
        _mm256_storeu_ps(kv, _mm256_blendv_ps(old, t, take));
        // The lane number counts within the block. For first_centre = 0, b = 2, h = 16 and q = 1,
        // lane is 24 and the indices are 88..95.
        const __m256i index = _mm256_add_epi32(index0, _mm256_set1_epi32(int(lane)));
        const __m256 old_index = _mm256_loadu_ps(reinterpret_cast<const float*>(ki));
        _mm256_storeu_ps(reinterpret_cast<float*>(ki),
                         _mm256_blendv_ps(old_index, _mm256_castsi256_ps(index), take));
      }
    }
  }
  return nan;
}

template <size_t R>
inline __m256 expanded_rest(size_t rest, const float* xt, const float* row_norms, size_t dim,
                            const float* block, const float* norms, __m256i index0, float* kept,
                            uint32_t* kept_index) {
  if constexpr (R > 1) {
    if (rest < R) {
      return expanded_rest<R - 1>(rest, xt, row_norms, dim, block, norms, index0, kept,
                                  kept_index);
    }
  }
  return expanded_tile<R>(xt, row_norms, dim, block, norms, index0, kept, kept_index);
}

// Rows go in tiles of up to six. Each tile is transposed into scratch, scored against all blocks
// and then reduced from 32 lanes per row to one. The kept arrays are reused and refilled from best
// for each tile.
bool nearest_centres_expanded(const float* rows, const float* row_norms, size_t n_rows,
                              size_t dim, const float* blocks, const float* block_norms,
                              size_t n_blocks, uint32_t first_centre, float* best,
                              uint32_t* best_index, float* scratch) {
  alignas(32) float kept[kExpandedTileRows * kCentreBlock];
  alignas(32) uint32_t kept_index[kExpandedTileRows * kCentreBlock];
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256 nan = _mm256_setzero_ps();
  for (size_t r0 = 0; r0 < n_rows; r0 += kExpandedTileRows) {
    // The last tile may be short: n_rows = 14 gives tiles of 6, 6 and 2.
    const size_t tile = n_rows - r0 < kExpandedTileRows ? n_rows - r0 : kExpandedTileRows;
    for (size_t r = 0; r < tile; ++r) {
      for (size_t j = 0; j < kCentreBlock; ++j) {
        kept[r * kCentreBlock + j] = best[r0 + r];
        kept_index[r * kCentreBlock + j] = best_index[r0 + r];
      }
    }
    for (size_t r = 0; r < tile; ++r) {
      // The transpose uses stride tile, which is why expanded_rest must pick R equal to tile. It
      // writes at most six times dim floats of scratch.
      for (size_t d = 0; d < dim; ++d) scratch[d * tile + r] = rows[(r0 + r) * dim + d];
    }
    const float* x = scratch;
    const float* xn = row_norms + r0;
    for (size_t b = 0; b < n_blocks; ++b) {
      // Indices of lanes 0..7 of block b; expanded_tile adds each lane's offset within the block.
      const __m256i index0 =
          _mm256_add_epi32(_mm256_set1_epi32(int(first_centre + b * kCentreBlock)), lanes);
      const float* block = blocks + b * dim * kCentreBlock;
      const float* norms = block_norms + b * kCentreBlock;
      if (tile == kExpandedTileRows) {
        nan = _mm256_or_ps(nan, expanded_tile<kExpandedTileRows>(x, xn, dim, block, norms, index0,
                                                                 kept, kept_index));
      } else {
        nan = _mm256_or_ps(nan, expanded_rest<kExpandedTileRows - 1>(
                                    tile, x, xn, dim, block, norms, index0, kept, kept_index));
      }
    }
    // The same reduction as the direct form: strictly smaller, or equal with the lower index.
    for (size_t r = 0; r < tile; ++r) {
      const float* kv = kept + r * kCentreBlock;
      const uint32_t* ki = kept_index + r * kCentreBlock;
      float smallest = kv[0];
      uint32_t smallest_index = ki[0];
      for (size_t j = 1; j < kCentreBlock; ++j) {
        if (kv[j] < smallest || (kv[j] == smallest && ki[j] < smallest_index)) {
          smallest = kv[j];
          smallest_index = ki[j];
        }
      }
      best[r0 + r] = smallest;
      best_index[r0 + r] = smallest_index;
    }
  }
  return _mm256_movemask_ps(nan) == 0;
}

// Follows the portable lane split: lane j receives components j, j + 8 and so on, and the tail
// goes to lanes 0..tail-1. For dim = 20, lanes 0..3 get components 16..19 in both paths.
void squared_norms(const float* rows, size_t n_rows, size_t dim, float* out) {
  const size_t tail = dim % 8;
  alignas(32) int32_t mask_bits[8];
  // Only the first tail lanes are set. Maskload reads just those elements and yields 0 in the
  // others, so fma(0, 0, l) leaves those lanes unchanged and nothing past the row is read.
  for (size_t j = 0; j < 8; ++j) mask_bits[j] = j < tail ? -1 : 0;
  const __m256i tail_mask = _mm256_load_si256(reinterpret_cast<const __m256i*>(mask_bits));
  for (size_t r = 0; r < n_rows; ++r) {
    const float* x = rows + r * dim;
    __m256 l = _mm256_setzero_ps();
    size_t d = 0;
    for (; d + 8 <= dim; d += 8) {
      const __m256 v = _mm256_loadu_ps(x + d);
      l = _mm256_fmadd_ps(v, v, l);
    }
    if (tail != 0) {
      const __m256 v = _mm256_maskload_ps(x + d, tail_mask);
      l = _mm256_fmadd_ps(v, v, l);
    }
    // s holds l0 + l4, l1 + l5, l2 + l6 and l3 + l7.
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(l), _mm256_extractf128_ps(l, 1));
    const __m128 h = _mm_hadd_ps(s, s);  // (l0 + l4) + (l1 + l5), (l2 + l6) + (l3 + l7), ...
    // movehdup moves the second element of h to the front, so the result is h0 + h1, the
    // documented order.
    out[r] = _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
  }
}

// Converts eight f16 values to f32 with F16C; the widening is exact.
inline __m256 load8(const f16* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
inline float load1(const f16* p) { return _cvtsh_ss(p->bits); }
inline float load1(const float* p) { return *p; }

// Up to NV ymm of one row segment stay in registers while every listed row is added; the
// components past the last multiple of 8 are added one by one.
template <size_t NV, class T>
inline void add_segment(const T* data, size_t dim, const size_t* rows, size_t n_rows,
                        float* acc) {
  __m256 sum[NV];
#pragma GCC unroll 8
  // Partial sums start from acc, and each listed row adds once per component, so every component
  // still sums in list order.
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
  // The vector part is split into segments of up to 64 components (eight ymm). For dim = 100 that
  // is 8 ymm at 0 and 4 ymm at 64, then components 96..99 one by one.
  const size_t vector_part = dim - dim % 8;
  for (size_t d0 = 0; d0 < vector_part; d0 += 64) {
    const size_t nv = (vector_part - d0 < 64 ? vector_part - d0 : 64) / 8;
    const T* seg = data + d0;
    float* a = acc + d0;
    switch (nv) {
      case 1: add_segment<1>(seg, dim, rows, n_rows, a); break;
      case 2: add_segment<2>(seg, dim, rows, n_rows, a); break;
      case 3: add_segment<3>(seg, dim, rows, n_rows, a); break;
      case 4: add_segment<4>(seg, dim, rows, n_rows, a); break;
      case 5: add_segment<5>(seg, dim, rows, n_rows, a); break;
      case 6: add_segment<6>(seg, dim, rows, n_rows, a); break;
      case 7: add_segment<7>(seg, dim, rows, n_rows, a); break;
      // nv is at most 8, so the default covers exactly 8.
      default: add_segment<8>(seg, dim, rows, n_rows, a); break;
    }
  }
  // Scalar tail, added in the same row order, so the sum matches the plain scalar loop bit for
  // bit.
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

// Fields follow KMeansKernelTable order: tile_rows is 4 for the direct form and 6 for the expanded
// form.
const KMeansKernelTable avx2_kmeans_kernel_table = {
    Isa::avx2, "avx2", kTileRows, kExpandedTileRows, nearest_centres, nearest_centres_expanded,
    squared_norms, add_rows_f16, add_rows_f32,
};

}  // namespace orvanel::detail
