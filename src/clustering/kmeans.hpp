// K-means (Lloyd's algorithm) over the rows of a dense f16 or f32 matrix, as used for the coarse
// centroids of every token type (f16) and for the product-quantizer codebooks (f32).
//
// Beyond plain Lloyd iterations it does several independent runs, draws the initial centres as a
// sample of distinct rows, re-seeds empty clusters by splitting a populated one, and keeps the
// centres produced right after the iteration (of any run) whose assignment reached the lowest
// objective. There is no convergence test: every run does exactly n_iter iterations.
//
// Determinism: given a seed, the result depends only on the data and the configuration, never on
// the number of worker threads: every parallel step writes per-row or per-cluster slots and
// every sum runs in a fixed order (the objective and each cluster's sum in row order).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/random.hpp"
#include "vectors/dense_dataset.hpp"
#include "vectors/f16.hpp"

namespace orvanel {

struct KMeansConfig {
  // Seeds both generators: the split generator with `seed`, each run's init generator with
  // seed + 1 (wrapping). Without a seed both come from the operating system's entropy.
  std::optional<uint64_t> seed;
  uint64_t n_iter = 10;  // iterations per run
  uint64_t n_redo = 1;   // independent runs
  bool verbose = false;  // progress lines on standard output (file descriptor 1)
  // Called after every iteration (for a progress display); may be empty.
  std::function<void()> on_iteration = nullptr;
};

// Clusters the n rows of `data` into k clusters and returns the centres as k rows of the data's
// element type and dimension. Special results: n = k returns a copy of the rows (no generator is
// created); n_iter = 0 or n_redo = 0 returns 0 rows, and so does a run whose every objective
// overflows to infinity.
// Faults (InternalFault): k > n ("`amount` of samples must be less than or equal to `length`"),
// a NaN distance, a failing entropy source ("from_entropy failed: {}").
DenseDatasetGeneric<f16> train_kmeans(const DenseDatasetGeneric<f16>& data, uint64_t k,
                                      const KMeansConfig& config);
DenseDatasetGeneric<float> train_kmeans(const DenseDatasetGeneric<float>& data, uint64_t k,
                                        const KMeansConfig& config);

// One nearest-centre pair per row, in row order: (squared Euclidean distance in f32, index of the
// nearest centre). Among equal distances the lowest index wins; identical centres tie exactly,
// and a row equal to a centre is at distance 0 from it. The distance sums (x[d] - c[d])^2 over d
// in order with fused multiply-adds, so the bits do not depend on the instruction set or the
// thread count. Faults: no centres, centres of another dimension, more than 2^32 - 1 centres, a
// NaN distance (from NaN or infinite values).
using NearestCentre = std::pair<float, uint32_t>;
std::vector<NearestCentre> assign_nearest(const DenseDatasetGeneric<f16>& data,
                                          const DenseDatasetGeneric<f16>& centres);
std::vector<NearestCentre> assign_nearest(const DenseDatasetGeneric<float>& data,
                                          const DenseDatasetGeneric<float>& centres);

namespace detail {
struct KMeansKernelTable;
// assign_nearest through the kernels of one instruction-set level (for tests).
std::vector<NearestCentre> assign_nearest_with(const KMeansKernelTable& kernels,
                                               const DenseDatasetGeneric<float>& data,
                                               const DenseDatasetGeneric<float>& centres);
}  // namespace detail

// Re-seeds every empty cluster (h[c] == 0, scanned in index order) by splitting a populated one:
// candidates are tried from cluster 0 on, cyclically, each against one uniform draw r of `rng`,
// and cluster j is taken when (h[j] - 1) / (n - k) > r. The empty centre becomes a copy of centre
// j, the pair is pushed apart by the factors 1 +- 1/1024 (alternating by component), and both
// get half of h[j]. centres: k x dim f32, row-major, with k = h.size(); n = the number of rows
// clustered, which must exceed k when a cluster is empty. Returns the number of splits.
uint64_t split_empty_clusters(std::span<float> centres, std::span<float> h, uint64_t n, Rng& rng);

// k * sum(h^2) / sum(h)^2 in f32, sums in index order: 1 for equal clusters, larger when unequal.
float cluster_imbalance(std::span<const float> h);

}  // namespace orvanel
