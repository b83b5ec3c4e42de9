// PQ kernels for AVX2 + FMA + F16C. This file alone is compiled with those instruction sets; it
// calls no inline function of a shared header (whose out-of-line copy the linker might otherwise
// take from here for baseline code), only intrinsics and builtins.
//
// Each output value sees the operations of the portable kernel in the same order; 8 outputs
// share a register.
#include <immintrin.h>

#include <algorithm>

#include "quantization/pq_kernels.hpp"

namespace orvanel::detail {
namespace {

constexpr size_t kLanes = 8;

// Lane mask selecting the first `count` (1 .. 8) lanes, for maskload / maskstore.
inline __m256i tail_mask(size_t count) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(count)), lane);
}

// a * b rounded to f32 on its own. GCC fuses a multiply and a following add into one FMA in this
// file (it has FMA and contraction is GCC's default), which skips the rounding of the product
// that the portable kernel performs; the empty asm makes the product opaque to that fusion.
inline __m256 rounded_mul(__m256 a, __m256 b) {
  __m256 product = _mm256_mul_ps(a, b);
  __asm__("" : "+x"(product));
  return product;
}

// ---- encode -------------------------------------------------------------------------------

// The codeword of least distance to `sub` (dsub values) among the 256 of `codebook` (transposed:
// element k of codeword c at k * 256 + c), with the ordered scan's tie and NaN rules.
inline uint8_t nearest_codeword(const float* codebook, size_t dsub, const float* sub) {
  // Four passes of 64 codewords keep eight accumulators in registers; the distances go to a
  // buffer for the final search.
  constexpr size_t kPassRegs = 8;
  constexpr size_t kPassWidth = kPassRegs * kLanes;
  alignas(32) float dist[kPqCodewords];
  __m256 low = _mm256_set1_ps(__builtin_inff());
  __m256 unordered = _mm256_setzero_ps();
  for (size_t pass = 0; pass < kPqCodewords; pass += kPassWidth) {
    __m256 acc[kPassRegs];
    for (size_t b = 0; b < kPassRegs; ++b) acc[b] = _mm256_setzero_ps();
    for (size_t k = 0; k < dsub; ++k) {
      const __m256 xk = _mm256_set1_ps(sub[k]);
      const float* row = codebook + k * kPqCodewords + pass;
      for (size_t b = 0; b < kPassRegs; ++b) {
        const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(row + b * kLanes), xk);
        acc[b] = _mm256_fmadd_ps(diff, diff, acc[b]);
      }
    }
    for (size_t b = 0; b < kPassRegs; ++b) {
      _mm256_store_ps(dist + pass + b * kLanes, acc[b]);
      unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(acc[b], acc[b], _CMP_UNORD_Q));
      low = _mm256_min_ps(acc[b], low);
    }
  }
  if (_mm256_movemask_ps(unordered) != 0) {
    // A NaN distance (only a NaN or infinite input makes one): the ordered scan itself.
    size_t best_index = 0;
    float best = dist[0];
    for (size_t c = 1; c < kPqCodewords; ++c) {
      if (dist[c] < best) {
        best = dist[c];
        best_index = c;
      }
    }
    return uint8_t(best_index);
  }
  // Without NaN the ordered scan keeps the first codeword of least distance.
  __m256 least = _mm256_min_ps(low, _mm256_permute2f128_ps(low, low, 1));
  least = _mm256_min_ps(least, _mm256_shuffle_ps(least, least, 0x4e));
  least = _mm256_min_ps(least, _mm256_shuffle_ps(least, least, 0xb1));
  for (size_t b = 0; b < kPqCodewords; b += kLanes) {
    const unsigned hits =
        unsigned(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(dist + b), least, _CMP_EQ_OQ)));
    if (hits != 0) return uint8_t(b + unsigned(__builtin_ctz(hits)));
  }
  return 0;  // not reached: some distance equals the least
}

void encode(const float* packed, size_t n_subspaces, size_t dsub, const float* x, size_t n,
            uint8_t* codes) {
  // Subspace by subspace over all n vectors: one subspace's codebook (256 x dsub floats) stays in
  // the first-level cache while every vector is scored against it.
  const size_t d = n_subspaces * dsub;
  for (size_t m = 0; m < n_subspaces; ++m) {
    const float* codebook = packed + m * dsub * kPqCodewords;
    for (size_t i = 0; i < n; ++i) {
      codes[i * n_subspaces + m] = nearest_codeword(codebook, dsub, x + i * d + m * dsub);
    }
  }
}

// ---- rows_times_matrix ------------------------------------------------------------------------

// Rows [0, R) of a times columns [0, V * 8) of b, the last register limited to the lanes of
// `last`.
template <size_t R, size_t V>
inline void matmul_block(const float* const* a, size_t k, const float* b, size_t q, __m256i last,
                         float* out, size_t ldo) {
  // One flat array and unrolling pragmas: with a nested array GCC stores every accumulator to
  // the stack on each step (a store per FMA, which halves the speed).
  __m256 acc[R * V];
#pragma GCC unroll 16
  for (size_t i = 0; i < R * V; ++i) acc[i] = _mm256_setzero_ps();
  const float* rows[R];
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) rows[r] = a[r];
  for (size_t j = 0; j < k; ++j) {
    const float* brow = b + j * q;
    __m256 bv[V];
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) {
      bv[v] = v + 1 < V ? _mm256_loadu_ps(brow + v * kLanes)
                        : _mm256_maskload_ps(brow + v * kLanes, last);
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(rows[r] + j);
#pragma GCC unroll 4
      for (size_t v = 0; v < V; ++v) acc[r * V + v] = _mm256_fmadd_ps(av, bv[v], acc[r * V + v]);
    }
  }
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) {
      if (v + 1 < V) {
        _mm256_storeu_ps(out + r * ldo + v * kLanes, acc[r * V + v]);
      } else {
        _mm256_maskstore_ps(out + r * ldo + v * kLanes, last, acc[r * V + v]);
      }
    }
  }
}

template <size_t R>
inline void matmul_rows(const float* const* a, size_t k, const float* b, size_t q, float* out,
                        size_t ldo) {
  constexpr size_t kMaxV = 2;
  size_t t = 0;
  for (; t + kMaxV * kLanes <= q; t += kMaxV * kLanes) {
    matmul_block<R, kMaxV>(a, k, b + t, q, tail_mask(kLanes), out + t, ldo);
  }
  const size_t rest = q - t;
  if (rest == 0) return;
  if (rest <= kLanes) return matmul_block<R, 1>(a, k, b + t, q, tail_mask(rest), out + t, ldo);
  return matmul_block<R, 2>(a, k, b + t, q, tail_mask(rest - kLanes), out + t, ldo);
}

void rows_times_matrix(const float* const* a, size_t n, size_t k, const float* b, size_t q,
                       float* out, size_t ldo) {
  // Six rows of two registers: twelve accumulators, the most the sixteen registers hold beside
  // the column loads and the broadcast.
  constexpr size_t kMaxR = 6;
  size_t i = 0;
  for (; i + kMaxR <= n; i += kMaxR) {
    // The rows are scattered (centroids of one document): fetch the next block's rows while
    // this block computes, instead of stalling on each of their cache lines in turn.
    for (size_t r = i + kMaxR; r < std::min(n, i + 2 * kMaxR); ++r) {
      for (size_t j = 0; j < k; j += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(a[r] + j), _MM_HINT_T0);
      }
    }
    matmul_rows<kMaxR>(a + i, k, b, q, out + i * ldo, ldo);
  }
  if (n - i >= 4) {
    matmul_rows<4>(a + i, k, b, q, out + i * ldo, ldo);
    i += 4;
  }
  switch (n - i) {
    case 1:
      return matmul_rows<1>(a + i, k, b, q, out + i * ldo, ldo);
    case 2:
      return matmul_rows<2>(a + i, k, b, q, out + i * ldo, ldo);
    case 3:
      return matmul_rows<3>(a + i, k, b, q, out + i * ldo, ldo);
    default:
      return;
  }
}

// ---- max_sim ----------------------------------------------------------------------------------

// Loads the last register of a run: all 8 lanes when the unrolled paths know the run is full
// (a masked load costs more), else the lanes of `last`.
template <bool kFull>
inline __m256 load_last(const float* p, __m256i last) {
  if constexpr (kFull) {
    return _mm256_loadu_ps(p);
  } else {
    return _mm256_maskload_ps(p, last);
  }
}

// Folds document tokens [j, j + T) into `best`, in token order. The T tokens' sums are built
// side by side: each sum is a chain of M dependent adds, and interleaving T of them keeps the
// adder and the lookup-table loads busy instead of waiting on one chain. kM is M when known at
// compile time (the default M, whose loop the compiler then lays out for its fixed count), 0 for
// any other M, taken from n_subspaces.
template <size_t V, size_t T, bool kFull, size_t kM>
inline void fold_tokens(const float* base, size_t n_subspaces, size_t q, __m256i last,
                        const uint8_t* codes, const float* norms,
                        const float* const* centroid_scores, size_t t0, size_t j,
                        __m256 (&best)[V]) {
  __m256 p[T][V];
  for (size_t u = 0; u < T; ++u) {
    for (size_t v = 0; v < V; ++v) p[u][v] = _mm256_setzero_ps();
  }
  const size_t M = kM != 0 ? kM : n_subspaces;
  const uint8_t* code = codes + j * M;
  for (size_t m = 0; m < M; ++m) {
    for (size_t u = 0; u < T; ++u) {
      const float* row = base + (m * kPqCodewords + code[u * M + m]) * q;
      for (size_t v = 0; v + 1 < V; ++v) {
        p[u][v] = _mm256_add_ps(p[u][v], _mm256_loadu_ps(row + v * kLanes));
      }
      p[u][V - 1] = _mm256_add_ps(p[u][V - 1], load_last<kFull>(row + (V - 1) * kLanes, last));
    }
  }
  for (size_t u = 0; u < T; ++u) {
    if (norms != nullptr) {
      const __m256 w = _mm256_broadcast_ss(norms + j + u);
      for (size_t v = 0; v < V; ++v) p[u][v] = rounded_mul(p[u][v], w);
    }
    const float* s = centroid_scores[j + u] + t0;
    for (size_t v = 0; v + 1 < V; ++v) {
      best[v] = _mm256_max_ps(_mm256_add_ps(p[u][v], _mm256_loadu_ps(s + v * kLanes)), best[v]);
    }
    best[V - 1] = _mm256_max_ps(
        _mm256_add_ps(p[u][V - 1], load_last<kFull>(s + (V - 1) * kLanes, last)), best[V - 1]);
  }
}

// The operands of one max_sim call (pq_kernels.hpp describes them).
struct MaxSimCall {
  const float* lut;
  size_t n_subspaces;
  size_t q;
  const uint8_t* codes;
  const float* norms;
  const float* const* centroid_scores;
  size_t n;
  float* maxima;
};

// Query tokens [t0, t0 + V * 8) (the last register limited to `last`) over all n document
// tokens, the maxima held in registers. Q is the query token count when known at compile time
// (the unrolled paths, whose registers are all full), 0 for the generic path; kM as for
// fold_tokens.
template <size_t V, size_t Q, size_t kM>
inline void max_sim_block(const MaxSimCall& c, size_t t0, __m256i last) {
  // Tokens at a time: the sums, maxima and loads stay within the 16 registers.
  constexpr size_t kTokens = V <= 2 ? 4 : 2;
  constexpr size_t kScoresAhead = 16;
  constexpr bool kFull = Q != 0;
  const size_t q = Q != 0 ? Q : c.q;
  const size_t n = c.n;
  const float* base = c.lut + t0;
  float* maxima = c.maxima;
  __m256 best[V];
  for (size_t v = 0; v + 1 < V; ++v) best[v] = _mm256_loadu_ps(maxima + t0 + v * kLanes);
  best[V - 1] = load_last<kFull>(maxima + t0 + (V - 1) * kLanes, last);
  size_t j = 0;
  for (; j + kTokens <= n; j += kTokens) {
    // The centroid scores of tokens further on: their rows lie anywhere in the context's table,
    // often beyond the second-level cache.
    if (j + kScoresAhead + kTokens <= n) {
      for (size_t u = 0; u < kTokens; ++u) {
        const char* row =
            reinterpret_cast<const char*>(c.centroid_scores[j + kScoresAhead + u] + t0);
        for (size_t at = 0; at < V * sizeof(__m256); at += 64) _mm_prefetch(row + at, _MM_HINT_T0);
      }
    }
    fold_tokens<V, kTokens, kFull, kM>(base, c.n_subspaces, q, last, c.codes, c.norms,
                                       c.centroid_scores, t0, j, best);
  }
  for (; j < n; ++j) {
    fold_tokens<V, 1, kFull, kM>(base, c.n_subspaces, q, last, c.codes, c.norms, c.centroid_scores,
                                 t0, j, best);
  }
  for (size_t v = 0; v + 1 < V; ++v) _mm256_storeu_ps(maxima + t0 + v * kLanes, best[v]);
  if constexpr (kFull) {
    _mm256_storeu_ps(maxima + t0 + (V - 1) * kLanes, best[V - 1]);
  } else {
    _mm256_maskstore_ps(maxima + t0 + (V - 1) * kLanes, last, best[V - 1]);
  }
}

template <size_t kM>
void max_sim_subspaces(const MaxSimCall& c) {
  const __m256i full = tail_mask(kLanes);
  switch (c.q) {
    case 0:
      return;
    case 8:
      return max_sim_block<1, 8, kM>(c, 0, full);
    case 16:
      return max_sim_block<2, 16, kM>(c, 0, full);
    case 32:
      return max_sim_block<4, 32, kM>(c, 0, full);
    case 64:
      // Sixteen registers of maxima and sums would not fit; two halves of 32 do.
      max_sim_block<4, 64, kM>(c, 0, full);
      return max_sim_block<4, 64, kM>(c, 32, full);
    default:
      break;
  }
  // Generic: chunks of 32 query tokens, then one chunk of up to 4 registers, the last masked.
  constexpr size_t kMaxV = 4;
  const size_t q = c.q;
  size_t t = 0;
  for (; t + kMaxV * kLanes <= q; t += kMaxV * kLanes) max_sim_block<kMaxV, 0, kM>(c, t, full);
  const size_t rest = q - t;
  if (rest == 0) return;
  const size_t regs = (rest + kLanes - 1) / kLanes;
  const __m256i last = tail_mask(rest - (regs - 1) * kLanes);
  switch (regs) {
    case 1:
      return max_sim_block<1, 0, kM>(c, t, last);
    case 2:
      return max_sim_block<2, 0, kM>(c, t, last);
    case 3:
      return max_sim_block<3, 0, kM>(c, t, last);
    default:
      return max_sim_block<4, 0, kM>(c, t, last);
  }
}

void max_sim(const float* lut, size_t n_subspaces, size_t q, const uint8_t* codes,
             const float* norms, const float* const* centroid_scores, size_t n, float* maxima) {
  const MaxSimCall call{lut, n_subspaces, q, codes, norms, centroid_scores, n, maxima};
  if (n_subspaces == kDefaultPqSubspaces) return max_sim_subspaces<kDefaultPqSubspaces>(call);
  max_sim_subspaces<0>(call);
}

}  // namespace

constinit const PqKernelTable avx2_pq_kernel_table = {
    Isa::avx2, "avx2", &encode, &rows_times_matrix, &max_sim,
};

}  // namespace orvanel::detail
