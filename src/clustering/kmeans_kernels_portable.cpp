// Portable k-means kernels: the reference the vectorised paths are tested against.
#include "clustering/kmeans_kernels.hpp"

namespace orvanel::detail {
namespace {

// Scores every lane of every block, padding copies included, one row at a time; a distance
// replaces the kept one only when strictly smaller, so the lowest index wins a tie, as in the
// vector paths' lane merges.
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
        // NaN is the only value unequal to itself; it also fails the comparison below, so it never
        // becomes the kept centre.
        if (acc != acc) finite_or_inf = false;
        if (acc < kept) {
          kept = acc;
          // Example: first_centre 64, block 1, lane 3 gives index 64 + 32 + 3 = 99.
          kept_index = first_centre + uint32_t(b * kCentreBlock + lane);
        }
      }
    }
    best[r] = kept;
    best_index[r] = kept_index;
  }
  return finite_or_inf;
}

void add_rows_f16(const f16* data, size_t dim, const size_t* rows, size_t n_rows, float* acc) {
  for (size_t i = 0; i < n_rows; ++i) {
    const f16* row = data + rows[i] * dim;
    // Each component receives its rows in list order, giving the bits the vector paths must
    // reproduce.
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

// Zero screening rows and null screening pointers mark this level as having no expanded-form
// screening.
const KMeansKernelTable portable_kmeans_kernel_table = {
    Isa::portable, "portable", 1, nearest_centres, add_rows_f16, add_rows_f32,
    // No screening level: the direct kernels alone.
    0, nullptr, nullptr, nullptr,
};

}  // namespace orvanel::detail
