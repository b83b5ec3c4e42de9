// Portable k-means kernels: the reference the vectorised paths are tested against.
#include "vectors/kmeans_kernels.hpp"

namespace orvanel::detail {
namespace {

// Scans one centre at a time in index order, so a strict < already gives the lowest index on ties
// without any lane reduction. This is the order the vector paths reproduce.
bool nearest_centres(const float* rows, size_t n_rows, size_t dim, const float* blocks,
                     size_t n_blocks, uint32_t first_centre, float* best, uint32_t* best_index) {
  bool finite_or_inf = true;
  for (size_t r = 0; r < n_rows; ++r) {
    const float* x = rows + r * dim;
    float kept = best[r];
    uint32_t kept_index = best_index[r];
    for (size_t b = 0; b < n_blocks; ++b) {
      const float* block = blocks + b * dim * kCentreBlock;
      for (size_t lane = 0; lane < kCentreBlock; ++lane) {
        float acc = 0.0f;
        for (size_t d = 0; d < dim; ++d) {
          const float diff = x[d] - block[d * kCentreBlock + lane];
          acc = __builtin_fmaf(diff, diff, acc);
        }
        // Only NaN compares unequal to itself. The scan continues, and a NaN never replaces the
        // kept distance because < is false for it.
        if (acc != acc) finite_or_inf = false;
        if (acc < kept) {
          kept = acc;
          kept_index = first_centre + uint32_t(b * kCentreBlock + lane);
        }
      }
    }
    best[r] = kept;
    best_index[r] = kept_index;
  }
  return finite_or_inf;
}

// The blocks hold -2c, so the fma sum is -2 x.c. The scratch argument goes unused because no
// transpose is needed.
bool nearest_centres_expanded(const float* rows, const float* row_norms, size_t n_rows,
                              size_t dim, const float* blocks, const float* block_norms,
                              size_t n_blocks, uint32_t first_centre, float* best,
                              uint32_t* best_index, float*) {
  bool no_nan = true;
  for (size_t r = 0; r < n_rows; ++r) {
    const float* x = rows + r * dim;
    float kept = best[r];
    uint32_t kept_index = best_index[r];
    for (size_t b = 0; b < n_blocks; ++b) {
      const float* block = blocks + b * dim * kCentreBlock;
      for (size_t lane = 0; lane < kCentreBlock; ++lane) {
        float acc = 0.0f;
        for (size_t d = 0; d < dim; ++d) {
          acc = __builtin_fmaf(x[d], block[d * kCentreBlock + lane], acc);
        }
        // Adds acc + |c|^2 first and then |x|^2, the same order as the vector paths.
        float distance = (acc + block_norms[b * kCentreBlock + lane]) + row_norms[r];
        if (distance != distance) no_nan = false;
        // Clamps a negative cancellation result to 0. A NaN also becomes 0 because NaN > 0 is
        // false, matching max_ps in the AVX2 path.
        distance = distance > 0.0f ? distance : 0.0f;
        if (distance < kept) {
          kept = distance;
          kept_index = first_centre + uint32_t(b * kCentreBlock + lane);
        }
      }
    }
    best[r] = kept;
    best_index[r] = kept_index;
  }
  return no_nan;
}

void squared_norms(const float* rows, size_t n_rows, size_t dim, float* out) {
  for (size_t r = 0; r < n_rows; ++r) {
    const float* x = rows + r * dim;
    float l[8] = {};
    // Component d goes to lane d % 8; for example, d = 17 goes to lane 1.
    for (size_t d = 0; d < dim; ++d) l[d % 8] = __builtin_fmaf(x[d], x[d], l[d % 8]);
    out[r] = ((l[0] + l[4]) + (l[1] + l[5])) + ((l[2] + l[6]) + (l[3] + l[7]));
  }
}

void add_rows_f16(const f16* data, size_t dim, const size_t* rows, size_t n_rows, float* acc) {
  for (size_t i = 0; i < n_rows; ++i) {
    const f16* row = data + rows[i] * dim;
    // f16_to_f32 widens each value, and each component sums in row list order.
    for (size_t d = 0; d < dim; ++d) acc[d] += f16_to_f32(row[d]);
  }
}

void add_rows_f32(const float* data, size_t dim, const size_t* rows, size_t n_rows, float* acc) {
  for (size_t i = 0; i < n_rows; ++i) {
    const float* row = data + rows[i] * dim;
    for (size_t d = 0; d < dim; ++d) acc[d] += row[d];
  }
}

}  // namespace

// Tile sizes of 1 and 1: each row is scored on its own.
const KMeansKernelTable portable_kmeans_kernel_table = {
    Isa::portable, "portable", 1, 1, nearest_centres, nearest_centres_expanded, squared_norms,
    add_rows_f16, add_rows_f32,
};

}  // namespace orvanel::detail
