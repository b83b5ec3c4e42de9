// Inner loops of k-means, one implementation per instruction-set level (portable, AVX2, AVX-512),
// chosen once with the same level as the similarity kernels (kernels.hpp).
//
// Nearest-centre search, in one of two forms chosen by dimension (kExpandedMinDim).
//
// Direct form (small dimensions). Centres are widened to f32 and laid out in blocks of
// kCentreBlock centres: block b holds centres b * 32 ... b * 32 + 31, dimension-major, so element
// d of lane j sits at blocks[(b * dim + d) * 32 + j]. A partial last block is padded with copies
// of the last centre; a copy can never win, because it ties with the original, which has the
// lower index. Every path computes the squared distance of a row x to a centre c in one and the
// same order: acc = 0, then acc = fma(x[d] - c[d], x[d] - c[d], acc) for d = 0, 1, ..., dim - 1.
//
// Expanded form (larger dimensions): |x - c|^2 = |x|^2 + |c|^2 - 2 x.c, so the inner loop is one
// fma per component instead of a subtraction and an fma. The blocks hold -2c (exact: a power of
// two) in the same layout, with |c|^2 per lane beside them. Every path computes
//   acc = 0, acc = fma(x[d], -2 c[d], acc) for d = 0 ... dim - 1,
//   distance = max((acc + |c|^2) + |x|^2, 0)
// with the norms from squared_norms, so all paths again return the same bits, and a centre equal
// to another gives exactly the same distance to every row. The clamp keeps the cancellation
// error of a row lying on a centre from going negative.
//
// Both forms: among equal distances the lowest index wins; a NaN distance is reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vectors/f16.hpp"
#include "vectors/kernels.hpp"

namespace orvanel::detail {

inline constexpr size_t kCentreBlock = 32;
// Dimensions from this one up use the expanded form. Below it the norm and clamp overhead per
// centre outweighs the saved subtractions.
inline constexpr size_t kExpandedMinDim = 12;

struct KMeansKernelTable {
  Isa isa;
  const char* name;
  // Rows scored together by nearest_centres and by nearest_centres_expanded; callers pass
  // multiples of it where they can.
  size_t tile_rows;
  size_t expanded_tile_rows;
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
  // The expanded form of nearest_centres: `blocks` hold -2c, `block_norms` hold |c|^2 for the
  // n_blocks * 32 lanes in order, `row_norms` |x|^2 for the n_rows rows (from squared_norms).
  // `scratch` holds expanded_tile_rows * dim floats of working space.
  bool (*nearest_centres_expanded)(const float* rows, const float* row_norms, size_t n_rows,
                                   size_t dim, const float* blocks, const float* block_norms,
                                   size_t n_blocks, uint32_t first_centre, float* best,
                                   uint32_t* best_index, float* scratch);
  // out[r] = |row r|^2 for n_rows rows (f32, `dim` apart), summed in eight lanes: lane j takes
  // the components d = j, j + 8, j + 16, ... with fma in increasing d, and the lanes are added as
  // ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)).
  void (*squared_norms)(const float* rows, size_t n_rows, size_t dim, float* out);
  // acc[d] += row[d] for each listed row in list order (rows widened exactly to f32); each
  // component is added in list order, so the sum has the bits of the plain scalar loop.
  void (*add_rows_f16)(const f16* data, size_t dim, const size_t* rows, size_t n_rows,
                       float* acc);
  void (*add_rows_f32)(const float* data, size_t dim, const size_t* rows, size_t n_rows,
                       float* acc);
};

// The table of the level kernels() uses.
const KMeansKernelTable& kmeans_kernels();
// The table of one level, or nullptr when this CPU lacks it (for tests).
const KMeansKernelTable* kmeans_kernels_for(Isa isa);

extern const KMeansKernelTable portable_kmeans_kernel_table;
extern const KMeansKernelTable avx2_kmeans_kernel_table;
extern const KMeansKernelTable avx512_kmeans_kernel_table;

}  // namespace orvanel::detail
