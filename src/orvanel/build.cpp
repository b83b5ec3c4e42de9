/*
 * Turns a corpus of f16 token vectors into an Orvanel index. build_index may centre the values in
 * place using a mean whose sum does not depend on the thread count, then runs Token-Aware
 * Clustering. build_index_from_tac instead accepts precomputed centroids and assignments after
 * checking they are finite. Both end in build_from_coarse, which validates the clustering and
 * trains the product quantizer on a sample stratified by token id and weighted by residual spread.
 * It then encodes the documents, builds an HNSW over the centroids, and fills the inverted lists.
 * The sample uses largest-remainder quotas and one fixed-seed shuffle, so the same inputs always
 * give the same sample.
 */
#include "orvanel/build.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "quantization/pq.hpp"
#include "support/errors.hpp"
#include "support/interrupt.hpp"
#include "support/ordering.hpp"
#include "support/output.hpp"
#include "support/parallel.hpp"
#include "support/progress.hpp"
#include "support/random.hpp"
#include "support/text.hpp"
#include "tac/tac.hpp"
#include "vectors/finite.hpp"
#include "vectors/kernels.hpp"

namespace orvanel {

namespace {

// What non-finite inputs are refused with.
constexpr std::string_view kFiniteVectors = "every vector value must be finite";
constexpr std::string_view kFiniteCentroids =
    "every centroid value must be finite, and within float16's range of +-65504";

// Seed of the shuffle that draws each stratum's share of the PQ training sample.
constexpr uint64_t kSampleShuffleSeed = 42;
// Rows per partial sum of the dataset mean. Fixed, so that the sum of partials (taken in block
// order) and hence the mean do not depend on the number of threads.
constexpr size_t kMeanBlockRows = 4096;

// Offsets count f16 elements, so each document's token count is its element span divided by dim:
// offsets 0, 384, 1152 with dim 128 give lengths 3 and 6.
std::vector<uint64_t> document_lengths(const RawCorpus& corpus) {
  const uint64_t dim = corpus.encoder().output_dim();
  check_invariant(dim != 0, "document_lengths: a corpus of dimension 0 has no token rows");
  const std::vector<uint64_t>& offsets = corpus.offsets();
  std::vector<uint64_t> doclens(offsets.size() - 1);
  for (size_t d = 0; d < doclens.size(); ++d) {
    check_invariant(offsets[d] <= offsets[d + 1], "document offsets must be non-decreasing");
    doclens[d] = (offsets[d + 1] - offsets[d]) / dim;
  }
  return doclens;
}

// Per-dimension mean of the token rows, summed in f64.
std::vector<float> dataset_mean(std::span<const f16> values, uint64_t dim) {
  const size_t n_rows = values.size() / dim;
  // Ceiling division: 10000 rows make 3 blocks of 4096, 4096 and 1808 rows.
  const size_t n_blocks = (n_rows + kMeanBlockRows - 1) / kMeanBlockRows;
  std::vector<double> partial(n_blocks * dim, 0.0);
  // Each block writes only its own dim-wide slice of partial, so the workers share no accumulator.
  parallel_for(n_blocks, [&](size_t b) {
    double* sums = partial.data() + b * dim;
    std::vector<float> row(dim);
    const size_t end = std::min(n_rows, (b + 1) * kMeanBlockRows);
    for (size_t r = b * kMeanBlockRows; r < end; ++r) {
      kernels().widen_f16(values.data() + r * dim, row.data(), dim);
      for (size_t j = 0; j < dim; ++j) sums[j] += double(row[j]);
    }
  });
  std::vector<float> mean(dim);
  for (size_t j = 0; j < dim; ++j) {
    double sum = 0.0;
    // Partials are added in block order whatever thread computed them, so the double total, and
    // hence the mean, is bit-identical for any thread count.
    for (size_t b = 0; b < n_blocks; ++b) sum += partial[b * dim + j];
    mean[j] = float(sum / double(n_rows));
  }
  return mean;
}

// The spread-based weight of one token type: sqrt(n) times the mean squared deviation of its
// residuals (unit-length ones with `normalize`), accumulated with Welford's update in f64.
double stratum_weight(std::span<const f16> values, uint64_t dim, std::span<const f16> centroids,
                      std::span<const uint64_t> assignments, std::span<const uint64_t> positions,
                      bool normalize) {
  // The centroid of each token is widened from the f16 table by its assignment; the residual is
  // taken against it.
  std::vector<float> c(dim), r(dim);
  std::vector<double> mean(dim, 0.0), m2(dim, 0.0);
  uint64_t k = 0;
  for (uint64_t p : positions) {
    kernels().widen_f16(centroids.data() + assignments[p] * dim, c.data(), dim);
    token_residual(values.data() + p * dim, c.data(), dim, normalize, r.data());
    ++k;
    for (size_t j = 0; j < dim; ++j) {
      const double value = double(r[j]);
      const double old_mean = mean[j];
      // Welford's update: mean tracks the running mean per dimension and m2 the running sum of
      // squared deviations, avoiding the cancellation of summing squares directly.
      mean[j] += (value - old_mean) / double(k);
      m2[j] += (value - old_mean) * (value - mean[j]);
    }
  }
  const double n = double(positions.size());
  // m2 over n is the population variance per dimension; summing over dimensions gives the mean
  // squared distance of the residuals from their own mean. Callers pass only groups of at least
  // two positions, so n is never 0.
  const double spread = std::accumulate(m2.begin(), m2.end(), 0.0) / n;
  // Scaling by sqrt(n) favours larger groups sublinearly: 16 tokens with spread 0.5 weigh 2, while
  // 64 tokens with the same spread weigh 4, not 8.
  return std::sqrt(n) * spread;
}

// floor() to u64, saturating; negative and NaN give 0.
uint64_t saturating_floor(double q) {
  // Written as a negated comparison so that NaN, which compares false with everything, also
  // returns 0.
  if (!(q > 0.0)) return 0;
  // This literal rounds to 2^64 as a double, so every value at or above it saturates and every
  // value below it has a floor that fits in u64.
  if (q >= 18446744073709551615.0) return UINT64_MAX;
  return uint64_t(std::floor(q));
}

}  // namespace

void centre_in_place(std::span<f16> values, uint64_t dim, std::span<const float> mean) {
  const size_t n_rows = values.size() / dim;
  parallel_for_ranges(n_rows, [&](size_t begin, size_t end) {
    std::vector<float> row(dim);
    for (size_t r = begin; r < end; ++r) {
      f16* x = values.data() + r * dim;
      kernels().widen_f16(x, row.data(), dim);
      for (size_t j = 0; j < dim; ++j) row[j] -= mean[j];
      kernels().narrow_f32(row.data(), x, dim);
    }
  });
}

namespace build_detail {

std::vector<uint64_t> sample_quotas(std::span<const double> weights,
                                    std::span<const uint64_t> group_sizes, uint64_t sample_size,
                                    uint64_t n_tokens) {
  const size_t n_groups = weights.size();
  const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
  std::vector<double> ideal(n_groups);
  std::vector<uint64_t> quota(n_groups);
  for (size_t g = 0; g < n_groups; ++g) {
    // A total that is not positive, including a NaN total, falls back to sharing the sample by
    // group size over all tokens. Example: weights 1 and 3 with sample_size 10 give ideals 2.5 and
    // 7.5.
    ideal[g] = total > 0.0 ? double(sample_size) * weights[g] / total
                           : double(sample_size) * double(group_sizes[g]) / double(n_tokens);
    quota[g] = saturating_floor(ideal[g]);
  }
  uint64_t allocated = 0;
  // Saturating sum, so quotas near UINT64_MAX cannot wrap around to a small total.
  for (uint64_t a : quota) allocated = a > UINT64_MAX - allocated ? UINT64_MAX : allocated + a;
  // Floors cannot sum past sample_size except through saturation; in that case the quotas are
  // returned untouched.
  if (allocated >= sample_size) return quota;

  // Largest fractional part first; equal parts keep group order, so the walk is reproducible.
  // A NaN part (from a NaN weight) sorts last instead of breaking the ordering.
  std::vector<size_t> order(n_groups);
  std::iota(order.begin(), order.end(), size_t(0));
  std::vector<double> fraction(n_groups);
  for (size_t g = 0; g < n_groups; ++g) fraction[g] = ideal[g] - double(quota[g]);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return descending_nan_last(fraction[a], fraction[b]);
  });
  // Continuing the example, floors 2 and 7 leave one unit; both fractions are 0.5, so group order
  // gives it to the first, ending at 3 and 7.
  uint64_t remaining = sample_size - allocated;
  for (size_t g : order) {
    if (remaining == 0) break;
    // A group whose quota already equals its size takes nothing, yet the unit is still spent, so
    // the quotas can sum to less than sample_size.
    if (quota[g] < group_sizes[g]) ++quota[g];
    --remaining;
  }
  return quota;
}

std::vector<uint64_t> select_pq_sample(std::span<const f16> values, uint64_t dim,
                                       std::span<const uint64_t> token_ids,
                                       std::span<const f16> centroids,
                                       std::span<const uint64_t> assignments, uint64_t sample_size,
                                       bool normalize) {
  const uint64_t n_tokens = values.size() / dim;
  std::vector<uint64_t> sample;
  // When the sample would cover every token, all positions are returned in order and token_ids is
  // not consulted.
  if (sample_size >= n_tokens) {
    sample.resize(n_tokens);
    std::iota(sample.begin(), sample.end(), uint64_t(0));
    return sample;
  }
  check_invariant(
      token_ids.size() == n_tokens,
      format("token_ids length ({}) must equal n_tokens ({})", token_ids.size(), n_tokens));

  // Strata in ascending token id, positions ascending within each; singletons are never sampled.
  std::map<uint64_t, std::vector<uint64_t>> by_id;
  // std::map keeps token ids ascending, so the group order, and with it the shuffle sequence
  // below, is fixed by the data alone.
  for (uint64_t p = 0; p < n_tokens; ++p) by_id[token_ids[p]].push_back(p);
  std::vector<std::vector<uint64_t>> groups;
  groups.reserve(by_id.size());
  for (auto& [id, positions] : by_id) {
    // Tokens whose id occurs once are dropped, so the returned sample can be smaller than
    // sample_size even when the corpus is larger.
    if (positions.size() >= 2) groups.push_back(std::move(positions));
  }
  by_id.clear();

  // One weight per group, written at its own index, so the parallel computation gives the same
  // vector for any thread count.
  const std::vector<double> weights = parallel_map<double>(groups.size(), [&](size_t g) {
    return stratum_weight(values, dim, centroids, assignments, groups[g], normalize);
  });
  std::vector<uint64_t> sizes(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) sizes[g] = groups[g].size();
  const std::vector<uint64_t> quota = sample_quotas(weights, sizes, sample_size, n_tokens);

  // A single generator walks the groups in order, so each group's shuffle depends on every earlier
  // one; the draw is reproducible only because the group order is.
  Rng rng(kSampleShuffleSeed);
  for (size_t g = 0; g < groups.size(); ++g) {
    rng.shuffle(std::span<uint64_t>(groups[g]));
    // A floored ideal quota is not capped at the group size, so the take is clamped here.
    const size_t take = size_t(std::min<uint64_t>(groups[g].size(), quota[g]));
    sample.insert(sample.end(), groups[g].begin(), groups[g].begin() + take);
  }
  // Restores ascending position order across strata, as the header promises.
  std::sort(sample.begin(), sample.end());
  return sample;
}

}  // namespace build_detail

namespace {

// The phases of build_from_coarse, in order.

// Checked before anything reads the centroid table through an assignment.
void check_coarse_inputs(uint64_t n_tokens, uint64_t dim, std::span<const f16> centroids,
                         uint64_t n_centroids, std::span<const uint64_t> assignments) {
  uint64_t expected_centroid_values = 0;
  // An overflowing product counts as a size mismatch instead of wrapping to a value that might
  // match.
  if (__builtin_mul_overflow(n_centroids, dim, &expected_centroid_values) ||
      expected_centroid_values != centroids.size()) {
    throw InternalFault(
        format("Data length must equal n_vecs * encoder.output_dim(): {} != {} * {}",
               centroids.size(), n_centroids, dim));
  }
  if (assignments.size() != n_tokens) {
    throw InternalFault(format("assignments.len={} must equal number of tokens in dataset={}",
                               assignments.size(), n_tokens));
  }
  // After this loop every lookup of centroid assignments[p] * dim stays inside the centroid table.
  for (uint64_t c : assignments) {
    if (c >= n_centroids) {
      throw InternalFault(format("assignment centroid id {} >= n_centroids {}", c, n_centroids));
    }
  }
}

// Steps 2 and 3: the PQ training sample, and the quantizer trained on it.
MultiVecTwoLevelProductQuantizer train_quantizer(std::span<const f16> values, uint64_t dim,
                                                 std::span<const f16> centroids,
                                                 uint64_t n_centroids,
                                                 std::span<const uint64_t> assignments,
                                                 const BuildConfig& config) {
  const uint64_t n_tokens = values.size() / dim;
  write_stdout("[Orvanel::build_index] Step 2: Selecting PQ training sample...\n");
  std::vector<uint64_t> sample =
      build_detail::select_pq_sample(values, dim, config.token_ids, centroids, assignments,
                                     config.pq_sample_size, config.normalize);
  write_stdout(format("[Orvanel::build_index] PQ training sample: {} tokens\n", sample.size()));
  // The sample can fall below the codeword count because singletons are excluded, even when the
  // corpus itself passed the token-count check.
  if (sample.size() < PQ_N_CODEWORDS) {
    // Fewer rows than codewords cannot train a codebook; say so, with k-means' own reason,
    // instead of failing inside k-means.
    throw value_error(format(
        "PQ training sample has only {} token(s), but PQ codebook training requires at least {} "
        "tokens (`amount` of samples must be less than or equal to `length`). Increase "
        "pq_sample_size or use token ids shared by several tokens.",
        sample.size(), PQ_N_CODEWORDS));
  }

  // A sample of every token (any corpus of at most pq_sample_size tokens) is the corpus itself,
  // in order: training reads it in place instead of through a corpus-sized copy.
  const bool whole_corpus = sample.size() == n_tokens;
  std::vector<f16> training;
  std::vector<uint64_t> training_assignments;
  // Only a true subsample is copied, together with its assignments, so training rows and ids stay
  // aligned.
  if (!whole_corpus) {
    training.resize(sample.size() * dim);
    training_assignments.resize(sample.size());
    for (size_t i = 0; i < sample.size(); ++i) {
      std::copy_n(values.data() + sample[i] * dim, dim, training.data() + i * dim);
      training_assignments[i] = assignments[sample[i]];
    }
  }
  // Releases the position list before training, which is the step with the most memory in use.
  sample = {};
  const std::span<const f16> training_values =
      whole_corpus ? values : std::span<const f16>(training);
  const std::span<const uint64_t> training_ids =
      whole_corpus ? assignments : std::span<const uint64_t>(training_assignments);
  write_stdout("[Orvanel::build_index] Step 3: Training encoder...\n");
  return MultiVecTwoLevelProductQuantizer::train_from_coarse(
      MultiVector<f16>(training_values, dim), centroids, n_centroids, training_ids,
      config.pq_n_iter, config.normalize, config.pq_seed, config.pq_subspaces);
}

}  // namespace

Orvanel build_from_coarse(std::span<const f16> values, uint64_t dim,
                          std::span<const uint64_t> doclens, std::span<const f16> centroids,
                          uint64_t n_centroids, std::span<const uint64_t> assignments,
                          const BuildConfig& config) {
  check_invariant(dim != 0, "build_from_coarse: vectors of dimension 0 have no token rows");
  const uint64_t n_tokens = values.size() / dim;
  check_coarse_inputs(n_tokens, dim, centroids, n_centroids, assignments);
  MultiVecTwoLevelProductQuantizer quantizer =
      train_quantizer(values, dim, centroids, n_centroids, assignments, config);

  // The rest of step 3 and step 5 are what with_documents does too: a build appends its
  // documents to an index without any.
  write_stdout(format("[Orvanel::build_index] Step 3: Encoding {} documents...\n", doclens.size()));
  // Token start offsets are derived from doclens and n_tokens and shared by encoding and the
  // inverted lists, so both index tokens the same way.
  const std::vector<uint64_t> token_start = token_starts(doclens, n_tokens);
  DocumentStore documents = appended_documents(empty_document_store(std::move(quantizer)), values,
                                               dim, token_start, assignments, "Encoding documents");

  write_stdout(
      format("[Orvanel::build_index] Step 4: Building HNSW on {} centroids...\n", n_centroids));
  // The HNSW owns a copy of the centroids, so the caller's span need not outlive the index.
  HNSW graph = HNSW::build(DenseDatasetGeneric<f16>(Buffer<f16>(centroids.begin(), centroids.end()),
                                                    n_centroids, DenseScalarEncoder{dim}),
                           config.hnsw_m, config.ef_construction);

  write_stdout("[Orvanel::build_index] Step 5: Building inverted lists...\n");
  // Lists begin empty and receive documents numbered from 0, the same path an append would take.
  InvertedLists inverted_lists = InvertedLists(n_centroids).appended(0, token_start, assignments);

  uint64_t max_doc_len = 0;
  for (uint64_t len : doclens) max_doc_len = std::max(max_doc_len, len);

  // The dataset mean is left empty here; build_index fills it in when it centred the values.
  return Orvanel{std::make_shared<const HNSW>(std::move(graph)), std::move(inverted_lists),
                 std::move(documents), max_doc_len, std::nullopt};
}

Orvanel build_index(RawCorpus corpus, const BuildConfig& config) {
  const uint64_t dim = corpus.encoder().output_dim();
  // Document lengths are read before take() consumes the corpus.
  const std::vector<uint64_t> doclens = document_lengths(corpus);
  auto [values, offsets] = std::move(corpus).take();
  // The offsets are no longer needed once doclens exists, so their memory is freed before
  // clustering.
  offsets = {};
  const uint64_t n_tokens = values.size() / dim;
  write_stdout(
      format("[Orvanel::build_index] {} docs, {} tokens, dim={}\n", doclens.size(), n_tokens, dim));

  std::optional<std::vector<float>> mean;
  if (config.center_dataset) {
    // Centring would spread a NaN or infinity over every row; TAC checks the values otherwise.
    require_finite(values, dim, "vectors", kFiniteVectors);
    write_stdout("[Orvanel::build_index] Computing dataset mean for centering...\n");
    mean = dataset_mean(values, dim);
    centre_in_place(values, dim, *mean);
  }
  // Each token needs an id for TAC and for the PQ sample strata.
  if (config.token_ids.size() != n_tokens) {
    throw InternalFault(format("token_ids length ({}) must equal n_tokens ({})",
                               config.token_ids.size(), n_tokens));
  }

  write_stdout("[Orvanel::build_index] Step 1: Token-Aware Clustering...\n");
  TacConfig tac_config;
  tac_config.micro_threshold = config.tac_micro_threshold;
  tac_config.small_threshold = config.tac_small_threshold;
  tac_config.n_iter = config.tac_n_iter;
  tac_config.verbose = false;
  tac_config.progress = true;
  TacResult tac = train_tac(values, dim, config.token_ids, config.total_centroids, tac_config);
  // Copied into an owned u64 vector and the TAC copy freed, so only one assignment array stays
  // alive through the rest of the build.
  std::vector<uint64_t> assignments(tac.assignments.begin(), tac.assignments.end());
  tac.assignments = {};

  Orvanel index =
      build_from_coarse(values, dim, doclens, tac.centroids, tac.n_centroids, assignments, config);
  // The stored mean lets documents added later be centred with the same values (see
  // centre_in_place).
  index.dataset_mean = std::move(mean);
  return index;
}

Orvanel build_index_from_tac(const RawCorpus& corpus, std::span<const f16> centroids,
                             uint64_t n_centroids, std::span<const uint64_t> assignments,
                             const BuildConfig& config) {
  const uint64_t dim = corpus.encoder().output_dim();
  const std::vector<uint64_t> doclens = document_lengths(corpus);
  const uint64_t n_tokens = corpus.data().size() / dim;
  // Both finiteness checks run before any training; this path never centres, so the index's
  // dataset mean stays empty.
  require_finite(corpus.data(), dim, "vectors", kFiniteVectors);
  require_finite(centroids, dim, "centroids", kFiniteCentroids);
  write_stdout(format("[Orvanel::build_index_from_tac] {} docs, {} tokens, dim={}, {} centroids\n",
                      doclens.size(), n_tokens, dim, n_centroids));
  return build_from_coarse(corpus.data(), dim, doclens, centroids, n_centroids, assignments,
                           config);
}

}  // namespace orvanel
