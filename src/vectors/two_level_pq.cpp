/*
 * Compresses multi-vector documents of f16 tokens by storing, per token, the id of its coarse
 * centroid, a product-quantized code of its residual from that centroid and, when normalize is
 * set, the residual's norm in f16; it also decodes such documents and scores them against a query.
 * train_from_coarse samples tokens, forms their residuals from given coarse assignments and trains
 * codebooks subspace by subspace. The constructor records any shape problem, and check_consistent
 * raises it on each later encode, decode or score. prepare_query builds a QueryScoringContext
 * holding the transposed query and per-subspace lookup tables. score_document reuses that context
 * across documents, caching each centroid's query scores in an open-addressing table, and sums the
 * per-query-token values from the max_sim kernel.
 */
#include "vectors/two_level_pq.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "vectors/errors.hpp"
#include "vectors/kernels.hpp"
#include "vectors/output.hpp"
#include "vectors/parallel.hpp"
#include "vectors/pq_kernels.hpp"
#include "vectors/random.hpp"
#include "vectors/text.hpp"

namespace orvanel {
namespace {

// score_document copies the norms block byte for byte into f16 storage, which yields the right
// values only when the host's byte order matches the stored little-endian order.
static_assert(std::endian::native == std::endian::little, "stored norms are read in place");

// Bytes per token in the id and norm blocks of an encoded document; the code block between them
// takes PQ_M bytes per token.
constexpr uint64_t kIdBytes = 4;
constexpr uint64_t kNormBytes = 2;
// Seeds the shuffle that subsamples training tokens; independent of the PQ seed on purpose, so
// that the PQ seed changes the codebooks but not which tokens they are trained on.
constexpr uint64_t kSampleSeed = 0x243f6a8885a308d3;
// The constructor rejects coarse sets of this size or more, so no valid id equals this value and
// it can mark empty hash slots.
constexpr uint32_t kNoCentroid = std::numeric_limits<uint32_t>::max();
// An empty slot has all low 32 bits set and slot index 0; probes test only the low half of an
// entry.
constexpr uint64_t kEmptySlot = kNoCentroid;
// Tokens whose residuals are encoded together; their residuals (16 KB at dim 128) stay in the
// first-level cache beside one subspace's codebook.
constexpr size_t kEncodeBatch = 32;
// Bound on the cached query-centroid scores of one context (floats): past it the cache starts
// over, so a long query against many documents cannot grow it without limit.
constexpr size_t kMaxCachedScores = size_t(1) << 24;

// Assembles the value byte by byte, so p may have any alignment.
uint32_t read_u32_le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void write_u32_le(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
f16 read_f16_le(const uint8_t* p) {
  return f16{uint16_t(p[0] | p[1] << 8)};
}
void write_f16_le(uint8_t* p, f16 v) {
  p[0] = uint8_t(v.bits);
  p[1] = uint8_t(v.bits >> 8);
}

// Multiplies by an odd constant, which maps distinct 32-bit ids to distinct hashes; callers mask
// the result with a power-of-two capacity minus one.
uint32_t hash_centroid(uint32_t id) {
  return id * 0x9e3779b1u;
}

}  // namespace

// ---- QueryScoringContext ------------------------------------------------------------------------

QueryScoringContext::QueryScoringContext(const MultiVecTwoLevelProductQuantizer* owner, uint64_t q)
    : owner_(owner), q_(q) {}

// The in-use flag is atomic and cannot be moved, so it is not taken from other; the source's count
// is zeroed so it matches its emptied vectors.
QueryScoringContext::QueryScoringContext(QueryScoringContext&& other) noexcept
    : owner_(other.owner_),
      q_(other.q_),
      query_transposed_(std::move(other.query_transposed_)),
      lookup_table_(std::move(other.lookup_table_)),
      centroid_scores_(std::move(other.centroid_scores_)),
      slots_(std::move(other.slots_)),
      n_cached_(std::exchange(other.n_cached_, 0)),
      pending_rows_(std::move(other.pending_rows_)),
      token_slots_(std::move(other.token_slots_)),
      token_scores_(std::move(other.token_scores_)),
      stored_norms_(std::move(other.stored_norms_)),
      norms_(std::move(other.norms_)),
      maxima_(std::move(other.maxima_)) {}

// Rehashes every occupied entry into a table twice as large (1024 at first), so capacities stay
// powers of two and the mask works; the slot indices in the high halves are kept, so
// centroid_scores_ rows stay valid.
void QueryScoringContext::grow_slots() {
  // Keeps the load at most one half.
  const size_t capacity = std::max<size_t>(1024, 2 * slots_.size());
  std::vector<uint64_t> grown(capacity, kEmptySlot);
  const size_t mask = capacity - 1;
  for (const uint64_t entry : slots_) {
    if (uint32_t(entry) == kNoCentroid) continue;
    // Linear probing; the new table is at most half full, so an empty slot is always reached.
    size_t at = hash_centroid(uint32_t(entry)) & mask;
    while (uint32_t(grown[at]) != kNoCentroid) at = (at + 1) & mask;
    grown[at] = entry;
  }
  slots_ = std::move(grown);
}

// Returns the score-row index of a centroid and whether it was just assigned; new centroids get
// consecutive indices in insertion order, which score_document relies on to place their scores.
inline std::pair<uint32_t, bool> QueryScoringContext::find_or_insert(uint32_t centroid) {
  // Grows before inserting when the load would pass one half: 1024 slots hold 512 entries, and the
  // 513th insertion first doubles the table. An empty table grows to 1024 on the first call.
  if (2 * (n_cached_ + 1) > slots_.size()) grow_slots();
  const size_t mask = slots_.size() - 1;
  size_t at = hash_centroid(centroid) & mask;
  while (true) {
    const uint64_t entry = slots_[at];
    // The low half of an entry holds the centroid id, the high half its score-row index.
    if (uint32_t(entry) == centroid) return {uint32_t(entry >> 32), false};
    if (uint32_t(entry) == kNoCentroid) break;
    at = (at + 1) & mask;
  }
  const uint32_t slot = uint32_t(n_cached_++);
  slots_[at] = uint64_t(slot) << 32 | centroid;
  return {slot, true};
}

// Empties the table in place, keeping its capacity; row numbering restarts at 0.
void QueryScoringContext::clear_cache() {
  std::fill(slots_.begin(), slots_.end(), kEmptySlot);
  n_cached_ = 0;
  centroid_scores_.clear();
}

// ---- MultiVecTwoLevelProductQuantizer -----------------------------------------------------------

MultiVecTwoLevelProductQuantizer::MultiVecTwoLevelProductQuantizer(
    uint64_t token_dim, uint64_t dsub, DenseDatasetGeneric<float> coarse_centroids,
    std::vector<Codebook> codebooks, bool normalize)
    : token_dim(token_dim),
      dsub(dsub),
      coarse_centroids(std::move(coarse_centroids)),
      codebooks(std::move(codebooks)),
      normalize(normalize) {
  // Problems are recorded rather than thrown, so a quantizer without codebooks can be built, as
  // train_from_coarse does, and fails only when check_consistent runs.
  if (token_dim == 0 || token_dim % PQ_M != 0) {
    problem_ = format("token_dim ({}) must be divisible by M ({})", token_dim, PQ_M);
  } else if (dsub * PQ_M != token_dim) {
    problem_ = format("dsub ({}) must equal token_dim ({}) / M ({})", dsub, token_dim, PQ_M);
  } else if (this->coarse_centroids.dim() != token_dim) {
    problem_ = format("coarse centroids have dim {}, expected token_dim ({})",
                      this->coarse_centroids.dim(), token_dim);
  } else if (this->coarse_centroids.n_vecs() >= kNoCentroid) {
    problem_ = format("{} coarse centroids do not fit 32-bit ids", this->coarse_centroids.n_vecs());
  } else {
    problem_ = pq_codebooks_problem(this->codebooks, dsub);
  }
  if (problem_.empty()) encoding_ = PqEncodingTable(this->codebooks, dsub);
}

void MultiVecTwoLevelProductQuantizer::check_consistent() const {
  if (!problem_.empty()) throw InternalFault(problem_);
}

// Writes the widened token minus centroid id into r and returns the residual's norm, or 1 when
// normalize is off. It checks only the id and never calls check_consistent. Example: a residual
// (3, 4) becomes (0.6, 0.8) and 5 is returned.
float MultiVecTwoLevelProductQuantizer::residual(const f16* x, uint64_t id, float* r) const {
  check_invariant(id < n_centroids(), "Index out of bounds.");
  const float* centroid = coarse_centroids.data().data() + id * token_dim;
  kernels().widen_f16(x, r, token_dim);
  for (size_t k = 0; k < token_dim; ++k) r[k] = r[k] - centroid[k];
  if (!normalize) return 1.0f;
  float s = 0;
  for (size_t k = 0; k < token_dim; ++k) s = s + r[k] * r[k];
  // The floor keeps a token equal to its centroid from dividing by zero; its residual stays zero.
  const float norm = std::fmax(std::sqrt(s), 1e-12f);
  const float inverse = 1.0f / norm;
  for (size_t k = 0; k < token_dim; ++k) r[k] = r[k] * inverse;
  return norm;
}

MultiVecTwoLevelProductQuantizer MultiVecTwoLevelProductQuantizer::train_from_coarse(
    MultiVector<f16> training_vectors, std::span<const f16> coarse_centroids, uint64_t n_centroids,
    std::span<const uint64_t> assignments, uint64_t sample_size, uint64_t n_iter, bool normalize,
    std::optional<uint64_t> seed) {
  const uint64_t token_dim = training_vectors.dim();
  std::vector<float> widened(coarse_centroids.size());
  kernels().widen_f16(coarse_centroids.data(), widened.data(), widened.size());
  DenseDatasetGeneric<float> coarse(std::move(widened), n_centroids, DenseScalarEncoder{token_dim});

  const uint64_t n_tokens = training_vectors.size();
  if (token_dim % PQ_M != 0) {
    throw InternalFault(format("token_dim ({}) must be divisible by M ({})", token_dim, PQ_M));
  }
  if (assignments.size() != n_tokens) {
    throw InternalFault(
        format("assignments.len={} must equal n_tokens={}", assignments.size(), n_tokens));
  }
  const uint64_t dsub = token_dim / PQ_M;
  write_stdout(format(
      "train_from_coarse: {} tokens × dim={}, {} coarse centroids, M={}, dsub={}, sample={}, "
      "normalize={}\n",
      n_tokens, token_dim, n_centroids, PQ_M, dsub, sample_size, normalize));

  // Indices of the tokens trained on: all of them, or the first sample_size of a fixed-seed
  // shuffle, sorted back into corpus order. With 1000 tokens and sample_size 200, 200 distinct
  // indices remain.
  std::vector<uint64_t> chosen(n_tokens);
  std::iota(chosen.begin(), chosen.end(), uint64_t(0));
  if (sample_size < n_tokens) {
    Rng rng(kSampleSeed);
    rng.shuffle(std::span<uint64_t>(chosen));
    chosen.resize(sample_size);
    std::sort(chosen.begin(), chosen.end());
  }
  write_stdout(format("  Step 1: computing {} training residuals...\n", sample_size));

  // The codebooks are not known yet; a quantizer without them computes the residuals. They are
  // never held whole (for a large sample that matrix would be twice the f16 corpus): each
  // subspace task computes its own columns, from one scale factor per token computed here.
  MultiVecTwoLevelProductQuantizer residuals_of(token_dim, dsub, std::move(coarse), {}, normalize);
  const f16* values = training_vectors.values().data();
  std::vector<float> inverse_norms;
  if (normalize) {
    inverse_norms.resize(chosen.size());
    parallel_for_ranges(chosen.size(), [&](size_t begin, size_t end) {
      std::vector<float> r(token_dim);
      for (size_t i = begin; i < end; ++i) {
        const float norm = residuals_of.residual(values + chosen[i] * token_dim,
                                                 assignments[chosen[i]], r.data());
        // Only the inverse norm is kept; fill_subspace recomputes the elements of r for each
        // subspace.
        inverse_norms[i] = 1.0f / norm;
      }
    });
  } else {
    // residual() is not called on this path, so ids are bounds-checked here before fill_subspace
    // uses them to index centroid rows.
    for (size_t i = 0; i < chosen.size(); ++i) {
      check_invariant(assignments[chosen[i]] < n_centroids, "Index out of bounds.");
    }
  }
  // Element k of a residual is (x_k - c_k), times the token's inverse norm: the same operations,
  // in the same order, as residual() applies to the whole row.
  const float* centroids = residuals_of.coarse_centroids.data().data();
  // Passed to train_subspaces: writes subspace m of every chosen residual into out as a
  // chosen.size() × dsub row-major block.
  const auto fill_subspace = [&](size_t m, float* out) {
    for (size_t i = 0; i < chosen.size(); ++i) {
      const f16* x = values + chosen[i] * token_dim + m * dsub;
      const float* c = centroids + assignments[chosen[i]] * token_dim + m * dsub;
      for (size_t k = 0; k < dsub; ++k) {
        const float r = f16_to_f32(x[k]) - c[k];
        out[i * dsub + k] = normalize ? r * inverse_norms[i] : r;
      }
    }
  };

  write_stdout(format("  Step 2: training PQ ({} subspaces × {} centroids, {} iters)...\n", PQ_M,
                      PQ_N_CODEWORDS, n_iter));
  ProductQuantizer pq =
      ProductQuantizer::train_subspaces(chosen.size(), token_dim, fill_subspace, n_iter, seed);
  write_stdout("  train_from_coarse complete.\n");
  // The widened centroids are moved out of the helper quantizer rather than widened again.
  return MultiVecTwoLevelProductQuantizer(token_dim, dsub, std::move(residuals_of.coarse_centroids),
                                          std::move(pq).take_codebooks(), normalize);
}

// Allocates exactly n × output_dim() bytes, the size encode_document_into checks for.
std::vector<uint8_t> MultiVecTwoLevelProductQuantizer::encode_document(
    std::span<const f16> vectors, std::span<const uint64_t> assignments) const {
  const MultiVector<f16> doc(vectors, token_dim);
  std::vector<uint8_t> out(doc.size() * output_dim());
  encode_document_into(vectors, assignments, out);
  return out;
}

void MultiVecTwoLevelProductQuantizer::encode_document_into(std::span<const f16> vectors,
                                                            std::span<const uint64_t> assignments,
                                                            std::span<uint8_t> out) const {
  check_consistent();
  const MultiVector<f16> doc(vectors, token_dim);
  const size_t n = doc.size();
  if (assignments.size() != n) {
    throw InternalFault(format("assignments.len={} must equal n_tokens={}", assignments.size(), n));
  }
  check_invariant(
      out.size() == n * output_dim(),
      format("encode_document: output holds {} bytes, expected {}", out.size(), n * output_dim()));
  // Three blocks in token order: ids, codes, then norms when normalize is on. For n = 3 and PQ_M =
  // 16 the codes start at byte 12 and the norms at byte 60.
  uint8_t* ids = out.data();
  uint8_t* codes = ids + kIdBytes * n;
  uint8_t* norms = codes + PQ_M * n;
  // Residuals are encoded a batch of tokens at a time: the encoder then scores the whole batch
  // against one subspace's codebook while it is in cache.
  const size_t batch = std::min<size_t>(n, kEncodeBatch);
  // Scratch for one batch of residuals; with n = 70 the batches hold 32, 32 and 6 tokens, and only
  // the first count rows are encoded.
  std::vector<float> r(batch * token_dim);
  for (size_t first = 0; first < n; first += batch) {
    const size_t count = std::min(batch, n - first);
    for (size_t i = 0; i < count; ++i) {
      const size_t j = first + i;
      // The full 64-bit id is checked: truncating it to the stored 32 bits first could turn a
      // bad assignment into a valid-looking one.
      const float norm =
          residual(vectors.data() + j * token_dim, assignments[j], r.data() + i * token_dim);
      write_u32_le(ids + kIdBytes * j, uint32_t(assignments[j]));
      if (normalize) write_f16_le(norms + kNormBytes * j, f32_to_f16(norm));
    }
    // The batch's codes go to token first's offset in the code block, PQ_M bytes per token.
    encoding_.encode(r.data(), count, codes + PQ_M * first);
  }
}

// Rebuilds approximate float tokens: the centroid plus one codeword per subspace, with the
// codeword sum rescaled by the stored norm when normalize is on.
OwnedMultiVector<float> MultiVecTwoLevelProductQuantizer::decode_document(
    std::span<const uint8_t> group) const {
  check_consistent();
  const MultiVector<uint8_t> doc(group, output_dim());
  const size_t n = doc.size();
  const uint8_t* ids = group.data();
  const uint8_t* codes = ids + kIdBytes * n;
  const uint8_t* norms = codes + PQ_M * n;
  std::vector<float> out(n * token_dim);
  for (size_t j = 0; j < n; ++j) {
    const std::span<const float> centroid = coarse_centroids.get(read_u32_le(ids + kIdBytes * j));
    float* token = out.data() + j * token_dim;
    std::copy(centroid.begin(), centroid.end(), token);
    const uint8_t* code = codes + PQ_M * j;
    for (size_t m = 0; m < PQ_M; ++m) {
      const float* cw = codebooks[m].data().data() + size_t(code[m]) * dsub;
      float* part = token + m * dsub;
      for (size_t k = 0; k < dsub; ++k) part[k] = part[k] + cw[k];
    }
    if (normalize) {
      const float w = f16_to_f32(read_f16_le(norms + kNormBytes * j));
      for (size_t k = 0; k < token_dim; ++k) {
        // token - centroid is the codeword sum, a quantized unit residual; multiplying it by the
        // stored norm w restores its length, undoing residual()'s division.
        token[k] = centroid[k] + (token[k] - centroid[k]) * w;
      }
    }
  }
  return OwnedMultiVector<float>(std::move(out), token_dim);
}

QueryScoringContext MultiVecTwoLevelProductQuantizer::prepare_query(
    MultiVector<float> query) const {
  check_consistent();
  if (query.dim() != token_dim) {
    throw InternalFault(format("Query dim ({}) must match token_dim ({})", query.dim(), token_dim));
  }
  const size_t q = query.size();
  QueryScoringContext context(this, q);
  const float* values = query.values().data();
  // Element (k, t) is component k of query token t, so the rows of subspace m form a dsub × q
  // matrix at offset m × dsub × q.
  context.query_transposed_.resize(token_dim * q);
  for (size_t t = 0; t < q; ++t) {
    for (size_t k = 0; k < token_dim; ++k) {
      context.query_transposed_[k * q + t] = values[t * token_dim + k];
    }
  }
  context.lookup_table_.resize(PQ_M * PQ_N_CODEWORDS * q);
  // An empty query gets empty tables, and score_document returns 0 for it.
  if (q == 0) return context;
  const detail::PqKernelTable& kernel = detail::pq_kernels();
  std::vector<const float*> codewords(PQ_N_CODEWORDS);
  for (size_t m = 0; m < PQ_M; ++m) {
    for (size_t c = 0; c < PQ_N_CODEWORDS; ++c) {
      codewords[c] = codebooks[m].data().data() + c * dsub;
    }
    // Multiplies each codeword of subspace m with that subspace's slice of the transposed query,
    // filling its PQ_N_CODEWORDS × q block of the lookup table.
    kernel.rows_times_matrix(codewords.data(), PQ_N_CODEWORDS, dsub,
                             context.query_transposed_.data() + m * dsub * q, q,
                             context.lookup_table_.data() + m * PQ_N_CODEWORDS * q, q);
  }
  return context;
}

float MultiVecTwoLevelProductQuantizer::score_document(QueryScoringContext& context,
                                                       std::span<const uint8_t> group) const {
  check_consistent();
  check_invariant(context.owner_ == this, "QueryScoringContext was prepared by another quantizer");
  // Claims the context; a second scorer using it at the same time throws rather than sharing its
  // scratch vectors.
  if (context.in_use_.exchange(true, std::memory_order_acquire)) {
    throw InternalFault("QueryScoringContext is already in use by another scorer");
  }
  // Clears the claim on every exit, including the throws below.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false, std::memory_order_release); }
  } release{context.in_use_};

  const MultiVector<uint8_t> doc(group, output_dim());
  const size_t n = doc.size();
  const size_t q = context.q_;
  const uint8_t* ids = group.data();
  const uint8_t* codes = ids + kIdBytes * n;
  const uint8_t* norms = codes + PQ_M * n;
  const uint64_t n_centroids = this->n_centroids();
  // Every stored id is checked before use, even for an empty query, because centroid rows are read
  // by id below.
  for (size_t j = 0; j < n; ++j) {
    check_invariant(read_u32_le(ids + kIdBytes * j) < n_centroids, "Index out of bounds.");
  }
  if (q == 0) return 0.0f;

  // Centroid term: the query's inner products with each distinct centroid, computed once per
  // query. The rows of the centroids not seen yet are multiplied with the transposed query at once.
  if ((context.n_cached_ + n) * q > kMaxCachedScores) context.clear_cache();
  // Each token is mapped to its centroid's score row. Only centroids new to the context are
  // queued, in the order their rows were numbered, and an id repeated in the document is queued
  // once.
  context.token_slots_.resize(n);
  context.pending_rows_.clear();
  const float* centroid_rows = coarse_centroids.data().data();
  for (size_t j = 0; j < n; ++j) {
    const uint32_t id = read_u32_le(ids + kIdBytes * j);
    const auto [slot, inserted] = context.find_or_insert(id);
    context.token_slots_[j] = slot;
    if (inserted) context.pending_rows_.push_back(centroid_rows + size_t(id) * token_dim);
  }
  const detail::PqKernelTable& kernel = detail::pq_kernels();
  if (!context.pending_rows_.empty()) {
    const size_t n_new = context.pending_rows_.size();
    // New centroids took the last n_new row numbers: with 10 cached before and 3 new, rows 10 to
    // 12 are filled.
    const size_t first_new = context.n_cached_ - n_new;
    context.centroid_scores_.resize(context.n_cached_ * q);
    kernel.rows_times_matrix(context.pending_rows_.data(), n_new, token_dim,
                             context.query_transposed_.data(), q,
                             context.centroid_scores_.data() + first_new * q, q);
  }
  // Row pointers are taken only after the resize above, which may move centroid_scores_.
  context.token_scores_.resize(n);
  for (size_t j = 0; j < n; ++j) {
    context.token_scores_[j] =
        context.centroid_scores_.data() + size_t(context.token_slots_[j]) * q;
  }

  const float* weights = nullptr;
  if (normalize) {
    // The norms block may sit at any byte offset: copy it out before widening (the stored
    // little-endian order is the host's).
    context.stored_norms_.resize(n);
    context.norms_.resize(n);
    // Skipped when empty, because memcpy needs valid pointers even for zero bytes.
    if (n != 0) std::memcpy(context.stored_norms_.data(), norms, kNormBytes * n);
    kernels().widen_f16(context.stored_norms_.data(), context.norms_.data(), n);
    weights = context.norms_.data();
  }

  // max_sim gets the lookup table, codes, norm weights (null without normalize) and each token's
  // centroid-score row, and writes one value per query token into maxima_.
  context.maxima_.assign(q, -std::numeric_limits<float>::infinity());
  kernel.max_sim(context.lookup_table_.data(), q, codes, weights, context.token_scores_.data(), n,
                 context.maxima_.data());
  float score = 0;
  // The document's score is the sum of those per-query-token values.
  for (size_t t = 0; t < q; ++t) score = score + context.maxima_[t];
  return score;
}

}  // namespace orvanel
