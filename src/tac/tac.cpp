/*
 * Trains Token-Aware Clustering. It validates the input, groups rows by token id, and compares the
 * budget with the minimum TAC budget; below it, one global k-means over all rows replaces the
 * per-type path. Otherwise allocate_damped_spread splits the budget, and one k-means per type runs
 * in parallel through train_token_kmeans. That function gathers the group's rows, trains on a
 * sample drawn with a fixed seed when needed, and assigns every row of the group. The per-type
 * centre tables are finally concatenated in group order, and each local assignment is shifted by
 * the running offset to give a global centroid id.
 */
#include "tac/tac.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "clustering/kmeans.hpp"
#include "support/errors.hpp"
#include "support/output.hpp"
#include "support/parallel.hpp"
#include "support/random.hpp"
#include "support/text.hpp"
#include "tac/allocation.hpp"
#include "tac/token_groups.hpp"
#include "vectors/finite.hpp"

namespace orvanel {

namespace {

// Seed of the per-type training sample: the same for every group and every call, so that a
// build is reproducible.
constexpr uint64_t TAC_SAMPLE_SEED = 0x7ac5a3b1e5d9c0f1ull;

// An explicit maximum just caps the size. Otherwise types above 1,000,000 rows train on max(1e6, c
// / (2 n_iter), 78k), capped at c and at 10,000,000. For example, c = 50,000,000 with n_iter = 1
// gives 25,000,000, capped to 10,000,000.
uint64_t training_set_size(uint64_t c, uint64_t k, uint64_t n_iter,
                           std::optional<uint64_t> max_sample_size) {
  if (max_sample_size) return std::min(c, *max_sample_size);
  if (c >= 1000001) {
    // The zero guard avoids dividing by zero.
    const uint64_t d = n_iter == 0 ? 1 : 2 * n_iter;
    const uint64_t wanted = std::max<uint64_t>(1000000, std::max(c / d, 78 * k));
    return std::min<uint64_t>(10000000, std::min(c, wanted));
  }
  return c;
}

Buffer<f16> gather_rows(std::span<const f16> data, uint64_t dim, std::span<const uint64_t> rows) {
  // Every element is overwritten by the memcpy below, so the buffer's uninitialised contents never
  // escape.
  Buffer<f16> out(rows.size() * dim);
  for (size_t i = 0; i < rows.size(); ++i)
    std::memcpy(out.data() + i * dim, data.data() + rows[i] * dim, dim * sizeof(f16));
  return out;
}

}  // namespace

TokenKMeansResult train_token_kmeans(std::span<const f16> data, std::span<const uint64_t> positions,
                                     uint64_t dim, uint64_t k, uint64_t n_iter,
                                     std::optional<uint64_t> max_sample_size,
                                     ProgressBar* progress) {
  const uint64_t c = positions.size();
  // An empty group or a zero share yields an empty centre table with the right dim and no
  // assignments.
  if (c == 0 || k == 0) return {DenseDatasetGeneric<f16>({}, 0, DenseScalarEncoder(dim)), {}};

  const uint64_t s = training_set_size(c, k, n_iter, max_sample_size);
  // The whole group is gathered because every row is assigned afterwards, even when training uses
  // only a sample.
  DenseDatasetGeneric<f16> group(gather_rows(data, dim, positions), c, DenseScalarEncoder(dim));

  KMeansConfig config;
  config.seed = TAC_KMEANS_SEED;
  config.n_iter = n_iter;
  config.n_redo = 1;
  config.verbose = false;
  if (progress != nullptr) {
    // The per-iteration step min(s, c) matches the work total that train_tac computes for the bar.
    config.on_iteration = [progress, rows = std::min(s, c)] { progress->advance(rows); };
  }
  // k-means needs at least k rows; a sample smaller than the type's share bounds the share.
  const uint64_t k_used = std::min(k, s);
  DenseDatasetGeneric<f16> centres = [&] {
    if (s >= c) return train_kmeans(group, k_used, config);
    Rng rng(TAC_SAMPLE_SEED);
    // The sample holds indices into the group (0 .. c-1), not corpus rows, hence the gather from
    // group.data().
    const std::vector<uint64_t> sample = rng.sample_without_replacement(c, s);
    DenseDatasetGeneric<f16> training(gather_rows(group.data(), dim, sample), s,
                                      DenseScalarEncoder(dim));
    return train_kmeans(training, k_used, config);
  }();

  std::vector<uint32_t> assignments;
  // Assignment needs at least one centre; the .second of each pair is the centre index.
  if (centres.n_vecs() > 0) {
    const auto nearest = assign_nearest(group, centres);
    assignments.resize(nearest.size());
    for (size_t i = 0; i < nearest.size(); ++i) assignments[i] = nearest[i].second;
  }
  return {std::move(centres), std::move(assignments)};
}

TacResult train_tac(std::span<const f16> data, uint64_t dim, std::span<const uint64_t> token_ids,
                    uint64_t budget, const TacConfig& config) {
  // All checks, including the finiteness scan, run before any grouping or training.
  check_invariant(dim > 0, "dim must be > 0");
  if (config.n_iter == 0) throw value_error("n_iter must be at least 1");
  // An empty training set leaves k-means nothing to draw its centres from.
  if (config.max_sample_size == uint64_t(0))
    throw value_error("max_sample_size must be at least 1");
  const uint64_t n = data.size() / dim;
  if (token_ids.size() != n)
    throw InternalFault(
        format("token_ids.len() ({}) must equal data.len() / dim ({})", token_ids.size(), n));
  require_finite(data, dim, "vectors", "every vector value must be finite");
  if (budget > n) {
    write_stderr(
        format("[TAC] Warning: total_centroids ({}) > n_vectors ({}); capping to "
               "n_vectors to avoid k-means crash.\n",
               budget, n));
    // Capping keeps the global fallback from requesting more centres than there are rows.
    budget = n;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::vector<TokenGroup> groups = group_by_token_id(token_ids);
  if (config.verbose)
    write_stdout(
        format("=== TAC: {} vectors \xC3\x97 dim={}, {} unique token types, budget={} "
               "centroids ===\n",
               n, dim, groups.size(), budget));

  const uint64_t micro = config.micro_threshold.value_or(TAC_DEFAULT_MICRO_THRESHOLD);
  const uint64_t small = config.small_threshold.value_or(TAC_DEFAULT_SMALL_THRESHOLD);
  TokenClassCounts classes;
  for (const TokenGroup& g : groups) {
    const uint64_t count = g.positions.size();
    classes.add(token_class(count, micro, small));
    // When small < micro, a type between the two is micro to the allocation but also counts as
    // active here: the warning's counts and this minimum have always been reckoned so.
    classes.active += small <= count && count < micro;
  }
  const uint64_t minimum = classes.minimum_budget();

  TacResult result;
  result.dim = dim;
  // For example, 10 micro, 5 small and 3 active types need 10 + 10 + 12 = 32. A budget of 30 then
  // trains one global k-means with 30 centres.
  if (budget < minimum) {
    write_stderr(
        format("[TAC] Warning: total_centroids ({}) < minimum TAC budget ({} = {}\xC3\x97"
               "1 + {}\xC3\x97"
               "2 + {}\xC3\x97"
               "{}). TAC is designed for large-scale datasets; falling back to global "
               "k-means.\n",
               budget, minimum, classes.micro, classes.small, classes.active, ALLOC_FLOOR));
    // Every row forms a single group, so the global assignments are already global ids.
    std::vector<uint64_t> all(n);
    for (uint64_t i = 0; i < n; ++i) all[i] = i;
    TokenKMeansResult global =
        train_token_kmeans(data, all, dim, budget, config.n_iter, config.max_sample_size);
    result.n_centroids = global.centres.n_vecs();
    result.centroids.assign(global.centres.data().begin(), global.centres.data().end());
    result.assignments = std::move(global.assignments);
    return result;
  }

  const AllocationMap allocation =
      allocate_damped_spread(groups, data, dim, budget, micro, small, config.verbose);

  if (config.verbose) write_stdout("\n=== Training per-token k-means ===\n");
  std::vector<uint64_t> shares(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto it = allocation.find(groups[g].token_id);
    // shares follows the order of groups, which matches the per-type results and the centroid
    // table.
    check_invariant(it != allocation.end(), "token type missing from the centroid allocation");
    shares[g] = it->second;
  }
  // One task per token type; each k-means spreads over the pool too, so one dominant type
  // still keeps every core busy.
  std::vector<std::optional<TokenKMeansResult>> per_type(groups.size());
  std::optional<ProgressBar> progress;
  if (config.progress) {
    // Measured in rows clustered, every iteration of every type.
    uint64_t work = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
      const uint64_t c = groups[g].positions.size();
      // These groups return before iterating, so they contribute no work.
      if (c == 0 || shares[g] == 0) continue;
      work += config.n_iter *
              std::min(c, training_set_size(c, shares[g], config.n_iter, config.max_sample_size));
    }
    progress.emplace(work, "TAC k-means");
  }
  parallel_for(
      groups.size(),
      [&](size_t g) {
        per_type[g] = train_token_kmeans(data, groups[g].positions, dim, shares[g], config.n_iter,
                                         config.max_sample_size, progress ? &*progress : nullptr);
      },
      1);
  if (progress) progress->finish();

  if (config.verbose) write_stdout("\n=== Concatenating centroids and remapping assignments ===\n");
  // Groups are already in ascending token id, the order of the centroid table.
  uint64_t total_rows = 0;
  // parallel_for has returned, so every entry is engaged.
  for (const auto& r : per_type) total_rows += r->centres.n_vecs();
  // Global ids are offset + local index, so at most 2^32 centres keeps every id within uint32_t.
  check_invariant(total_rows <= uint64_t(UINT32_MAX) + 1, "too many centroids for 32-bit ids");
  result.centroids.reserve(total_rows * dim);
  // The groups cover every row 0 .. n-1 exactly once, so each zero is overwritten.
  result.assignments.assign(n, 0);
  uint64_t offset = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    const TokenKMeansResult& r = *per_type[g];
    const auto& rows = r.centres.data();
    result.centroids.insert(result.centroids.end(), rows.begin(), rows.end());
    const auto& positions = groups[g].positions;
    check_invariant(r.assignments.size() == positions.size(), "token type left without centroids");
    for (size_t j = 0; j < positions.size(); ++j)
      result.assignments[positions[j]] = uint32_t(offset + r.assignments[j]);
    offset += r.centres.n_vecs();
  }
  result.n_centroids = offset;
  if (config.verbose)
    write_stdout(format("\xE2\x9C\x93 TAC complete in {:.2} \xE2\x80\x94 {} centroids produced\n",
                        Duration::since(start), result.n_centroids));
  return result;
}

}  // namespace orvanel
