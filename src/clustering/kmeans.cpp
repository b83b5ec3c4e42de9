#include "clustering/kmeans.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "clustering/kmeans_kernels.hpp"
#include "support/errors.hpp"
#include "support/interrupt.hpp"
#include "support/output.hpp"
#include "support/parallel.hpp"
#include "support/text.hpp"
#include "vectors/kernels.hpp"

namespace orvanel {
namespace {

using detail::kCentreBlock;
using Clock = std::chrono::steady_clock;

// Working sets of the nearest-centre search: a group of rows (widened once) is scored against the
// centres one chunk at a time, so the chunk stays in L2 while every tile of the group reads it.
constexpr size_t kRowGroupBytes = 16 * 1024;
constexpr size_t kCentreChunkBytes = 256 * 1024;

void widen(const f16* in, float* out, size_t n) {
  kernels().widen_f16(in, out, n);
}

// The centres widened to f32 in the kernels' blocked layout (kmeans_kernels.hpp), with the last
// block padded by copies of the last centre.
template <class T>
std::vector<float> blocked_centres(const T* centres, size_t k, size_t dim) {
  const size_t n_blocks = (k + kCentreBlock - 1) / kCentreBlock;
  const size_t lanes = n_blocks * kCentreBlock;
  std::vector<float> row(dim);
  std::vector<float> blocks(lanes * dim);
  for (size_t j = 0; j < lanes; ++j) {
    const T* centre = centres + std::min(j, k - 1) * dim;
    if constexpr (std::is_same_v<T, f16>) {
      widen(centre, row.data(), dim);
    } else {
      std::copy(centre, centre + dim, row.begin());
    }
    float* block = blocks.data() + (j / kCentreBlock) * dim * kCentreBlock + j % kCentreBlock;
    for (size_t d = 0; d < dim; ++d) block[d * kCentreBlock] = row[d];
  }
  return blocks;
}

// Below this dimension the direct kernels alone are as fast as screening.
constexpr size_t kScreenMinDim = 12;

// What screening needs beside the direct blocks: -2c in the same layout, |c|^2 per lane, and the
// largest squared centre norm for the error bound.
struct ScreenCentres {
  std::vector<float> blocks;
  std::vector<float> norms;
  double max_norm = 0.0;

  ScreenCentres(const std::vector<float>& direct, size_t n_blocks, size_t dim)
      : blocks(direct.size()), norms(n_blocks * kCentreBlock) {
    for (size_t i = 0; i < direct.size(); ++i) blocks[i] = -2.0f * direct[i];  // exact
    for (size_t b = 0; b < n_blocks; ++b) {
      const float* block = direct.data() + b * dim * kCentreBlock;
      for (size_t lane = 0; lane < kCentreBlock; ++lane) {
        float sum = 0.0f;
        double exact = 0.0;
        for (size_t d = 0; d < dim; ++d) {
          const float c = block[d * kCentreBlock + lane];
          sum += c * c;
          exact += double(c) * double(c);
        }
        norms[b * kCentreBlock + lane] = sum;
        max_norm = std::max(max_norm, exact);
      }
    }
  }
};

// Whether the best screening estimate's centre, at direct distance `direct`, is certainly the
// direct form's unique nearest centre: every other centre's estimate is at least `second`, and
// an estimate is within (dim + 2) u (|x| + |c|)^2 of the exact distance, a direct distance within
// (dim + 2) u of it relatively (u = 2^-24, fma chains of dim terms, a rounded difference). Both
// bounds are doubled for safety. NaN and infinite values never pass.
bool screened_unique(float second, float direct, float row_norm, double max_norm, size_t dim) {
  const double u = std::ldexp(1.0, -24);
  const double slack = 2.0 * double(dim + 4) * u;
  const double reach = std::sqrt(double(row_norm) * (1.0 + slack)) + std::sqrt(max_norm);
  const double estimate_error = slack * reach * reach + 1e-30;
  const double lower = (double(second) - estimate_error) * (1.0 - slack);
  return std::isfinite(lower) && std::isfinite(direct) && lower > double(direct);
}

// Nearest centre of every row of data (n x dim) among the k centres (k x dim), into out[0, n).
// The result is always that of the direct form, sum of (x[d] - c[d])^2. Where the level has it,
// the expanded form |x|^2 + |c|^2 - 2 x.c screens first: it costs one fma per component instead
// of two operations, but its cancellation error grows with the norms, so it only proposes a
// centre, which is taken when its error bound proves the direct form would choose the same; the
// direct form decides every other row.
template <class T>
void assign_rows(const detail::KMeansKernelTable& kernel, const T* data, size_t n, size_t dim,
                 const T* centres, size_t k, NearestCentre* out) {
  check_invariant(k > 0, "assign_nearest: no centres");
  check_invariant(k <= std::numeric_limits<uint32_t>::max(),
                  "assign_nearest: more centres than 32-bit indices can name");
  const std::vector<float> blocks = blocked_centres(centres, k, dim);
  const size_t n_blocks = (k + kCentreBlock - 1) / kCentreBlock;
  const size_t row_bytes = std::max<size_t>(dim * sizeof(float), 1);
  const bool screen = kernel.screen_centres != nullptr && dim >= kScreenMinDim;
  const std::optional<ScreenCentres> screening =
      screen ? std::optional<ScreenCentres>(std::in_place, blocks, n_blocks, dim) : std::nullopt;
  const size_t tile_rows = screen ? kernel.screen_tile_rows : kernel.tile_rows;
  const size_t group_tiles =
      std::clamp<size_t>(kRowGroupBytes / (row_bytes * tile_rows), 1, 1024 / tile_rows);
  const size_t group_rows = group_tiles * tile_rows;
  const size_t chunk_blocks = std::max<size_t>(kCentreChunkBytes / (row_bytes * kCentreBlock), 1);
  const size_t n_groups = (n + group_rows - 1) / group_rows;

  // Direct search of `rows` rows of x over all centres, into best and best_index.
  const auto direct_search = [&](const float* x, size_t rows, std::vector<float>& best,
                                 std::vector<uint32_t>& best_index) {
    std::fill(best.begin(), best.begin() + rows, std::numeric_limits<float>::infinity());
    std::fill(best_index.begin(), best_index.begin() + rows, 0u);
    for (size_t b = 0; b < n_blocks; b += chunk_blocks) {
      const size_t blocks_here = std::min(chunk_blocks, n_blocks - b);
      const float* chunk = blocks.data() + b * dim * kCentreBlock;
      const uint32_t first_centre = uint32_t(b * kCentreBlock);
      if (!kernel.nearest_centres(x, rows, dim, chunk, blocks_here, first_centre, best.data(),
                                  best_index.data())) {
        throw InternalFault(
            "assign_nearest: NaN distance (the data or the centres hold NaN or infinite "
            "values)");
      }
    }
  };

  parallel_for_ranges(
      n_groups,
      [&](size_t group_begin, size_t group_end) {
        std::vector<float> widened(std::is_same_v<T, f16> ? group_rows * dim : 0);
        std::vector<float> best(group_rows);
        std::vector<uint32_t> best_index(group_rows);
        std::vector<float> second(screen ? group_rows : 0);
        std::vector<float> row_norms(screen ? group_rows : 0);
        std::vector<float> direct(screen ? group_rows : 0);
        std::vector<float> scratch(screen ? kernel.screen_tile_rows * dim : 0);
        std::vector<float> undecided_rows(screen ? group_rows * dim : 0);
        std::vector<size_t> undecided;
        for (size_t g = group_begin; g < group_end; ++g) {
          const size_t first = g * group_rows;
          const size_t rows = std::min(group_rows, n - first);
          const float* x;
          if constexpr (std::is_same_v<T, f16>) {
            widen(data + first * dim, widened.data(), rows * dim);
            x = widened.data();
          } else {
            x = data + first * dim;
          }
          if (!screen) {
            direct_search(x, rows, best, best_index);
            for (size_t r = 0; r < rows; ++r) out[first + r] = {best[r], best_index[r]};
            continue;
          }
          kernel.screen_norms(x, rows, dim, row_norms.data());
          std::fill(best.begin(), best.end(), std::numeric_limits<float>::infinity());
          std::fill(second.begin(), second.end(), std::numeric_limits<float>::infinity());
          std::fill(best_index.begin(), best_index.end(), 0u);
          bool finite = true;
          for (size_t b = 0; b < n_blocks && finite; b += chunk_blocks) {
            const size_t blocks_here = std::min(chunk_blocks, n_blocks - b);
            finite = kernel.screen_centres(
                x, row_norms.data(), rows, dim, screening->blocks.data() + b * dim * kCentreBlock,
                screening->norms.data() + b * kCentreBlock, blocks_here, uint32_t(b * kCentreBlock),
                best.data(), best_index.data(), second.data(), scratch.data());
          }
          if (finite) {
            kernel.direct_distances(x, rows, dim, blocks.data(), best_index.data(), direct.data());
          }
          undecided.clear();
          for (size_t r = 0; r < rows; ++r) {
            if (finite &&
                screened_unique(second[r], direct[r], row_norms[r], screening->max_norm, dim)) {
              out[first + r] = {direct[r], best_index[r]};
              continue;
            }
            std::copy(x + r * dim, x + (r + 1) * dim,
                      undecided_rows.begin() + undecided.size() * dim);
            undecided.push_back(r);
          }
          if (undecided.empty()) continue;
          direct_search(undecided_rows.data(), undecided.size(), best, best_index);
          for (size_t i = 0; i < undecided.size(); ++i) {
            out[first + undecided[i]] = {best[i], best_index[i]};
          }
        }
      },
      1);
}

template <class T>
std::vector<NearestCentre> assign_nearest_impl(const DenseDatasetGeneric<T>& data,
                                               const DenseDatasetGeneric<T>& centres,
                                               const detail::KMeansKernelTable& kernel) {
  if (centres.dim() != data.dim()) {
    throw InternalFault(format("assign_nearest: the centres have dimension {}, the data {}",
                               centres.dim(), data.dim()));
  }
  std::vector<NearestCentre> out(data.n_vecs());
  assign_rows(kernel, data.data().data(), data.n_vecs(), data.dim(), centres.data().data(),
              centres.n_vecs(), out.data());
  return out;
}

void add_rows(const f16* data, size_t dim, const size_t* rows, size_t n_rows, float* acc) {
  detail::kmeans_kernels().add_rows_f16(data, dim, rows, n_rows, acc);
}
void add_rows(const float* data, size_t dim, const size_t* rows, size_t n_rows, float* acc) {
  detail::kmeans_kernels().add_rows_f32(data, dim, rows, n_rows, acc);
}

// Buffers of one call, reused by every iteration of every run.
struct UpdateScratch {
  std::vector<size_t> members;  // row indices grouped by cluster, in row order within a cluster
  std::vector<size_t> starts;   // k + 1 offsets into members
};

// The update adds the rows in one pass in row order when rows are at most a cache line and the
// sums of all clusters fit the first-level cache (product-quantizer subspaces).
constexpr size_t kRowOrderRowBytes = 64;
constexpr size_t kRowOrderSumBytes = 32 * 1024;

inline float widen_one(f16 x) {
  return f16_to_f32(x);
}
inline float widen_one(float x) {
  return x;
}

// sums (k x dim) = the mean of each cluster's rows, h = the member counts. Each cluster adds its
// rows in row order, so the means have the bits of one pass over the rows per cluster.
template <class T>
void update_centres(const T* data, size_t dim, const std::vector<NearestCentre>& assignment,
                    size_t k, UpdateScratch& scratch, std::vector<float>& sums,
                    std::vector<float>& h) {
  const size_t n = assignment.size();
  if (dim * sizeof(T) <= kRowOrderRowBytes && k * dim * sizeof(float) <= kRowOrderSumBytes) {
    // Gathering the members of each cluster would cost a cache miss per row for a few bytes of
    // it, more of them as the rows outgrow the caches (a product-quantizer subspace of millions
    // of tokens); one streaming pass does the same additions in the same order.
    std::vector<size_t>& counts = scratch.starts;
    counts.assign(k, 0);
    std::fill(sums.begin(), sums.begin() + ptrdiff_t(k * dim), 0.0f);
    for (size_t i = 0; i < n; ++i) {
      const size_t c = assignment[i].second;
      float* acc = sums.data() + c * dim;
      const T* row = data + i * dim;
      for (size_t d = 0; d < dim; ++d) acc[d] += widen_one(row[d]);
      ++counts[c];
    }
    for (size_t c = 0; c < k; ++c) {
      h[c] = float(counts[c]);
      if (counts[c] == 0) continue;
      const float members = float(counts[c]);
      for (size_t d = 0; d < dim; ++d) sums[c * dim + d] /= members;
    }
    return;
  }
  std::vector<size_t>& starts = scratch.starts;
  starts.assign(k + 1, 0);
  for (const NearestCentre& a : assignment) ++starts[a.second + 1];
  for (size_t c = 0; c < k; ++c) starts[c + 1] += starts[c];
  scratch.members.resize(n);
  {
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    for (size_t i = 0; i < n; ++i) scratch.members[next[assignment[i].second]++] = i;
  }
  parallel_for(k, [&](size_t c) {
    float* acc = sums.data() + c * dim;
    std::fill(acc, acc + dim, 0.0f);
    const size_t count = starts[c + 1] - starts[c];
    h[c] = float(count);
    if (count == 0) return;
    add_rows(data, dim, scratch.members.data() + starts[c], count, acc);
    const float members = float(count);
    for (size_t d = 0; d < dim; ++d) acc[d] /= members;
  });
}

void store_centres(const std::vector<float>& sums, std::vector<f16>& centres) {
  kernels().narrow_f32(sums.data(), centres.data(), sums.size());
}
void store_centres(const std::vector<float>& sums, std::vector<float>& centres) {
  centres = sums;
}

Rng make_rng(const std::optional<uint64_t>& seed, uint64_t offset) {
  return seed ? Rng(*seed + offset) : Rng::from_entropy();
}

template <class T>
DenseDatasetGeneric<T> train_kmeans_impl(const DenseDatasetGeneric<T>& data, uint64_t k,
                                         const KMeansConfig& config) {
  const uint64_t n = data.n_vecs();
  const size_t dim = data.dim();
  if (n == k) {
    if (config.verbose) {
      write_stdout("WARNING: number of training data is equal to the number of clusters.\n");
    }
    return DenseDatasetGeneric<T>(data.data(), n, DenseScalarEncoder{dim});
  }
  if (config.verbose) {
    write_stdout(
        format("Clustering {} points in {}D to {} clusters, redo {} times, {} iterations\n", n, dim,
               k, config.n_redo, config.n_iter));
  }
  Rng split_rng = make_rng(config.seed, 0);

  float best_objective = 3.4028235e38f;
  Buffer<T> best_centres;
  uint64_t best_rows = 0;

  std::vector<T> centres;
  std::vector<float> sums, h;
  std::vector<NearestCentre> assignment;
  UpdateScratch scratch;

  for (uint64_t run = 0; run < config.n_redo; ++run) {
    Rng init_rng = make_rng(config.seed, 1);
    if (k > n) throw InternalFault("`amount` of samples must be less than or equal to `length`");
    const std::vector<uint64_t> sample = init_rng.sample_without_replacement(n, k);
    centres.resize(k * dim);
    for (size_t j = 0; j < k; ++j) {
      const std::span<const T> row = data.get(sample[j]);
      std::copy(row.begin(), row.end(), centres.begin() + j * dim);
    }
    sums.resize(k * dim);
    h.resize(k);
    assignment.resize(n);

    float imbalance_sum = 0.0f;
    uint64_t split_total = 0;
    for (uint64_t iter = 0; iter < config.n_iter; ++iter) {
      check_interrupt();
      const Clock::time_point search_start = Clock::now();
      assign_rows(detail::kmeans_kernels(), data.data().data(), n, dim, centres.data(), k,
                  assignment.data());
      const Duration search_time = Duration::since(search_start);
      const Clock::time_point split_start = Clock::now();

      float objective = -0.0f;
      for (const NearestCentre& a : assignment) objective += a.first;

      update_centres(data.data().data(), dim, assignment, k, scratch, sums, h);
      const uint64_t splits = split_empty_clusters(sums, h, n, split_rng);
      store_centres(sums, centres);
      const float imbalance = cluster_imbalance(h);
      const Duration split_time = Duration::since(split_start);

      imbalance_sum += imbalance;
      split_total += splits;
      if (best_objective > objective) {
        if (config.verbose) {
          write_stdout(format("New best objective: {} (keep new clusters)\n", objective));
        }
        best_objective = objective;
        best_centres.assign(centres.begin(), centres.end());
        best_rows = k;
      }
      if (config.verbose) {
        write_stdout(format(
            "Iteration {}, imbalance: {}, splits: {}, search time: {:.2} split time: {:.2} \n",
            iter, imbalance, splits, search_time, split_time));
      }
      if (config.on_iteration) config.on_iteration();
    }
    if (config.verbose) {
      write_stdout(format("Outer iteration {} -- average imbalance: {}, splits: {}\n", run,
                          imbalance_sum / float(config.n_iter + 1), split_total));
    }
  }
  return DenseDatasetGeneric<T>(std::move(best_centres), best_rows, DenseScalarEncoder{dim});
}

}  // namespace

DenseDatasetGeneric<f16> train_kmeans(const DenseDatasetGeneric<f16>& data, uint64_t k,
                                      const KMeansConfig& config) {
  return train_kmeans_impl(data, k, config);
}

DenseDatasetGeneric<float> train_kmeans(const DenseDatasetGeneric<float>& data, uint64_t k,
                                        const KMeansConfig& config) {
  return train_kmeans_impl(data, k, config);
}

std::vector<NearestCentre> assign_nearest(const DenseDatasetGeneric<f16>& data,
                                          const DenseDatasetGeneric<f16>& centres) {
  return assign_nearest_impl(data, centres, detail::kmeans_kernels());
}

std::vector<NearestCentre> assign_nearest(const DenseDatasetGeneric<float>& data,
                                          const DenseDatasetGeneric<float>& centres) {
  return assign_nearest_impl(data, centres, detail::kmeans_kernels());
}

namespace detail {
std::vector<NearestCentre> assign_nearest_with(const KMeansKernelTable& kernels,
                                               const DenseDatasetGeneric<float>& data,
                                               const DenseDatasetGeneric<float>& centres) {
  return assign_nearest_impl(data, centres, kernels);
}
}  // namespace detail

uint64_t split_empty_clusters(std::span<float> centres, std::span<float> h, uint64_t n, Rng& rng) {
  const size_t k = h.size();
  if (k == 0) return 0;
  check_invariant(centres.size() % k == 0, "split_empty_clusters: centres are not k x dim");
  const size_t dim = centres.size() / k;
  uint64_t splits = 0;
  for (size_t ci = 0; ci < k; ++ci) {
    if (h[ci] != 0.0f) continue;
    // The candidate loop below ends only if some cluster can give members away; with n > k and
    // sizes that sum to n one always can, so this guards against callers breaking that.
    check_invariant(n > k && std::any_of(h.begin(), h.end(), [](float s) { return s > 1.0f; }),
                    "split_empty_clusters: no cluster can be split");
    const float spare = float(n - k);
    size_t cj = 0;
    while (true) {
      const float r = rng.uniform_f32();
      if ((h[cj] - 1.0f) / spare > r) break;
      cj = (cj + 1) % k;
    }
    float* empty = centres.data() + ci * dim;
    float* donor = centres.data() + cj * dim;
    std::copy(donor, donor + dim, empty);
    constexpr float up = 1.0f + 1.0f / 1024.0f;
    constexpr float down = 1.0f - 1.0f / 1024.0f;
    for (size_t d = 0; d < dim; ++d) {
      if (d % 2 == 0) {
        empty[d] *= up;
        donor[d] *= down;
      } else {
        empty[d] *= down;
        donor[d] *= up;
      }
    }
    h[ci] = 0.5f * h[cj];
    h[cj] = 0.5f * h[cj];
    ++splits;
  }
  return splits;
}

float cluster_imbalance(std::span<const float> h) {
  float s1 = 0.0f, s2 = 0.0f;
  for (float x : h) {
    s1 += x;
    s2 += x * x;
  }
  return float(h.size()) * s2 / (s1 * s1);
}

}  // namespace orvanel
