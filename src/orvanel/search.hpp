// Query scoring: one multi-vector query against an index.
//
//   1. every query token probes the centroid graph for its k_centroids nearest centroids; the
//      documents in their lists become candidates, scored by the sum over query tokens of the
//      best probed-centroid similarity that reached them;
//   2. the k_docs_to_score best candidates are kept, sorted, and those far below the k-th best
//      are pruned (alpha);
//   3. optionally (k_docs_fully_scored), the kept candidates are scored from the coarse
//      centroids of their tokens alone (those in the graph beams of the query's tokens), and
//      only the best of them go on; with k_docs_partly_scored, the best k_docs_partly_scored
//      of them are scored again from those centroids and a quarter of each token's code, and
//      the best k_docs_fully_scored of those go on;
//   4. the candidates left are re-ranked by their late-interaction score computed from the
//      stored codes, all of them or until beta consecutive ones fail to enter the top k.
//
// Orders are total and fixed: equal scores go to the smaller document id and NaN scores come
// after every number, so results never depend on hashing or scheduling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvanel/document_set.hpp"
#include "orvanel/index.hpp"
#include "vectors/multi_vector.hpp"

namespace orvanel {

inline constexpr float DEFAULT_ALPHA = 0.45f;

struct SearchParams {
  uint64_t k = 10;
  uint64_t k_centroids = 20;
  // 0 keeps no candidate: the result is empty.
  uint64_t k_docs_to_score = 500;
  // The beam width used is max(ef_search, k_centroids); absent: default_ef_search(k_centroids).
  std::optional<uint64_t> ef_search;
  // Relative pruning slack after the first stage; absent: no pruning.
  std::optional<float> alpha = DEFAULT_ALPHA;
  // Re-ranking patience; absent: every kept candidate is scored.
  std::optional<uint64_t> beta;
  // Relative slack of the graph's level-0 beam; absent means 0.
  std::optional<float> lambda_;
  // How many of the kept candidates are scored in full, the best by their centroid score;
  // absent: all of them (no centroid scoring). 0 leaves none: the result is empty.
  std::optional<uint64_t> k_docs_fully_scored;
  // How many candidates the centroid stage passes on to be scored from part of each code, of
  // which the k_docs_fully_scored best go on (at least that many pass); absent: no such stage.
  // Only with k_docs_fully_scored (check_search_params).
  std::optional<uint64_t> k_docs_partly_scored;
};

struct ScoredDoc {
  float score;
  uint32_t doc_id;
  friend bool operator==(const ScoredDoc&, const ScoredDoc&) = default;
};

// round(1.5 * k_centroids), halves away from zero, saturating.
uint64_t default_ef_search(uint64_t k_centroids);

// Error (value) for parameters that would quietly return nonsense: an alpha that is NaN,
// infinite or negative prunes every candidate (or none, for no stated reason); a
// k_docs_partly_scored without k_docs_fully_scored would be ignored.
void check_search_params(const SearchParams& params);

// Error (value) naming `name`[row, column] of the first NaN or infinite value of a query matrix
// (rows of `dim` values, numbered from `first_row`): such a value makes every score it touches
// NaN or infinite, and the results meaningless.
void check_query_values(std::span<const float> values, uint64_t dim, std::string_view name,
                        uint64_t first_row = 0);

// At most k documents, best first. Reads the index only: any number of threads may search one
// index at once. query.dim() must be the index's dimension (InternalFault otherwise); its values
// and the parameters are checked as above before any work. With a subset (of this index's
// documents), only its documents become candidates.
std::vector<ScoredDoc> search_query(const Orvanel& index, MultiVector<float> query,
                                    const SearchParams& params,
                                    const DocumentSet* subset = nullptr);

namespace search_detail {
// search_query without its checks, for a caller that has made them once for many queries
// (search_batch): the query has the index's dimension and finite values, the parameters passed
// check_search_params.
std::vector<ScoredDoc> search_checked_query(const Orvanel& index, MultiVector<float> query,
                                            const SearchParams& params, const DocumentSet* subset);
// The first-stage cut on candidates (document, first-stage score): keeps the k_docs_to_score
// best, sorts them best first and drops those below the alpha bound (exposed for tests).
void cut_candidates(std::vector<ScoredDoc>& candidates, const SearchParams& params);
// Moves the per-token and per-query generation counts of the scratch that the next search of
// `index` takes (when no other search runs) to `token_left` and `query_left` steps before they
// wrap, so that tests can search across a wrap. Only moves forward from counts the scratch has
// reached: stamps already written must stay below them.
void near_generation_wrap(const Orvanel& index, uint32_t token_left, uint32_t query_left);
// How many sets of working memory the index's searches keep between searches.
size_t kept_search_scratch(const Orvanel& index);
}  // namespace search_detail

}  // namespace orvanel
