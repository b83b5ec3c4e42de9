#include "quantization/two_level_pq.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "quantization/pq_kernels.hpp"
#include "support/errors.hpp"
#include "support/ordering.hpp"
#include "support/output.hpp"
#include "support/parallel.hpp"
#include "support/scratch_pool.hpp"
#include "support/text.hpp"
#include "vectors/kernels.hpp"

namespace orvanel {
namespace {

static_assert(std::endian::native == std::endian::little, "stored norms are read in place");

constexpr uint64_t kIdBytes = 4;
constexpr uint64_t kNormBytes = 2;
constexpr uint32_t kNoCentroid = std::numeric_limits<uint32_t>::max();
// Tokens whose residuals are encoded together; their residuals (16 KB at dim 128) stay in the
// first-level cache beside one subspace's codebook.
constexpr size_t kEncodeBatch = 32;
// Bound on the cached query-centroid scores of one context (floats): past it the cache starts
// over, so a long query against many documents cannot grow it without limit.
constexpr size_t kMaxCachedScores = size_t(1) << 24;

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

// Allocates on 64-byte boundaries. The scoring tables are read in runs of q floats at random
// rows; a run that starts on a cache line touches a third fewer lines than one that does not.
template <class T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  CacheLineAllocator() = default;
  template <class U>
  CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p, kAlignment); }
  template <class U>
  bool operator==(const CacheLineAllocator<U>&) const noexcept {
    return true;
  }
};
template <class T>
using CacheLineVector = std::vector<T, CacheLineAllocator<T>>;

}  // namespace

// ---- QueryScoringContext ------------------------------------------------------------------------

struct QueryScoringContext::Buffers {
  std::vector<float> query_transposed;
  CacheLineVector<float> lookup_table;

  // Query-centroid inner products: slot s holds q values at centroid_scores[s * q].
  CacheLineVector<float> centroid_scores;
  size_t n_cached = 0;
  // Per centroid id: the stamp of the cache that holds it (high 32 bits) and its slot (low 32
  // bits). An entry is live only under the current stamp, so emptying the cache, for a new
  // query or when it is full, costs one increment instead of a pass over all centroids.
  std::vector<uint64_t> slot_of;
  uint32_t stamp = 0;

  std::vector<const float*> pending_rows;  // coarse rows of the centroids not cached yet
  std::vector<uint32_t> token_slots;       // per document token: its centroid's slot
  std::vector<const float*> token_scores;  // per document token: its centroid's q scores
  std::vector<f16> stored_norms;           // per document token: residual norm as stored
  std::vector<float> norms;                // the same, widened
  std::vector<float> maxima;               // per query token: best over the document's tokens
  // Scoring by decoding: the residuals of a run of document tokens, their row pointers and their
  // inner products with the query tokens.
  std::vector<float> residuals;
  std::vector<const float*> residual_rows;
  std::vector<float> residual_scores;
  std::vector<const float*> codebook_rows;  // the quantizer's codebooks, in subspace order
  // score_partial: the chosen subspaces (ascending), their tables (as in lookup_table, in that
  // order), and a run of tokens' codes in those subspaces.
  std::vector<uint32_t> partial_subspaces;
  CacheLineVector<float> partial_table;
  std::vector<uint8_t> partial_codes;

  // The stamp bits of a live slot_of entry.
  uint64_t live() const { return uint64_t(stamp) << 32; }
  // The cached q products of centroid id, or nullptr when the cache does not hold them.
  const float* cached_scores(uint32_t id, size_t q) const {
    const uint64_t entry = slot_of[id];
    if ((entry & ~uint64_t(kNoCentroid)) != live()) return nullptr;
    return centroid_scores.data() + size_t(uint32_t(entry)) * q;
  }

  // Empties the centroid cache and sizes the slot table for n_centroids ids.
  void clear_cache(uint64_t n_centroids) {
    n_cached = 0;
    if (slot_of.size() < n_centroids) slot_of.resize(n_centroids, 0);
    if (stamp == std::numeric_limits<uint32_t>::max()) {
      std::fill(slot_of.begin(), slot_of.end(), 0);
      stamp = 0;
    }
    ++stamp;
  }

  // Bytes that depend on the queries scored; the slot table scales with the index instead, like
  // the searches' other per-thread tables.
  size_t query_bytes() const {
    return sizeof(float) *
               (query_transposed.capacity() + lookup_table.capacity() + centroid_scores.capacity() +
                norms.capacity() + maxima.capacity() + residuals.capacity() +
                residual_scores.capacity() + partial_table.capacity()) +
           sizeof(const float*) * (pending_rows.capacity() + token_scores.capacity() +
                                   residual_rows.capacity() + codebook_rows.capacity()) +
           sizeof(uint32_t) * (token_slots.capacity() + partial_subspaces.capacity()) +
           sizeof(f16) * stored_norms.capacity() + partial_codes.capacity();
  }
};

// Buffers larger than this are freed instead of kept: an index that once scored a very long
// query should not keep that memory for good.
constexpr size_t kMaxPooledBytes = size_t(64) << 20;

class QueryBufferPool : public ScratchPool<QueryScoringContext::Buffers> {};

QueryScoringContext::QueryScoringContext(const MultiVecTwoLevelProductQuantizer* owner, uint64_t q,
                                         std::shared_ptr<QueryBufferPool> pool)
    : owner_(owner), q_(q), pool_(std::move(pool)) {
  std::unique_ptr<Buffers> buffers = pool_ != nullptr ? pool_->take() : std::make_unique<Buffers>();
  buffers->clear_cache(owner->n_centroids());
  buffers_ = buffers.release();
}

QueryScoringContext::QueryScoringContext(QueryScoringContext&& other) noexcept
    : owner_(other.owner_),
      q_(other.q_),
      pool_(std::move(other.pool_)),
      buffers_(std::exchange(other.buffers_, nullptr)) {}

QueryScoringContext::~QueryScoringContext() {
  if (buffers_ == nullptr) return;
  std::unique_ptr<Buffers> buffers(buffers_);
  if (pool_ != nullptr && buffers->query_bytes() <= kMaxPooledBytes) {
    pool_->give_back(std::move(buffers));
  }
}

// A moved-from context has no buffers: empty views.
std::span<const float> QueryScoringContext::query_transposed() const {
  if (buffers_ == nullptr) return {};
  return buffers_->query_transposed;
}

std::span<const float> QueryScoringContext::lookup_table() const {
  if (buffers_ == nullptr) return {};
  return buffers_->lookup_table;
}

std::span<const uint32_t> QueryScoringContext::partial_subspaces() const {
  if (buffers_ == nullptr) return {};
  return buffers_->partial_subspaces;
}

// ---- MultiVecTwoLevelProductQuantizer -----------------------------------------------------------

MultiVecTwoLevelProductQuantizer::MultiVecTwoLevelProductQuantizer(
    uint64_t token_dim, uint64_t dsub, DenseDatasetGeneric<float> coarse_centroids,
    std::vector<Codebook> codebooks, bool normalize)
    : token_dim(token_dim),
      dsub(dsub),
      coarse_centroids(std::move(coarse_centroids)),
      codebooks(std::move(codebooks)),
      normalize(normalize),
      context_buffers_(std::make_shared<QueryBufferPool>()) {
  // M is the number of codebooks; the stored dsub must cut token_dim into exactly M pieces.
  const uint64_t n_subspaces = this->codebooks.size();
  if (token_dim == 0) {
    problem_ = "token_dim must be > 0";
  } else if (n_subspaces == 0) {
    problem_ = "the product quantizer holds no codebooks";
  } else if (token_dim % n_subspaces != 0 || token_dim / n_subspaces != dsub) {
    problem_ = format(
        "the product quantizer holds {} codebooks of dsub {}, which do not make "
        "token_dim ({})",
        n_subspaces, dsub, token_dim);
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

float token_residual(const f16* x, const float* centroid, uint64_t dim, bool normalize, float* r) {
  kernels().widen_f16(x, r, dim);
  for (size_t k = 0; k < dim; ++k) r[k] = r[k] - centroid[k];
  if (!normalize) return 1.0f;
  float s = 0;
  for (size_t k = 0; k < dim; ++k) s = s + r[k] * r[k];
  const float norm = std::fmax(std::sqrt(s), 1e-12f);
  const float inverse = 1.0f / norm;
  for (size_t k = 0; k < dim; ++k) r[k] = r[k] * inverse;
  return norm;
}

float MultiVecTwoLevelProductQuantizer::residual(const f16* x, uint64_t id, float* r) const {
  check_invariant(id < n_centroids(), "Index out of bounds.");
  return token_residual(x, coarse_centroids.data().data() + id * token_dim, token_dim, normalize,
                        r);
}

MultiVecTwoLevelProductQuantizer MultiVecTwoLevelProductQuantizer::train_from_coarse(
    MultiVector<f16> training_vectors, std::span<const f16> coarse_centroids, uint64_t n_centroids,
    std::span<const uint64_t> assignments, uint64_t n_iter, bool normalize,
    std::optional<uint64_t> seed, uint64_t n_subspaces) {
  const uint64_t token_dim = training_vectors.dim();
  Buffer<float> widened(coarse_centroids.size());
  kernels().widen_f16(coarse_centroids.data(), widened.data(), widened.size());
  DenseDatasetGeneric<float> coarse(std::move(widened), n_centroids, DenseScalarEncoder{token_dim});

  const uint64_t n_tokens = training_vectors.size();
  if (n_subspaces == 0 || token_dim % n_subspaces != 0) {
    throw InternalFault(
        format("token_dim ({}) must be divisible by M ({})", token_dim, n_subspaces));
  }
  if (assignments.size() != n_tokens) {
    throw InternalFault(
        format("assignments.len={} must equal n_tokens={}", assignments.size(), n_tokens));
  }
  const uint64_t dsub = token_dim / n_subspaces;
  write_stdout(format(
      "train_from_coarse: {} tokens × dim={}, {} coarse centroids, M={}, dsub={}, sample={}, "
      "normalize={}\n",
      n_tokens, token_dim, n_centroids, n_subspaces, dsub, n_tokens, normalize));
  write_stdout(format("  Step 1: computing {} training residuals...\n", n_tokens));

  // The codebooks are not known yet; a quantizer without them computes the residuals. They are
  // never held whole (for a large sample that matrix would be twice the f16 corpus): each
  // subspace task computes its own columns, from one scale factor per token computed here.
  MultiVecTwoLevelProductQuantizer residuals_of(token_dim, dsub, std::move(coarse), {}, normalize);
  const f16* values = training_vectors.values().data();
  std::vector<float> inverse_norms;
  if (normalize) {
    inverse_norms.resize(n_tokens);
    parallel_for_ranges(n_tokens, [&](size_t begin, size_t end) {
      std::vector<float> r(token_dim);
      for (size_t i = begin; i < end; ++i) {
        const float norm = residuals_of.residual(values + i * token_dim, assignments[i], r.data());
        inverse_norms[i] = 1.0f / norm;
      }
    });
  } else {
    for (size_t i = 0; i < n_tokens; ++i) {
      check_invariant(assignments[i] < n_centroids, "Index out of bounds.");
    }
  }
  // Element k of a residual is (x_k - c_k), times the token's inverse norm: the same operations,
  // in the same order, as token_residual() applies to the whole row.
  const float* centroids = residuals_of.coarse_centroids.data().data();
  const auto fill_subspace = [&](size_t m, float* out) {
    for (size_t i = 0; i < n_tokens; ++i) {
      const f16* x = values + i * token_dim + m * dsub;
      const float* c = centroids + assignments[i] * token_dim + m * dsub;
      for (size_t k = 0; k < dsub; ++k) {
        const float r = f16_to_f32(x[k]) - c[k];
        out[i * dsub + k] = normalize ? r * inverse_norms[i] : r;
      }
    }
  };

  write_stdout(format("  Step 2: training PQ ({} subspaces × {} centroids, {} iters)...\n",
                      n_subspaces, PQ_N_CODEWORDS, n_iter));
  ProductQuantizer pq = ProductQuantizer::train_subspaces(n_tokens, token_dim, fill_subspace,
                                                          n_iter, seed, n_subspaces);
  write_stdout("  train_from_coarse complete.\n");
  return MultiVecTwoLevelProductQuantizer(token_dim, dsub, std::move(residuals_of.coarse_centroids),
                                          std::move(pq).take_codebooks(), normalize);
}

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
  const uint64_t code_bytes = n_subspaces();
  uint8_t* ids = out.data();
  uint8_t* codes = ids + kIdBytes * n;
  uint8_t* norms = codes + code_bytes * n;
  // Residuals are encoded a batch of tokens at a time: the encoder then scores the whole batch
  // against one subspace's codebook while it is in cache.
  const size_t batch = std::min<size_t>(n, kEncodeBatch);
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
    encoding_.encode(r.data(), count, codes + code_bytes * first);
  }
}

OwnedMultiVector<float> MultiVecTwoLevelProductQuantizer::decode_document(
    std::span<const uint8_t> group) const {
  check_consistent();
  const MultiVector<uint8_t> doc(group, output_dim());
  const size_t n = doc.size();
  const uint64_t code_bytes = n_subspaces();
  const uint8_t* ids = group.data();
  const uint8_t* codes = ids + kIdBytes * n;
  const uint8_t* norms = codes + code_bytes * n;
  std::vector<float> out(n * token_dim);
  for (size_t j = 0; j < n; ++j) {
    const std::span<const float> centroid = coarse_centroids.get(read_u32_le(ids + kIdBytes * j));
    float* token = out.data() + j * token_dim;
    std::copy(centroid.begin(), centroid.end(), token);
    const uint8_t* code = codes + code_bytes * j;
    for (size_t m = 0; m < code_bytes; ++m) {
      const float* cw = codebooks[m].data().data() + size_t(code[m]) * dsub;
      float* part = token + m * dsub;
      for (size_t k = 0; k < dsub; ++k) part[k] = part[k] + cw[k];
    }
    if (normalize) {
      const float w = f16_to_f32(read_f16_le(norms + kNormBytes * j));
      for (size_t k = 0; k < token_dim; ++k) {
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
  QueryScoringContext context(this, q, context_buffers_);
  QueryScoringContext::Buffers& b = *context.buffers_;
  const float* values = query.values().data();
  b.partial_subspaces.clear();
  b.query_transposed.resize(token_dim * q);
  for (size_t t = 0; t < q; ++t) {
    for (size_t k = 0; k < token_dim; ++k) {
      b.query_transposed[k * q + t] = values[t * token_dim + k];
    }
  }
  if (!scores_from_tables()) {
    b.lookup_table.clear();
    return context;
  }
  // The columns past q stay zero: table_sums adds them along with the others.
  const size_t ld = context.lookup_stride();
  b.lookup_table.assign(n_subspaces() * PQ_N_CODEWORDS * ld, 0.0f);
  if (q == 0) return context;
  for (size_t m = 0; m < n_subspaces(); ++m) {
    subspace_table(b, m, q, ld, b.lookup_table.data() + m * PQ_N_CODEWORDS * ld);
  }
  return context;
}

void MultiVecTwoLevelProductQuantizer::subspace_table(const QueryScoringContext::Buffers& b,
                                                      size_t m, size_t q, size_t ld,
                                                      float* out) const {
  std::array<const float*, PQ_N_CODEWORDS> codewords;
  for (size_t c = 0; c < PQ_N_CODEWORDS; ++c) codewords[c] = codebooks[m].data().data() + c * dsub;
  detail::pq_kernels().rows_times_matrix(codewords.data(), PQ_N_CODEWORDS, dsub,
                                         b.query_transposed.data() + m * dsub * q, q, out, ld);
}

namespace {

// The residuals of n tokens (codes: n x n_subspaces bytes) into out (n rows of n_subspaces * dsub
// floats): codeword code[m] of every codebook m (rows[m], 256 x dsub floats) side by side. D is
// dsub when known at compile time, which turns each codeword's copy into a move or two; 0 takes it
// from dsub.
template <size_t D>
void concatenate_codewords_of(const float* const* rows, size_t n_subspaces, size_t dsub,
                              const uint8_t* codes, size_t n, float* out) {
  const size_t length = D != 0 ? D : dsub;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* code = codes + i * n_subspaces;
    float* row = out + i * n_subspaces * length;
    for (size_t m = 0; m < n_subspaces; ++m) {
      const float* cw = rows[m] + size_t(code[m]) * length;
      for (size_t k = 0; k < length; ++k) row[m * length + k] = cw[k];
    }
  }
}

void concatenate_codewords(const float* const* rows, size_t n_subspaces, size_t dsub,
                           const uint8_t* codes, size_t n, float* out) {
  switch (dsub) {
    case 1:
      return concatenate_codewords_of<1>(rows, n_subspaces, dsub, codes, n, out);
    case 2:
      return concatenate_codewords_of<2>(rows, n_subspaces, dsub, codes, n, out);
    case 4:
      return concatenate_codewords_of<4>(rows, n_subspaces, dsub, codes, n, out);
    default:
      return concatenate_codewords_of<0>(rows, n_subspaces, dsub, codes, n, out);
  }
}

// The code bytes of a run's tokens when their scores serve max_sim as the table of a single
// subspace: their positions in the run. The same kernel then folds them into the maxima with
// the norms and centroid terms (p = 0 + score: the score itself, which is never a negative zero).
constexpr auto kPositions = [] {
  std::array<uint8_t, PQ_N_CODEWORDS> positions{};
  for (size_t i = 0; i < PQ_N_CODEWORDS; ++i) positions[i] = uint8_t(i);
  return positions;
}();

}  // namespace

void MultiVecTwoLevelProductQuantizer::score_residuals(QueryScoringContext::Buffers& b,
                                                       const uint8_t* codes, const float* weights,
                                                       size_t n, size_t q, size_t ld) const {
  // Runs of up to 256 tokens: the residual scores of a run (table sums, or decoded residuals
  // times the query), then their fold into the maxima.
  const detail::PqKernelTable& kernel = detail::pq_kernels();
  const bool tables = scores_from_tables();
  const size_t m_count = n_subspaces();
  const size_t run = std::min<size_t>(n, PQ_N_CODEWORDS);
  b.residual_scores.resize(run * ld);
  if (!tables) {
    b.residuals.resize(run * token_dim);
    b.residual_rows.resize(run);
    b.codebook_rows.resize(m_count);
    for (size_t m = 0; m < m_count; ++m) b.codebook_rows[m] = codebooks[m].data().data();
    for (size_t i = 0; i < run; ++i) b.residual_rows[i] = b.residuals.data() + i * token_dim;
  }
  for (size_t first = 0; first < n; first += run) {
    const size_t count = std::min(run, n - first);
    const uint8_t* run_codes = codes + first * m_count;
    if (tables) {
      kernel.table_sums(b.lookup_table.data(), m_count, ld, run_codes, count,
                        b.residual_scores.data());
    } else {
      concatenate_codewords(b.codebook_rows.data(), m_count, dsub, run_codes, count,
                            b.residuals.data());
      kernel.rows_times_matrix(b.residual_rows.data(), count, token_dim, b.query_transposed.data(),
                               q, b.residual_scores.data(), ld);
    }
    kernel.max_sim(b.residual_scores.data(), 1, ld, q, kPositions.data(),
                   weights == nullptr ? nullptr : weights + first, b.token_scores.data() + first,
                   count, b.maxima.data());
  }
}

namespace {

// Marks a scoring context busy for one scoring call, so that a second thread scoring with it at
// the same time fails instead of corrupting its buffers.
class ContextUse {
 public:
  explicit ContextUse(std::atomic<bool>& flag) : flag_(flag) {
    if (flag_.exchange(true, std::memory_order_acquire)) {
      throw InternalFault("QueryScoringContext is already in use by another scorer");
    }
  }
  ContextUse(const ContextUse&) = delete;
  ContextUse& operator=(const ContextUse&) = delete;
  ~ContextUse() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

template <class IdOf>
void MultiVecTwoLevelProductQuantizer::cache_centroid_rows(QueryScoringContext::Buffers& b,
                                                           size_t n, size_t q, IdOf id_of) const {
  // The query's inner products with each distinct centroid, computed once per query. The rows
  // of the centroids not seen yet are multiplied with the transposed query at once.
  if ((b.n_cached + n) * q > kMaxCachedScores) b.clear_cache(n_centroids());
  b.token_slots.resize(n);
  b.pending_rows.clear();
  const float* centroid_rows = coarse_centroids.data().data();
  const uint64_t live = b.live();
  for (size_t j = 0; j < n; ++j) {
    const uint32_t id = id_of(j);
    uint64_t& entry = b.slot_of[id];
    if ((entry & ~uint64_t(kNoCentroid)) != live) {
      entry = live | b.n_cached++;
      b.pending_rows.push_back(centroid_rows + size_t(id) * token_dim);
    }
    b.token_slots[j] = uint32_t(entry);
  }
  if (!b.pending_rows.empty()) {
    const size_t n_new = b.pending_rows.size();
    const size_t first_new = b.n_cached - n_new;
    b.centroid_scores.resize(b.n_cached * q);
    detail::pq_kernels().rows_times_matrix(b.pending_rows.data(), n_new, token_dim,
                                           b.query_transposed.data(), q,
                                           b.centroid_scores.data() + first_new * q, q);
  }
}

void MultiVecTwoLevelProductQuantizer::centroid_terms(QueryScoringContext::Buffers& b,
                                                      const uint8_t* ids, size_t n,
                                                      size_t q) const {
  cache_centroid_rows(b, n, q, [&](size_t j) { return read_u32_le(ids + kIdBytes * j); });
  // Pointers only now: the table may have moved while it grew.
  b.token_scores.resize(n);
  const float* scores = b.centroid_scores.data();
  for (size_t j = 0; j < n; ++j) b.token_scores[j] = scores + size_t(b.token_slots[j]) * q;
}

void MultiVecTwoLevelProductQuantizer::cache_centroids(QueryScoringContext& context,
                                                       std::span<const uint32_t> ids) const {
  check_context(context);
  for (uint32_t id : ids) check_invariant(id < n_centroids(), "Index out of bounds.");
  const ContextUse use(context.in_use_);
  if (context.q_ == 0 || ids.empty()) return;
  cache_centroid_rows(*context.buffers_, ids.size(), context.q_, [&](size_t j) { return ids[j]; });
}

void MultiVecTwoLevelProductQuantizer::prefetch_document(std::span<const uint8_t> group) {
  constexpr size_t kLine = 64;
  for (size_t at = 0; at < group.size(); at += kLine) __builtin_prefetch(group.data() + at);
}

void MultiVecTwoLevelProductQuantizer::prefetch_centroid_ids(std::span<const uint8_t> group) const {
  prefetch_document(group.first(group.size() / output_dim() * kIdBytes));
}

void MultiVecTwoLevelProductQuantizer::check_context(const QueryScoringContext& context) const {
  check_consistent();
  check_invariant(context.owner_ == this, "QueryScoringContext was prepared by another quantizer");
  check_invariant(context.buffers_ != nullptr, "QueryScoringContext was moved from");
}

void MultiVecTwoLevelProductQuantizer::check_scorable(const QueryScoringContext& context,
                                                      std::span<const uint8_t> group) const {
  check_context(context);
  const MultiVector<uint8_t> doc(group, output_dim());
  const uint64_t n_centroids = this->n_centroids();
  for (size_t j = 0; j < doc.size(); ++j) {
    check_invariant(read_u32_le(group.data() + kIdBytes * j) < n_centroids, "Index out of bounds.");
  }
}

float MultiVecTwoLevelProductQuantizer::score_centroids(QueryScoringContext& context,
                                                        std::span<const uint8_t> group,
                                                        std::span<const float> floors) const {
  check_scorable(context, group);
  check_invariant(floors.empty() || floors.size() == context.q_,
                  "score_centroids needs one floor per query token");
  const ContextUse use(context.in_use_);
  const size_t n = group.size() / output_dim();
  const size_t q = context.q_;
  if (q == 0) return 0.0f;
  QueryScoringContext::Buffers& b = *context.buffers_;
  if (floors.empty()) {
    centroid_terms(b, group.data(), n, q);
    b.maxima.assign(q, -std::numeric_limits<float>::infinity());
  } else {
    // Only the cached centroids, none computed: the tokens on the others are left out.
    b.token_scores.clear();
    for (size_t j = 0; j < n; ++j) {
      const float* v = b.cached_scores(read_u32_le(group.data() + kIdBytes * j), q);
      if (v != nullptr) b.token_scores.push_back(v);
    }
    b.maxima.assign(floors.begin(), floors.end());
  }
  float* maxima = b.maxima.data();
  for (const float* v : b.token_scores) {
    for (size_t t = 0; t < q; ++t) maxima[t] = v[t] > maxima[t] ? v[t] : maxima[t];
  }
  float score = 0;
  for (size_t t = 0; t < q; ++t) score = score + maxima[t];
  return score;
}

void MultiVecTwoLevelProductQuantizer::prepare_partial(QueryScoringContext& context) const {
  check_context(context);
  const ContextUse use(context.in_use_);
  QueryScoringContext::Buffers& b = *context.buffers_;
  const size_t q = context.q_;
  const size_t m_count = n_subspaces();
  // The expected size of a subspace's residual term for this query: the query's energy in it
  // times its codewords' mean energy (residuals are spread unevenly over the dimensions, and
  // so is a query).
  std::vector<float> weight(m_count);
  for (size_t m = 0; m < m_count; ++m) {
    float query_energy = 0;
    for (size_t k = m * dsub; k < (m + 1) * dsub; ++k) {
      for (size_t t = 0; t < q; ++t) {
        const float v = b.query_transposed[k * q + t];
        query_energy += v * v;
      }
    }
    float codeword_energy = 0;
    for (float v : codebooks[m].data()) codeword_energy += v * v;
    weight[m] = query_energy * codeword_energy;
  }
  std::vector<uint32_t>& chosen = b.partial_subspaces;
  chosen.resize(m_count);
  for (size_t m = 0; m < m_count; ++m) chosen[m] = uint32_t(m);
  std::stable_sort(chosen.begin(), chosen.end(), [&](uint32_t x, uint32_t y) {
    return descending_nan_last(weight[x], weight[y]);
  });
  chosen.resize(partial_subspace_count());
  std::sort(chosen.begin(), chosen.end());
  const size_t ld = context.lookup_stride();
  b.partial_table.assign(chosen.size() * PQ_N_CODEWORDS * ld, 0.0f);
  if (q == 0) return;
  for (size_t i = 0; i < chosen.size(); ++i) {
    subspace_table(b, chosen[i], q, ld, b.partial_table.data() + i * PQ_N_CODEWORDS * ld);
  }
}

float MultiVecTwoLevelProductQuantizer::score_partial(QueryScoringContext& context,
                                                      std::span<const uint8_t> group,
                                                      std::span<const float> floors) const {
  check_scorable(context, group);
  check_invariant(floors.size() == context.q_, "score_partial needs one floor per query token");
  const ContextUse use(context.in_use_);
  QueryScoringContext::Buffers& b = *context.buffers_;
  const size_t q = context.q_;
  const std::span<const uint32_t> chosen = b.partial_subspaces;
  check_invariant(chosen.size() == partial_subspace_count(),
                  "score_partial needs prepare_partial first");
  if (q == 0) return 0.0f;
  const size_t n = group.size() / output_dim();
  const size_t m_count = n_subspaces();
  const size_t s_count = chosen.size();
  const size_t ld = context.lookup_stride();
  const uint8_t* codes = group.data() + kIdBytes * n;
  const uint8_t* norms = codes + m_count * n;
  const detail::PqKernelTable& kernel = detail::pq_kernels();
  b.maxima.assign(floors.begin(), floors.end());
  // Runs of up to 256 tokens on cached centroids (the others are left out, as in
  // score_centroids): their chosen code bytes side by side, then the table sums and the fold.
  const size_t run = std::min<size_t>(n, PQ_N_CODEWORDS);
  b.residual_scores.resize(run * ld);
  b.partial_codes.resize(run * s_count);
  b.token_scores.resize(run);
  if (normalize) b.norms.resize(run);
  for (size_t j = 0; j < n;) {
    size_t count = 0;
    for (; j < n && count < run; ++j) {
      const float* v = b.cached_scores(read_u32_le(group.data() + kIdBytes * j), q);
      if (v == nullptr) continue;
      b.token_scores[count] = v;
      const uint8_t* code = codes + j * m_count;
      uint8_t* out = b.partial_codes.data() + count * s_count;
      for (size_t i = 0; i < s_count; ++i) out[i] = code[chosen[i]];
      if (normalize) b.norms[count] = f16_to_f32(read_f16_le(norms + kNormBytes * j));
      ++count;
    }
    if (count == 0) continue;
    kernel.table_sums(b.partial_table.data(), s_count, ld, b.partial_codes.data(), count,
                      b.residual_scores.data());
    kernel.max_sim(b.residual_scores.data(), 1, ld, q, kPositions.data(),
                   normalize ? b.norms.data() : nullptr, b.token_scores.data(), count,
                   b.maxima.data());
  }
  float score = 0;
  for (size_t t = 0; t < q; ++t) score = score + b.maxima[t];
  return score;
}

float MultiVecTwoLevelProductQuantizer::score_document(QueryScoringContext& context,
                                                       std::span<const uint8_t> group) const {
  check_scorable(context, group);
  const ContextUse use(context.in_use_);
  const size_t n = group.size() / output_dim();
  const size_t q = context.q_;
  const uint8_t* ids = group.data();
  const uint8_t* codes = ids + kIdBytes * n;
  const uint8_t* norms = codes + n_subspaces() * n;
  if (q == 0) return 0.0f;

  QueryScoringContext::Buffers& b = *context.buffers_;
  centroid_terms(b, ids, n, q);

  const float* weights = nullptr;
  if (normalize) {
    // The norms block may sit at any byte offset: copy it out before widening (the stored
    // little-endian order is the host's).
    b.stored_norms.resize(n);
    b.norms.resize(n);
    if (n != 0) std::memcpy(b.stored_norms.data(), norms, kNormBytes * n);
    kernels().widen_f16(b.stored_norms.data(), b.norms.data(), n);
    weights = b.norms.data();
  }

  b.maxima.assign(q, -std::numeric_limits<float>::infinity());
  score_residuals(b, codes, weights, n, q, context.lookup_stride());
  float score = 0;
  for (size_t t = 0; t < q; ++t) score = score + b.maxima[t];
  return score;
}

}  // namespace orvanel
