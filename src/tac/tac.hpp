// Token-Aware Clustering: one k-means per token type, each type getting its share of a global
// centroid budget, concatenated into one centroid table (types in ascending token id) with one
// global assignment per vector. Falls back to one global k-means when the budget cannot give
// every type its minimum share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/progress.hpp"
#include "tac/tac_result.hpp"
#include "vectors/dense_dataset.hpp"
#include "vectors/f16.hpp"

namespace orvanel {

struct TacConfig {
  std::optional<uint64_t> max_sample_size;  // absent: automatic per-type training-set size; > 0
  std::optional<uint64_t> micro_threshold;  // absent: 128
  std::optional<uint64_t> small_threshold;  // absent: 256
  uint64_t n_iter = 10;                     // k-means iterations per token type; must be > 0
  bool verbose = false;
  bool progress = false;  // a progress bar of the per-type k-means while stdout is a terminal
};

inline constexpr uint64_t TAC_DEFAULT_MICRO_THRESHOLD = 128;
inline constexpr uint64_t TAC_DEFAULT_SMALL_THRESHOLD = 256;
// Seed of every per-type k-means.
inline constexpr uint64_t TAC_KMEANS_SEED = 524;

// data: n x dim f16 values, row-major; token_ids: n ids. A budget above n is capped to n with a
// warning on standard error. n_iter = 0 and max_sample_size = 0 are Errors (value): k-means
// would have no centres to assign to, or no rows to train on, and so is a NaN or infinite value
// (named by its row and column, before any work). dim = 0 and a token-id count other than n are
// InternalFaults (callers check both).
TacResult train_tac(std::span<const f16> data, uint64_t dim, std::span<const uint64_t> token_ids,
                    uint64_t budget, const TacConfig& config);

struct TokenKMeansResult {
  DenseDatasetGeneric<f16> centres;
  std::vector<uint32_t> assignments;  // one per position of the group, in group order
};

// Clusters the rows `positions` of `data` into k centres (k is lowered to the training-set size
// when the sample is smaller) and assigns every row of the group to its nearest centre.
// `progress`, when given, advances by the training-set size after every k-means iteration.
TokenKMeansResult train_token_kmeans(std::span<const f16> data, std::span<const uint64_t> positions,
                                     uint64_t dim, uint64_t k, uint64_t n_iter,
                                     std::optional<uint64_t> max_sample_size,
                                     ProgressBar* progress = nullptr);

}  // namespace orvanel
