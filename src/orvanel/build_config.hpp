// A build's configuration, resolved from the options a caller gives, for every entry point.
//
// The steps run in one order everywhere, interleaved with reading the corpus, because the order
// decides which of several faults is reported and that a warning comes before the faults found
// after it:
//   BuildResolver(options)  warns about a pq_subspaces that no dimension allows (before any input
//                           is read, where that warning has always come)
//   set_corpus              once the dimension and token count are known: M for that dimension
//                           (the default after a warning) and the corpus-size rule
//   resolve_tac             the TAC budget and thresholds from the token ids, with the
//                           saturation warning, and the TAC option checks
//   resolve_pipeline        the corpus's shape, the remaining option checks, the config's fields
//   check_clustering        for a build from a given clustering, its centroids and assignments
// Warnings go to the caller's `Warn` the moment they arise; faults are Errors (value).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "orvanel/build.hpp"
#include "tac/build_params.hpp"

namespace orvanel {

// Build options as a caller gives them: an absent one takes the default of BuildConfig.
struct BuildOptions {
  std::optional<uint64_t> total_centroids;
  std::optional<uint64_t> tac_n_iter;
  std::optional<uint64_t> tac_micro_threshold;
  std::optional<uint64_t> tac_small_threshold;
  std::optional<uint64_t> pq_sample_size;
  std::optional<uint64_t> pq_n_iter;
  std::optional<bool> normalize;
  std::optional<uint64_t> pq_seed;
  std::optional<uint64_t> hnsw_m;
  std::optional<uint64_t> ef_construction;
  std::optional<uint64_t> pq_subspaces;
  std::optional<bool> center_dataset;
};

// The fewest tokens the quantizer's codebooks can be trained on.
inline constexpr uint64_t kMinCorpusTokens = 256;

// Receives each warning's text as it arises; it may throw to abort the build.
using Warn = std::function<void(const std::string&)>;

class BuildResolver {
 public:
  BuildResolver(const BuildOptions& options, Warn warn);

  // Chooses M for vectors of `dim` elements and checks the corpus size.
  void set_corpus(uint64_t dim, uint64_t n_tokens);

  // Fills the TAC fields of `config` from the token ids (each reduced to its low 32 bits).
  void resolve_tac(std::span<const uint32_t> token_ids, BuildConfig& config) const;
  void resolve_tac(std::span<const uint64_t> token_ids, BuildConfig& config) const;

  // Checks the shape of a corpus of `n_docs` documents and the pipeline options, then fills the
  // remaining fields of `config` (centre_dataset included). Requires set_corpus.
  void resolve_pipeline(uint64_t n_docs, BuildConfig& config) const;

  // For a build from a given clustering: refuses a centroid table of another width than the
  // corpus and an assignment naming a missing centroid, which would make the pipeline read
  // outside the table. Requires set_corpus.
  void check_clustering(uint64_t centroid_columns, uint64_t n_centroids,
                        std::span<const uint64_t> assignments) const;

 private:
  void warn_unsupported_subspaces(std::optional<uint64_t> dim);
  void finish_tac(const AutoBuildParams& params, BuildConfig& config) const;

  BuildOptions options_;
  Warn warn_;
  uint64_t requested_subspaces_;
  bool warned_ = false;
  std::optional<uint64_t> dim_;
  uint64_t n_subspaces_ = kDefaultPqSubspaces;
};

// Refuses more documents than 32-bit ids can name (the largest id is the padding id of search
// results): "{subject} {n_docs} documents, but at most ... are supported (document ids are
// 32-bit)", where subject says whose documents they are ("corpus has", "the index would hold").
void check_document_count(uint64_t n_docs, const char* subject);

}  // namespace orvanel
