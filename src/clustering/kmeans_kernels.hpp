// Inner loops of k-means, one implementation per instruction-set level (portable, AVX2, AVX-512),
// chosen once with the same level as the similarity kernels (kernels.hpp).
//
// Nearest-centre search by the direct squared distance. Centres are widened to f32 and laid out
// in blocks of kCentreBlock centres: block b holds centres b * 32 ... b * 32 + 31,
// dimension-major, so element d of lane j sits at blocks[(b * dim + d) * 32 + j]. A partial last
// block is padded with copies of the last centre; a copy can never win, because it ties with the
// original, which has the lower index. Every path computes the squared distance of a row x to a
// centre c in one and the same order: acc = 0, then acc = fma(x[d] - c[d], x[d] - c[d], acc) for
// d = 0, 1, ..., dim - 1, so all paths return the same bits. Among equal distances the lowest
// index wins; a NaN distance is reported.
//
// The expansion |x - c|^2 = |x|^2 + |c|^2 - 2 x.c saves the subtraction, but its cancellation
// error grows with the norms: a row far from the origin no longer finds the centre equal to it.
// It serves only to screen (screen_centres): its estimates, with a bound on their error, prove
// for most rows which centre the direct form would choose, and the direct form decides the rest.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vectors/f16.hpp"
#include "vectors/kernels.hpp"

namespace orvanel::detail {

inline constexpr size_t kCentreBlock = 32;

struct KMeansKernelTable {
  Isa isa;
  const char* name;
  // Rows scored together by nearest_centres; callers pass multiples of it where they can.
  size_t tile_rows;
  // For each of the n_rows rows (f32, row-major, `dim` apart): scans the n_blocks blocks in order
  // and merges the distances into (best[r], best_index[r]), the result over earlier centres: a
  // centre replaces the kept one only when its distance is strictly smaller, so among equal
  // distances the lowest index wins. Centre indices are first_centre + 32 * b + lane. Start a
  // row's search with best = +inf and best_index = its first centre: that keeps the first centre
  // when every distance is +inf. Returns false when any distance was NaN (best and best_index
  // are then unspecified).
  bool (*nearest_centres)(const float* rows, size_t n_rows, size_t dim, const float* blocks,
                          size_t n_blocks, uint32_t first_centre, float* best,
                          uint32_t* best_index);
  // acc[d] += row[d] for each listed row in list order (rows widened exactly to f32); each
  // component is added in list order, so the sum has the bits of the plain scalar loop.
  void (*add_rows_f16)(const f16* data, size_t dim, const size_t* rows, size_t n_rows, float* acc);
  void (*add_rows_f32)(const float* data, size_t dim, const size_t* rows, size_t n_rows,
                       float* acc);
  // Screening by the expanded form, where a level has it (nullptr elsewhere). `blocks` hold -2c
  // in the layout above and `block_norms` |c|^2 for the n_blocks * 32 lanes in order; `row_norms`
  // hold |x|^2 of the n_rows rows. Each estimate is fl((fl(-2 x.c) + |c|^2) + |x|^2) clamped at
  // 0, the dot an fma chain in increasing d. Merges into (best[r], best_index[r], second[r]):
  // the least estimate so far with the lowest index among equal ones, and the least estimate of
  // any other centre (equal to best when two centres tie). Start with best = second = +inf.
  // `scratch` holds screen_tile_rows * dim floats. Returns false when an estimate was NaN.
  size_t screen_tile_rows;
  bool (*screen_centres)(const float* rows, const float* row_norms, size_t n_rows, size_t dim,
                         const float* blocks, const float* block_norms, size_t n_blocks,
                         uint32_t first_centre, float* best, uint32_t* best_index, float* second,
                         float* scratch);
  // Its companions: out[r] = |row r|^2 for the screening bound (any summation order), and
  // out[r] = the direct distance of row r to centre index[r] of the blocks (all centres), with
  // the bits of nearest_centres.
  void (*screen_norms)(const float* rows, size_t n_rows, size_t dim, float* out);
  void (*direct_distances)(const float* rows, size_t n_rows, size_t dim, const float* blocks,
                           const uint32_t* index, float* out);
};

// The table of the level kernels() uses.
const KMeansKernelTable& kmeans_kernels();
// The table of one level, or nullptr when this CPU lacks it (for tests).
const KMeansKernelTable* kmeans_kernels_for(Isa isa);

// The direct_distances of the AVX2 and AVX-512 levels (scalar FMA only; in the AVX2 file).
void direct_distances_fma(const float* rows, size_t n_rows, size_t dim, const float* blocks,
                          const uint32_t* index, float* out);

extern const KMeansKernelTable portable_kmeans_kernel_table;
extern const KMeansKernelTable avx2_kmeans_kernel_table;
extern const KMeansKernelTable avx512_kmeans_kernel_table;

}  // namespace orvanel::detail
