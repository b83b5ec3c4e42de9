#include "orvanel/build_config.hpp"

#include <utility>

#include "graphs/hnsw.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"

namespace orvanel {

namespace {

// Document ids are u32 and the largest one is the padding id of search results.
constexpr uint64_t kMaxDocuments = UINT32_MAX;

}  // namespace

BuildResolver::BuildResolver(const BuildOptions& options, Warn warn)
    : options_(options),
      warn_(std::move(warn)),
      requested_subspaces_(options.pq_subspaces.value_or(BuildConfig{}.pq_subspaces)) {
  // A value is allowed for some dimension exactly when it is allowed for itself as the dimension.
  if (requested_subspaces_ != kDefaultPqSubspaces &&
      !pq_subspaces_supported(requested_subspaces_, requested_subspaces_)) {
    warn_unsupported_subspaces(std::nullopt);
  }
}

// The reason states the rule of pq_subspaces_supported, with the dimension once it is known.
void BuildResolver::warn_unsupported_subspaces(std::optional<uint64_t> dim) {
  warned_ = true;
  const std::string dimension = dim ? format(" ({})", *dim) : std::string();
  warn_(
      format("pq_subspaces={} requested but M must be at least {} and divide the vector "
             "dimension{}; proceeding with M={}.  Results will reflect M={}, not M={}.",
             requested_subspaces_, kMinPqSubspaces, dimension, kDefaultPqSubspaces,
             kDefaultPqSubspaces, requested_subspaces_));
}

// The default is never warned about: a dimension it does not divide is refused by
// resolve_pipeline.
void BuildResolver::set_corpus(uint64_t dim, uint64_t n_tokens) {
  dim_ = dim;
  n_subspaces_ = kDefaultPqSubspaces;
  if (requested_subspaces_ != kDefaultPqSubspaces) {
    if (pq_subspaces_supported(dim, requested_subspaces_)) {
      n_subspaces_ = requested_subspaces_;
    } else if (!warned_) {
      warn_unsupported_subspaces(dim);
    }
  }
  if (n_tokens < kMinCorpusTokens) {
    throw value_error(
        format("Corpus has only {} token(s), but PQ codebook training requires at least {} tokens. "
               "Please provide a larger corpus.",
               n_tokens, kMinCorpusTokens));
  }
}

void BuildResolver::resolve_tac(std::span<const uint32_t> token_ids, BuildConfig& config) const {
  finish_tac(compute_build_params(token_ids, options_.total_centroids, options_.tac_micro_threshold,
                                  options_.tac_small_threshold),
             config);
}

void BuildResolver::resolve_tac(std::span<const uint64_t> token_ids, BuildConfig& config) const {
  finish_tac(compute_build_params(token_ids, options_.total_centroids, options_.tac_micro_threshold,
                                  options_.tac_small_threshold),
             config);
}

void BuildResolver::finish_tac(const AutoBuildParams& params, BuildConfig& config) const {
  if (params.warning) warn_(*params.warning);
  config.total_centroids = params.total_centroids;
  config.tac_micro_threshold = params.micro_threshold;
  config.tac_small_threshold = params.small_threshold;
  config.tac_n_iter = options_.tac_n_iter.value_or(BuildConfig{}.tac_n_iter);
  if (config.tac_n_iter == 0) throw value_error("tac_n_iter must be at least 1");
  // A budget of 0 leaves the tokens without centroids to be assigned to.
  if (config.total_centroids == 0) throw value_error("total_centroids must be at least 1");
}

// The pipeline divides by the dimension, the quantizer splits every token into n_subspaces equal
// sub-vectors, document ids are u32, and k-means keeps the centres of its best iteration: all are
// checked here, before the pipeline, which would otherwise fail on them only after clustering.
void BuildResolver::resolve_pipeline(uint64_t n_docs, BuildConfig& config) const {
  check_invariant(dim_.has_value(), "resolve_pipeline before set_corpus");
  if (*dim_ == 0) throw value_error("vectors must have at least one column");
  if (*dim_ % n_subspaces_ != 0) {
    throw value_error(format("token_dim ({}) must be divisible by M ({})", *dim_, n_subspaces_));
  }
  check_document_count(n_docs, "corpus has");
  const BuildConfig defaults;
  config.pq_sample_size = options_.pq_sample_size.value_or(defaults.pq_sample_size);
  config.pq_subspaces = n_subspaces_;
  config.pq_n_iter = options_.pq_n_iter.value_or(defaults.pq_n_iter);
  if (config.pq_n_iter == 0) throw value_error("pq_n_iter must be at least 1");
  config.hnsw_m = options_.hnsw_m.value_or(defaults.hnsw_m);
  check_hnsw_m(config.hnsw_m);
  config.normalize = options_.normalize.value_or(defaults.normalize);
  config.pq_seed = options_.pq_seed ? options_.pq_seed : defaults.pq_seed;
  config.ef_construction = options_.ef_construction.value_or(defaults.ef_construction);
  config.center_dataset = options_.center_dataset.value_or(defaults.center_dataset);
}

void BuildResolver::check_clustering(uint64_t centroid_columns, uint64_t n_centroids,
                                     std::span<const uint64_t> assignments) const {
  check_invariant(dim_.has_value(), "check_clustering before set_corpus");
  if (centroid_columns != *dim_) {
    throw value_error(
        format("centroids have {} columns, but the vectors have dim={}", centroid_columns, *dim_));
  }
  for (size_t i = 0; i < assignments.size(); ++i) {
    if (assignments[i] >= n_centroids) {
      throw value_error(format("assignments[{}] = {} is not a centroid id (there are {} centroids)",
                               i, assignments[i], n_centroids));
    }
  }
}

void check_document_count(uint64_t n_docs, const char* subject) {
  if (n_docs > kMaxDocuments) {
    throw value_error(
        format("{} {} documents, but at most {} are supported (document ids are "
               "32-bit)",
               subject, n_docs, kMaxDocuments));
  }
}

}  // namespace orvanel
