#include "orvanel/search.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "support/errors.hpp"
#include "support/ordering.hpp"
#include "support/scratch_pool.hpp"
#include "support/text.hpp"
#include "vectors/finite.hpp"

namespace orvanel {

namespace {

// Best first: higher score, then smaller document id; NaN after every number. A total order,
// so selection and sorting are well defined whatever the scores.
bool ranks_before(const ScoredDoc& a, const ScoredDoc& b) {
  if (descending_nan_last(a.score, b.score)) return true;
  if (descending_nan_last(b.score, a.score)) return false;
  return a.doc_id < b.doc_id;
}

// Keeps the `keep` best candidates, best first.
void keep_best(std::vector<ScoredDoc>& candidates, uint64_t keep) {
  if (candidates.size() > keep) {
    std::nth_element(candidates.begin(), candidates.begin() + keep, candidates.end(), ranks_before);
    candidates.resize(keep);
  }
  std::sort(candidates.begin(), candidates.end(), ranks_before);
}

// Working state of one search, lent by the index's pool and kept from one query to the next, so
// that a search allocates only while the buffers grow to the largest query the index has seen.
//
// The two maps of the first stage are dense arrays indexed by document id. An entry is live
// when its stamp equals the current generation, so starting a new token or query costs one
// increment instead of a clear.
//
// Tokens and queries count generations apart: when the token count wraps in the middle of a
// query, only the token stamps are wiped, and the sums gathered so far for the query survive.
struct SearchScratch {
  // Stamps of one map and the generation that makes them live.
  struct Generations {
    std::vector<uint32_t> stamp;
    uint32_t current = 0;

    uint32_t next() {
      if (current == UINT32_MAX) {
        std::fill(stamp.begin(), stamp.end(), 0);
        current = 0;
      }
      return ++current;
    }
  };

  std::vector<float> token_best;
  Generations token_generations;
  std::vector<uint32_t> token_docs;  // documents reached by the current token, first-touch order
  std::vector<float> candidate_score;
  Generations query_generations;
  std::vector<uint32_t> candidate_docs;  // documents reached by the query, first-touch order
  std::vector<ScoredNode> probes;
  std::vector<ScoredDoc> candidates;
  // With the centroid stage: the centroids in the beam of every query token, and per query
  // token the similarity of the last one in its beam.
  std::vector<uint32_t> probed;
  std::vector<float> floors;

  void fit(size_t n_docs) {
    if (token_best.size() < n_docs) {
      token_best.resize(n_docs);
      token_generations.stamp.resize(n_docs, 0);
      candidate_score.resize(n_docs);
      query_generations.stamp.resize(n_docs, 0);
    }
  }
};

}  // namespace

class SearchScratchPool : public ScratchPool<SearchScratch> {};

std::shared_ptr<SearchScratchPool> new_search_scratch_pool() {
  return std::make_shared<SearchScratchPool>();
}

namespace {

// The document filters of stage 1. Without a subset the test compiles away, so that search
// runs exactly as fast as it would without the option.
struct EveryDocument {
  bool operator()(uint32_t) const { return true; }
};
struct SubsetDocuments {
  const DocumentSet& subset;
  bool operator()(uint32_t d) const { return subset.contains(d); }
};

// Stage 1: every document reached by a query token that `admits`, with its first-stage score,
// in the order the documents were first reached. Documents it refuses take no candidate slot.
template <class Filter>
void collect_candidates(const Orvanel& index, MultiVector<float> query, const SearchParams& params,
                        Filter admits, SearchScratch& s) {
  s.candidates.clear();
  s.candidate_docs.clear();
  s.probed.clear();
  s.floors.clear();
  if (params.k_centroids == 0 || query.empty()) return;
  const bool record_probes = params.k_docs_fully_scored.has_value();
  const uint64_t n_docs = index.n_docs();
  const uint64_t n_centroids = index.n_centroids();
  const std::vector<uint64_t>& offsets = index.inverted_lists.offsets();
  const Buffer<uint32_t>& lists = index.inverted_lists.entries();
  check_invariant(offsets.size() == n_centroids + 1,
                  "inverted list offsets do not match the centroids");
  const uint64_t ef = std::max(params.ef_search.value_or(default_ef_search(params.k_centroids)),
                               params.k_centroids);
  const float eps = params.lambda_.value_or(0.0f);

  const uint32_t query_generation = s.query_generations.next();
  std::vector<uint32_t>& candidate_stamp = s.query_generations.stamp;
  std::vector<uint32_t>& token_stamp = s.token_generations.stamp;
  for (std::span<const float> row : query) {
    index.centroids_hnsw->search(row, ef, eps, s.probes);
    const size_t kept = std::min<uint64_t>(s.probes.size(), params.k_centroids);
    // The kept centroids' lists lie anywhere in memory: start loading all of them before
    // walking the first. (Only a hint; the bounds are checked again below.)
    for (size_t i = 0; i < kept; ++i) {
      const uint64_t c = s.probes[i].id;
      if (c >= n_centroids) continue;
      const uint64_t begin = offsets[c], end = std::min<uint64_t>(offsets[c + 1], lists.size());
      for (uint64_t p = begin; p < end; p += 16) __builtin_prefetch(lists.data() + p);
    }
    if (record_probes) {
      // The whole beam, not only the kept probes: its products cost little beside full scoring
      // and sharpen the centroid stage (measured: +0.02 recall@10 at k_centroids=10).
      for (const ScoredNode& probe : s.probes) {
        if (probe.id < n_centroids) s.probed.push_back(uint32_t(probe.id));
      }
      s.floors.push_back(s.probes.empty() ? 0.0f : s.probes.back().similarity);
    }
    const uint32_t token_generation = s.token_generations.next();
    s.token_docs.clear();
    for (size_t i = 0; i < kept; ++i) {
      const uint64_t c = s.probes[i].id;
      const float sim = s.probes[i].similarity;
      check_invariant(c < n_centroids, "Index out of bounds.");
      const uint64_t begin = offsets[c], end = offsets[c + 1];
      check_invariant(begin <= end && end <= lists.size(), "inverted list out of bounds");
      for (uint64_t p = begin; p < end; ++p) {
        const uint32_t d = lists[p];
        check_invariant(d < n_docs, "Index out of bounds.");
        if (!admits(d)) continue;
        if (token_stamp[d] != token_generation) {
          token_stamp[d] = token_generation;
          s.token_best[d] = sim;
          s.token_docs.push_back(d);
        } else if (sim > s.token_best[d] || std::isnan(s.token_best[d])) {
          s.token_best[d] = sim;
        }
      }
    }
    for (uint32_t d : s.token_docs) {
      if (candidate_stamp[d] != query_generation) {
        candidate_stamp[d] = query_generation;
        s.candidate_score[d] = 0.0f;
        s.candidate_docs.push_back(d);
      }
      s.candidate_score[d] += s.token_best[d];
    }
  }
  s.candidates.reserve(s.candidate_docs.size());
  for (uint32_t d : s.candidate_docs) s.candidates.push_back({s.candidate_score[d], d});
}

}  // namespace

namespace search_detail {

void cut_candidates(std::vector<ScoredDoc>& candidates, const SearchParams& params) {
  keep_best(candidates, params.k_docs_to_score);
  if (params.alpha && params.k > 0 && !candidates.empty()) {
    const float s = candidates[std::min<uint64_t>(candidates.size(), params.k) - 1].score;
    const float threshold = s - std::fabs(s) * *params.alpha;
    std::erase_if(candidates, [&](const ScoredDoc& c) { return !(c.score >= threshold); });
  }
}

void near_generation_wrap(const Orvanel& index, uint32_t token_left, uint32_t query_left) {
  ScratchPool<SearchScratch>::Lease s(*index.search_scratch);
  s->token_generations.current = UINT32_MAX - token_left;
  s->query_generations.current = UINT32_MAX - query_left;
}

size_t kept_search_scratch(const Orvanel& index) {
  return index.search_scratch->n_kept();
}

}  // namespace search_detail

namespace {

// Scores candidates in list order, fetching the stored bytes of the candidate two places on
// while the current one is scored. (Fetching the next candidate's centroid rows as well was
// measured to cost more than it saved.)
class Rescorer {
 public:
  Rescorer(const Orvanel& index, QueryScoringContext& context,
           std::span<const ScoredDoc> candidates)
      : index_(index), quantizer_(index.quantizer()), context_(context), candidates_(candidates) {
    for (size_t i = 0; i < std::min<size_t>(kAhead, candidates.size()); ++i) {
      quantizer_.prefetch_document(group(i));
    }
  }

  // The re-ranked score of candidate i; i counts up from 0 by one.
  float score(size_t i) {
    if (i + kAhead < candidates_.size()) quantizer_.prefetch_document(group(i + kAhead));
    return quantizer_.score_document(context_, group(i));
  }

 private:
  static constexpr size_t kAhead = 2;

  std::span<const uint8_t> group(size_t i) const {
    return index_.documents.get(candidates_[i].doc_id).values();
  }

  const Orvanel& index_;
  const MultiVecTwoLevelProductQuantizer& quantizer_;
  QueryScoringContext& context_;
  std::span<const ScoredDoc> candidates_;
};

// The optional stage between the cut and full scoring: rescores the candidates from the coarse
// centroids of their tokens and keeps the `keep` best, best first. Only the centroids in the
// query tokens' beams are multiplied with the query (once, for all candidates); a query token
// that meets none of them in a candidate counts the similarity of the last one in its beam, an
// upper estimate of what it would have met. The products stay in the context, where full
// scoring finds them again.
void keep_best_by_centroids(const Orvanel& index, QueryScoringContext& context,
                            const SearchScratch& s, std::vector<ScoredDoc>& candidates,
                            uint64_t keep) {
  const MultiVecTwoLevelProductQuantizer& quantizer = index.quantizer();
  quantizer.cache_centroids(context, s.probed);
  // Only the centroid ids of a stored document are read: fetch those of the candidate a few
  // places on.
  constexpr size_t kAhead = 4;
  auto group = [&](size_t i) { return index.documents.get(candidates[i].doc_id).values(); };
  for (size_t i = 0; i < std::min(kAhead, candidates.size()); ++i) {
    quantizer.prefetch_centroid_ids(group(i));
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i + kAhead < candidates.size()) quantizer.prefetch_centroid_ids(group(i + kAhead));
    candidates[i].score = quantizer.score_centroids(context, group(i), s.floors);
  }
  keep_best(candidates, keep);
}

// The optional stage after the centroid stage: rescores the candidates from the cached centroids
// (with the same floors) and the chosen part of each code, and keeps the `keep` best, best first.
void keep_best_by_partial_codes(const Orvanel& index, QueryScoringContext& context,
                                const SearchScratch& s, std::vector<ScoredDoc>& candidates,
                                uint64_t keep) {
  const MultiVecTwoLevelProductQuantizer& quantizer = index.quantizer();
  quantizer.prepare_partial(context);
  constexpr size_t kAhead = 2;
  auto group = [&](size_t i) { return index.documents.get(candidates[i].doc_id).values(); };
  for (size_t i = 0; i < std::min(kAhead, candidates.size()); ++i) {
    MultiVecTwoLevelProductQuantizer::prefetch_document(group(i));
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i + kAhead < candidates.size()) {
      MultiVecTwoLevelProductQuantizer::prefetch_document(group(i + kAhead));
    }
    candidates[i].score = quantizer.score_partial(context, group(i), s.floors);
  }
  keep_best(candidates, keep);
}

// Step 3 without patience (beta absent): every kept candidate scored, the k best returned.
std::vector<ScoredDoc> rerank_all(const Orvanel& index, QueryScoringContext& context,
                                  std::span<const ScoredDoc> candidates, uint64_t k) {
  std::vector<ScoredDoc> scored;
  if (k == 0) return scored;  // nothing can be returned, so nothing needs scoring
  scored.reserve(candidates.size());
  Rescorer rescorer(index, context, candidates);
  for (size_t i = 0; i < candidates.size(); ++i) {
    scored.push_back({rescorer.score(i), candidates[i].doc_id});
  }
  if (scored.size() > k) {
    std::partial_sort(scored.begin(), scored.begin() + k, scored.end(), ranks_before);
    scored.resize(k);
  } else {
    std::sort(scored.begin(), scored.end(), ranks_before);
  }
  return scored;
}

// Step 3 with patience (beta): stops after `patience` consecutive candidates fail to beat the
// worst of the current top k. 1 <= k <= candidates.size().
std::vector<ScoredDoc> rerank_with_patience(const Orvanel& index, QueryScoringContext& context,
                                            std::span<const ScoredDoc> candidates, uint64_t k,
                                            uint64_t patience) {
  // A max-heap under ranks_before keeps the worst entry at its root.
  std::vector<ScoredDoc> heap;
  heap.reserve(k + 1);
  Rescorer rescorer(index, context, candidates);
  for (uint64_t i = 0; i < k; ++i) {
    heap.push_back({rescorer.score(i), candidates[i].doc_id});
    std::push_heap(heap.begin(), heap.end(), ranks_before);
  }
  uint64_t misses = 0;
  for (size_t i = k; i < candidates.size(); ++i) {
    const ScoredDoc next{rescorer.score(i), candidates[i].doc_id};
    if (next.score > heap.front().score ||
        (std::isnan(heap.front().score) && !std::isnan(next.score))) {
      heap.push_back(next);
      std::push_heap(heap.begin(), heap.end(), ranks_before);
      std::pop_heap(heap.begin(), heap.end(), ranks_before);
      heap.pop_back();
      misses = 0;
    } else if (++misses >= patience) {
      break;
    }
  }
  std::sort_heap(heap.begin(), heap.end(), ranks_before);
  return heap;
}

}  // namespace

uint64_t default_ef_search(uint64_t k_centroids) {
  const double ef = std::round(1.5 * double(k_centroids));
  if (ef >= 18446744073709551615.0) return UINT64_MAX;
  return uint64_t(ef);
}

void check_search_params(const SearchParams& params) {
  if (params.alpha && !(std::isfinite(*params.alpha) && *params.alpha >= 0.0f)) {
    const float alpha = *params.alpha;
    throw value_error(format("alpha must be finite and >= 0 (None turns pruning off); got {}",
                             std::isnan(alpha) ? "nan" : (alpha > 0 ? "inf" : float_text(alpha))));
  }
  if (params.k_docs_partly_scored && !params.k_docs_fully_scored) {
    throw value_error(
        "k_docs_partly_scored needs k_docs_fully_scored: how many of them are scored in full");
  }
  if (params.lambda_ && !std::isfinite(*params.lambda_)) {
    const float lambda = *params.lambda_;
    throw value_error(format("lambda_ must be finite (None means 0); got {}",
                             std::isnan(lambda) ? "nan" : (lambda > 0 ? "inf" : "-inf")));
  }
}

void check_query_values(std::span<const float> values, uint64_t dim, std::string_view name,
                        uint64_t first_row) {
  require_finite(values, dim, name, "query values must be finite", first_row);
}

std::vector<ScoredDoc> search_query(const Orvanel& index, MultiVector<float> query,
                                    const SearchParams& params, const DocumentSet* subset) {
  // The graph's and the quantizer's widths are the index's dimension (the builder and the loader
  // make them so): one comparison covers both.
  check_invariant(query.dim() == index.centroids_hnsw->dim(),
                  "Query vector length exceeds quantizer input dimension.");
  check_query_values(query.values(), query.dim(), "query");
  check_search_params(params);
  return search_detail::search_checked_query(index, query, params, subset);
}

std::vector<ScoredDoc> search_detail::search_checked_query(const Orvanel& index,
                                                           MultiVector<float> query,
                                                           const SearchParams& params,
                                                           const DocumentSet* subset) {
  const MultiVecTwoLevelProductQuantizer& quantizer = index.quantizer();
  ScratchPool<SearchScratch>::Lease lease(*index.search_scratch);
  SearchScratch& scratch = *lease;
  scratch.fit(index.n_docs());
  if (subset == nullptr) {
    collect_candidates(index, query, params, EveryDocument{}, scratch);
  } else {
    check_invariant(subset->n_docs() == index.n_docs(), "the subset belongs to another index");
    collect_candidates(index, query, params, SubsetDocuments{*subset}, scratch);
  }
  std::vector<ScoredDoc>& candidates = scratch.candidates;
  search_detail::cut_candidates(candidates, params);
  if (candidates.empty()) return {};

  QueryScoringContext context = quantizer.prepare_query(query);
  if (params.k_docs_fully_scored && candidates.size() > *params.k_docs_fully_scored) {
    const uint64_t fully = *params.k_docs_fully_scored;
    const uint64_t partly = std::max(params.k_docs_partly_scored.value_or(fully), fully);
    keep_best_by_centroids(index, context, scratch, candidates, partly);
    if (candidates.size() > fully) {
      keep_best_by_partial_codes(index, context, scratch, candidates, fully);
    }
    if (candidates.empty()) return {};
  }
  if (params.beta && params.k >= 1 && params.k <= candidates.size()) {
    return rerank_with_patience(index, context, candidates, params.k, *params.beta);
  }
  return rerank_all(index, context, candidates, params.k);
}

}  // namespace orvanel
