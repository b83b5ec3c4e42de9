// MultiVecTwoLevelProductQuantizer: the encoder of the index's document store, and the query-side
// scoring of stored documents.
//
// A token vector x (f16, token_dim elements) is stored as the id of its coarse centroid c plus the
// M-byte PQ code of the residual r = x - c, M = n_subspaces() = the number of codebooks (32 by
// default; pq_subspaces.hpp has the rule). With `normalize`, r is scaled to unit length first
// and its length is stored as f16, so the token reads back as c + norm * PQ(r / norm).
//
// Encoded document of n tokens (n * output_dim() bytes), arranged by field, not by token:
//   bytes [0, 4n)               n coarse centroid ids, u32 little-endian, in token order
//   bytes [4n, (4 + M)n)        n PQ codes of M bytes, in token order (byte m: subspace m's code)
//   bytes [(4 + M)n, (6 + M)n)  with `normalize` only: n residual norms, f16 little-endian
//
// Scoring with tables (M <= 32, or sub-vectors of at least 2 values): per query, prepare_query
// builds a table of the inner products of every query sub-vector with every codeword;
// score_document then adds M table rows per document token for all query tokens at once, a block of
// subspaces at a time so that the rows it fetches stay in the second-level cache (the whole table,
// M x 256 rows of q padded to 24 floats, is 3.1 MB at M = 128 for 19 query tokens). Scoring by
// decoding (M > 32 with sub-vectors of one value): a table entry would save a single multiply-add
// per token and query token, less than its fetch costs; instead score_document decodes the
// residuals of a document's tokens from the codebooks (256 x token_dim floats in all, whatever M)
// and multiplies them with the query (at dim 384 on one core, 20k tokens and 19 query tokens:
// M = 128 scores from tables in 7 ms against 19 ms decoding, M = 192 in 13 ms against 19, M = 384
// in 66 ms against 28). Either way the query's inner products with the tokens' coarse centroids are
// added, computed once per distinct centroid and query and reused across documents.
//
// The quantizer is immutable after construction and shared read-only between threads; every
// query has its own QueryScoringContext.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quantization/pq.hpp"
#include "quantization/pq_kernels.hpp"
#include "vectors/dense_dataset.hpp"
#include "vectors/f16.hpp"
#include "vectors/multi_vector.hpp"

namespace orvanel {

class MultiVecTwoLevelProductQuantizer;
class QueryBufferPool;

// The per-query scratch of score_document: lookup table, transposed query, cached centroid
// scores and buffers reused from one document to the next. Owned by the thread that searches the
// query; scoring with one context from two threads at once is an InternalFault.
//
// A context starts empty whatever it reuses: its buffers come from a pool the quantizer owns and
// go back there when it is destroyed, so that searching query after query neither allocates nor
// touches fresh pages for each one. The pool keeps one set per context alive at once and frees
// them with the quantizer.
class QueryScoringContext {
 public:
  QueryScoringContext(QueryScoringContext&& other) noexcept;
  QueryScoringContext& operator=(QueryScoringContext&&) = delete;
  QueryScoringContext(const QueryScoringContext&) = delete;
  QueryScoringContext& operator=(const QueryScoringContext&) = delete;
  ~QueryScoringContext();

  // Number of query tokens.
  uint64_t q() const { return q_; }
  // token_dim x q, row-major: column t is query token t.
  std::span<const float> query_transposed() const;
  // M x 256 rows of lookup_stride() floats: entry (m, c, t) at (m * 256 + c) * lookup_stride()
  // + t is the inner product of subspace m of query token t with codeword c of subspace m; the
  // entries past q are zero. Empty when the quantizer scores by decoding.
  std::span<const float> lookup_table() const;
  // q rounded up to whole table rows for the scoring kernels (a multiple of 8).
  uint64_t lookup_stride() const {
    return (q_ + detail::kTableLanes - 1) / detail::kTableLanes * detail::kTableLanes;
  }
  // The subspaces score_partial reads, ascending; empty until prepare_partial.
  std::span<const uint32_t> partial_subspaces() const;

  struct Buffers;

 private:
  friend class MultiVecTwoLevelProductQuantizer;
  QueryScoringContext(const MultiVecTwoLevelProductQuantizer* owner, uint64_t q,
                      std::shared_ptr<QueryBufferPool> pool);

  const MultiVecTwoLevelProductQuantizer* owner_;
  uint64_t q_;
  std::shared_ptr<QueryBufferPool> pool_;  // the owner's
  Buffers* buffers_;                       // owned; returned to the pool by the destructor
  std::atomic<bool> in_use_{false};
};

class MultiVecTwoLevelProductQuantizer {
 public:
  // Up to this many subspaces the per-query tables fit the second-level cache (1 MB at M = 32 for
  // 32 query tokens), so scoring always uses them; a measured threshold, not the default M.
  static constexpr uint64_t kMaxSubspacesAlwaysTabled = 32;
  // Above kMaxSubspacesAlwaysTabled, sub-vectors of at least this many values score from tables
  // (see above).
  static constexpr uint64_t kMinTableDsub = 2;

  // Fields in serialisation order. They are kept as plain members for the index file; treat them
  // as read-only: the encoding table below is derived from `codebooks` at construction.
  uint64_t token_dim;
  uint64_t dsub;                                // token_dim / M
  DenseDatasetGeneric<float> coarse_centroids;  // n_centroids x token_dim
  std::vector<Codebook> codebooks;              // M codebooks of 256 x dsub
  bool normalize;

  // Assembles a quantizer from its fields (training or loading an index). Inconsistent fields
  // (from a corrupt file) are accepted here and reported as an InternalFault by the first
  // operation that uses them.
  MultiVecTwoLevelProductQuantizer(uint64_t token_dim, uint64_t dsub,
                                   DenseDatasetGeneric<float> coarse_centroids,
                                   std::vector<Codebook> codebooks, bool normalize);

  // Trains the PQ part on the residuals of the training tokens against their coarse centroids.
  // training_vectors: n_tokens f16 rows of token_dim; coarse_centroids: n_centroids x token_dim
  // f16 values; assignments: one centroid id per training vector; every training vector is used
  // (the build chooses its sample beforehand). n_iter, seed and n_subspaces (M) go to
  // ProductQuantizer::train. Prints its progress
  // lines. InternalFaults: centroid table length, "token_dim ({}) must be divisible by M ({})"
  // (also for M = 0), "assignments.len={} must equal n_tokens={}", an assignment >= n_centroids
  // ("Index out of bounds."), and those of ProductQuantizer::train.
  static MultiVecTwoLevelProductQuantizer train_from_coarse(
      MultiVector<f16> training_vectors, std::span<const f16> coarse_centroids,
      uint64_t n_centroids, std::span<const uint64_t> assignments, uint64_t n_iter, bool normalize,
      std::optional<uint64_t> seed, uint64_t n_subspaces = kDefaultPqSubspaces);

  // M: PQ code bytes per token, the number of codebooks.
  uint64_t n_subspaces() const { return codebooks.size(); }
  // Bytes per stored token: 4 + M, and 2 more with `normalize` (36 and 38 for M = 32).
  uint64_t output_dim() const { return 4 + n_subspaces() + 2 * uint64_t(normalize); }
  uint64_t n_centroids() const { return coarse_centroids.n_vecs(); }

  // One document: vectors holds n x token_dim f16 values, assignments n centroid ids. Returns
  // n x output_dim() bytes in the layout above. InternalFaults: the MultiVector shape messages,
  // an assignment count other than n, an assignment >= n_centroids ("Index out of bounds.").
  std::vector<uint8_t> encode_document(std::span<const f16> vectors,
                                       std::span<const uint64_t> assignments) const;
  // Writes the same bytes into out, which must hold exactly n x output_dim() bytes.
  void encode_document_into(std::span<const f16> vectors, std::span<const uint64_t> assignments,
                            std::span<uint8_t> out) const;

  // The approximations of a stored document's tokens: n x token_dim f32. InternalFaults: a group
  // length that is not a multiple of output_dim(), a centroid id >= n_centroids.
  OwnedMultiVector<float> decode_document(std::span<const uint8_t> group) const;

  // The scoring context of one query (q x token_dim f32). InternalFault "Query dim ({}) must
  // match token_dim ({})" for another width.
  QueryScoringContext prepare_query(MultiVector<float> query) const;

  // Late-interaction score of a stored document: the sum over query tokens of the best inner
  // product with the document's token approximations. A document without tokens scores -inf
  // (for a query with tokens); a query without tokens scores 0. The context must come from this
  // quantizer's prepare_query. InternalFaults as for decode_document.
  //
  // The f32 operations, per query token t and document token j with centroid c, code bytes b_m
  // and norm w (1 without normalize): the residual term p is
  // - with tables (scores_from_tables()): p = 0, then p = p + table(m, b_m, t) for
  //   m = 0 .. M - 1, each table entry being acc = 0, then
  //   acc = fma(codeword(m, b_m)[k], query_t[m dsub + k], acc) for k = 0 .. dsub - 1;
  // - by decoding: p = 0, then p = fma(r[k], query_t[k], p) for k = 0 .. token_dim - 1, r being
  //   the concatenated codewords.
  // Then p = p * w (only with normalize), v = p + <c, query_t> (that product also an fma chain in
  // element order), best_t = max over j of v (a NaN v never wins), and the score is the sum of
  // best_t in t order.
  float score_document(QueryScoringContext& context, std::span<const uint8_t> group) const;

  // The centroid part of score_document alone: the sum over query tokens of the best inner
  // product with the coarse centroids of the document's tokens, as if every residual were zero
  // (the same centroid products, v = <c, query_t>, best_t and sum as score_document). A cheap
  // estimate for choosing which documents to score in full; the products it computes stay
  // cached in the context for later score_document calls. Checks as score_document.
  //
  // With `floors` (one value per query token), nothing is computed: only the centroids whose
  // products the context holds (from cache_centroids or earlier scoring) count, and best_t
  // starts from floors[t] instead of -inf.
  float score_centroids(QueryScoringContext& context, std::span<const uint8_t> group,
                        std::span<const float> floors = {}) const;

  // Computes the query's products with these centroids (any order, repeats allowed) into the
  // context's cache, where score_document and score_centroids find them. An id >= n_centroids
  // is an InternalFault ("Index out of bounds.").
  void cache_centroids(QueryScoringContext& context, std::span<const uint32_t> ids) const;

  // How many subspaces score_partial reads: a quarter of them, at least one. (On real text at
  // dim 384, a quarter of each residual keeps the best documents among the best 30 of 100 about
  // as often as full scoring of 50 does with centroids alone.)
  uint64_t partial_subspace_count() const { return (n_subspaces() + 3) / 4; }

  // Chooses the partial_subspace_count() subspaces that score_partial reads for this query,
  // those with the largest product of the query's energy in them (the sum of its squared
  // values there) and their codewords' energy (ties to the lower subspace), and builds their
  // tables in the context. Checks as cache_centroids.
  void prepare_partial(QueryScoringContext& context) const;

  // Between score_centroids with floors and score_document: only the tokens on centroids the
  // context holds count, best_t starts from floors[t] (one per query token), and a token's
  // residual term is that of score_document's tables over the chosen subspaces alone
  // (p = 0, then p = p + table(m, b_m, t) for the chosen m in ascending order; p = p * w with
  // normalize; v = p + <c, query_t>). The score is the sum of best_t in t order. Needs
  // prepare_partial on the context first (InternalFault otherwise); checks as score_document.
  float score_partial(QueryScoringContext& context, std::span<const uint8_t> group,
                      std::span<const float> floors) const;

  // Whether score_document uses the per-query tables (M <= kMaxSubspacesAlwaysTabled or dsub >=
  // kMinTableDsub) rather than decoding.
  bool scores_from_tables() const {
    return n_subspaces() <= kMaxSubspacesAlwaysTabled || dsub >= kMinTableDsub;
  }

  // The same hint for the part of a stored document that score_centroids reads with floors:
  // its centroid ids.
  void prefetch_centroid_ids(std::span<const uint8_t> group) const;

  // Starts fetching a stored document's bytes into the cache, so that a later score_document on
  // it waits less on memory. Only a hint: it changes no result and accepts any group.
  static void prefetch_document(std::span<const uint8_t> group);

 private:
  void check_consistent() const;
  // r = widen(x) - centroid `id` (f32); with normalize, r is scaled to unit length and its length
  // returned (else 1). x: token_dim values; r: token_dim floats.
  float residual(const f16* x, uint64_t id, float* r) const;
  // The checks of every call that takes a context: a consistent quantizer and a context of its
  // own, not moved from (InternalFault otherwise).
  void check_context(const QueryScoringContext& context) const;
  // check_context, and a group of whole tokens whose centroid ids exist.
  void check_scorable(const QueryScoringContext& context, std::span<const uint8_t> group) const;
  // Caches the q query products of the n centroids id_of(0 .. n - 1), computing those not
  // cached yet; b.token_slots[j] is then the slot of centroid id_of(j).
  template <class IdOf>
  void cache_centroid_rows(QueryScoringContext::Buffers& b, size_t n, size_t q, IdOf id_of) const;
  // Points b.token_scores[j] at the q query products of token j's centroid (ids: n u32 ids),
  // computing those of the centroids the context has not cached yet.
  void centroid_terms(QueryScoringContext::Buffers& b, const uint8_t* ids, size_t n,
                      size_t q) const;
  // The table of subspace m (256 rows of ld floats, zero past q) into out, from the context's
  // transposed query.
  void subspace_table(const QueryScoringContext::Buffers& b, size_t m, size_t q, size_t ld,
                      float* out) const;
  // The residual terms of score_document, from the context's tables or by decoding (ld: its
  // lookup_stride()): folds the n tokens (codes: n x M bytes; weights: their norms, or nullptr)
  // into b.maxima, given b.token_scores.
  void score_residuals(QueryScoringContext::Buffers& b, const uint8_t* codes, const float* weights,
                       size_t n, size_t q, size_t ld) const;

  std::string problem_;  // empty when the fields are consistent
  PqEncodingTable encoding_;
  // The buffers of the scoring contexts; shared by copies of the quantizer, null only in a
  // moved-from one.
  std::shared_ptr<QueryBufferPool> context_buffers_;
};

// The residual of a token against a centroid, the one rule of training, encoding and the build's
// sampling weights: r = widen(x) - centroid over dim values; with `normalize`, r is then scaled by
// 1 / max(|r|, 1e-12) and that length returned (else 1). x: dim f16 values; centroid and r: dim
// floats.
float token_residual(const f16* x, const float* centroid, uint64_t dim, bool normalize, float* r);

}  // namespace orvanel
