// PQ kernels for AVX-512 (F, BW, DQ, VL) with FMA and F16C. This file alone is compiled with
// those instruction sets; it calls no inline function of a shared header (whose out-of-line copy
// the linker might otherwise take from here for baseline code), only intrinsics and builtins.
//
// Each output value sees the operations of the portable kernel in the same order; 16 outputs
// share a register.
#include <immintrin.h>

#include <algorithm>

#include "quantization/pq_kernels.hpp"

namespace orvanel::detail {
namespace {

constexpr size_t kLanes = 16;

inline __mmask16 tail_mask(size_t count) {
  return count >= kLanes ? __mmask16(0xffff) : __mmask16((1u << count) - 1);
}

// a * b rounded to f32 on its own. GCC fuses a multiply and a following add into one FMA in this
// file (it has FMA and contraction is GCC's default), which skips the rounding of the product
// that the portable kernel performs; the empty asm makes the product opaque to that fusion.
inline __m512 rounded_mul(__m512 a, __m512 b) {
  __m512 product = _mm512_mul_ps(a, b);
  __asm__("" : "+v"(product));
  return product;
}

// ---- encode -------------------------------------------------------------------------------

// The first codeword index of least distance among the 256 in dist, scanned in order with the
// portable rule (used only when a distance of the first block is NaN).
inline uint8_t argmin_sequential(const float* dist) {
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

// The codeword of least distance to `sub` (dsub values) among the 256 of `codebook` (transposed:
// element k of codeword c at k * 256 + c), with the ordered scan's tie and NaN rules.
inline uint8_t nearest_codeword(const float* codebook, size_t dsub, const float* sub) {
  constexpr size_t kBlocks = kPqCodewords / kLanes;  // 16 registers hold all 256 distances
  __m512 acc[kBlocks];
  for (size_t b = 0; b < kBlocks; ++b) acc[b] = _mm512_setzero_ps();
  for (size_t k = 0; k < dsub; ++k) {
    const __m512 xk = _mm512_set1_ps(sub[k]);
    const float* row = codebook + k * kPqCodewords;
    for (size_t b = 0; b < kBlocks; ++b) {
      const __m512 diff = _mm512_sub_ps(_mm512_loadu_ps(row + b * kLanes), xk);
      acc[b] = _mm512_fmadd_ps(diff, diff, acc[b]);
    }
  }
  // A NaN distance (only a NaN or infinite input makes one) takes the ordered scan.
  __mmask16 unordered = 0;
  for (size_t b = 0; b < kBlocks; ++b) {
    unordered |= _mm512_cmp_ps_mask(acc[b], acc[b], _CMP_UNORD_Q);
  }
  if (unordered != 0) {
    alignas(64) float dist[kPqCodewords];
    for (size_t b = 0; b < kBlocks; ++b) _mm512_store_ps(dist + b * kLanes, acc[b]);
    return argmin_sequential(dist);
  }
  // Without NaN the ordered scan keeps the first codeword of least distance. The least comes
  // from pairwise minima (a chain four deep, not fifteen); its first position from the equality
  // masks, bit c of hits[c / 64] marking codeword c, found without a data-dependent branch.
  __m512 low[kBlocks / 2];
  for (size_t b = 0; b < kBlocks / 2; ++b) low[b] = _mm512_min_ps(acc[b], acc[b + kBlocks / 2]);
  for (size_t width = kBlocks / 4; width >= 1; width /= 2) {
    for (size_t b = 0; b < width; ++b) low[b] = _mm512_min_ps(low[b], low[b + width]);
  }
  const __m512 least = _mm512_set1_ps(_mm512_reduce_min_ps(low[0]));
  uint64_t hits[kPqCodewords / 64];
  for (size_t w = 0; w < kPqCodewords / 64; ++w) {
    hits[w] = 0;
    for (size_t b = 0; b < 4; ++b) {
      const __mmask16 equal = _mm512_cmp_ps_mask(acc[4 * w + b], least, _CMP_EQ_OQ);
      hits[w] |= uint64_t(_cvtmask16_u32(equal)) << (16 * b);
    }
  }
  const unsigned words = unsigned(hits[0] != 0) | unsigned(hits[1] != 0) << 1 |
                         unsigned(hits[2] != 0) << 2 | unsigned(hits[3] != 0) << 3;
  const unsigned w = unsigned(__builtin_ctz(words));  // some distance equals the least
  return uint8_t(64 * w + unsigned(__builtin_ctzll(hits[w])));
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

// Rows [0, R) of a times columns [0, V * 16) of b (the last register masked with `last`).
template <size_t R, size_t V>
inline void matmul_block(const float* const* a, size_t k, const float* b, size_t q, __mmask16 last,
                         float* out, size_t ldo) {
  // One flat array and unrolling pragmas: with a nested array GCC stores every accumulator to
  // the stack on each step (a store per FMA, which halves the speed).
  __m512 acc[R * V];
#pragma GCC unroll 32
  for (size_t i = 0; i < R * V; ++i) acc[i] = _mm512_setzero_ps();
  const float* rows[R];
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) rows[r] = a[r];
  for (size_t j = 0; j < k; ++j) {
    const float* brow = b + j * q;
    __m512 bv[V];
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) {
      bv[v] = v + 1 < V ? _mm512_loadu_ps(brow + v * kLanes)
                        : _mm512_maskz_loadu_ps(last, brow + v * kLanes);
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(rows[r][j]);
#pragma GCC unroll 4
      for (size_t v = 0; v < V; ++v) acc[r * V + v] = _mm512_fmadd_ps(av, bv[v], acc[r * V + v]);
    }
  }
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) {
      if (v + 1 < V) {
        _mm512_storeu_ps(out + r * ldo + v * kLanes, acc[r * V + v]);
      } else {
        _mm512_mask_storeu_ps(out + r * ldo + v * kLanes, last, acc[r * V + v]);
      }
    }
  }
}

template <size_t R>
inline void matmul_rows(const float* const* a, size_t k, const float* b, size_t q, float* out,
                        size_t ldo) {
  // R * kMaxV accumulators must fit the 32 registers beside the column loads.
  constexpr size_t kMaxV = R > 4 ? 2 : 4;
  size_t t = 0;
  for (; t + kMaxV * kLanes <= q; t += kMaxV * kLanes) {
    matmul_block<R, kMaxV>(a, k, b + t, q, tail_mask(kLanes), out + t, ldo);
  }
  const size_t rest = q - t;
  if (rest == 0) return;
  const size_t regs = (rest + kLanes - 1) / kLanes;  // at most kMaxV
  const __mmask16 last = tail_mask(rest - (regs - 1) * kLanes);
  switch (regs) {
    case 1:
      return matmul_block<R, 1>(a, k, b + t, q, last, out + t, ldo);
    case 2:
      return matmul_block<R, 2>(a, k, b + t, q, last, out + t, ldo);
    case 3:
      return matmul_block<R, std::min<size_t>(3, kMaxV)>(a, k, b + t, q, last, out + t, ldo);
    default:
      return matmul_block<R, kMaxV>(a, k, b + t, q, last, out + t, ldo);
  }
}

// Blocks of R rows; R = 8 keeps 16 accumulators in flight for up to 32 columns, twice what the
// adders' latency needs, R = 4 fits wider column blocks in the registers.
template <size_t R>
void rows_times_matrix_blocks(const float* const* a, size_t n, size_t k, const float* b, size_t q,
                              float* out, size_t ldo) {
  size_t i = 0;
  for (; i + R <= n; i += R) {
    // The rows are scattered (centroids of one document): fetch the next block's rows while
    // this block computes, instead of stalling on each of their cache lines in turn. Into the
    // second-level cache only, which measured faster than fetching into the first.
    for (size_t r = i + R; r < std::min(n, i + 2 * R); ++r) {
      for (size_t j = 0; j < k; j += kLanes) {
        _mm_prefetch(reinterpret_cast<const char*>(a[r] + j), _MM_HINT_T1);
      }
    }
    matmul_rows<R>(a + i, k, b, q, out + i * ldo, ldo);
  }
  if constexpr (R > 4) {
    if (n - i >= 4) {
      matmul_rows<4>(a + i, k, b, q, out + i * ldo, ldo);
      i += 4;
    }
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

void rows_times_matrix(const float* const* a, size_t n, size_t k, const float* b, size_t q,
                       float* out, size_t ldo) {
  if (q <= 2 * kLanes) return rows_times_matrix_blocks<8>(a, n, k, b, q, out, ldo);
  rows_times_matrix_blocks<4>(a, n, k, b, q, out, ldo);
}

// ---- max_sim ----------------------------------------------------------------------------------

// Folds document tokens [j, j + T) into `best`, in token order. The T tokens' sums are built
// side by side: each sum is a chain of M dependent adds, and interleaving T of them keeps the
// adder and the lookup-table loads busy instead of waiting on one chain. kM is M when known at
// compile time (the default M, whose loop the compiler then lays out for its fixed count), 0 for
// any other M, taken from n_subspaces.
template <size_t V, size_t T, size_t kM>
inline void fold_tokens(const float* base, size_t n_subspaces, size_t q, __mmask16 last,
                        const uint8_t* codes, const float* norms,
                        const float* const* centroid_scores, size_t t0, size_t j,
                        __m512 (&best)[V]) {
  __m512 p[T][V];
  for (size_t u = 0; u < T; ++u) {
    for (size_t v = 0; v < V; ++v) p[u][v] = _mm512_setzero_ps();
  }
  const size_t M = kM != 0 ? kM : n_subspaces;
  const uint8_t* code = codes + j * M;
  for (size_t m = 0; m < M; ++m) {
    for (size_t u = 0; u < T; ++u) {
      const float* row = base + (m * kPqCodewords + code[u * M + m]) * q;
      for (size_t v = 0; v + 1 < V; ++v) {
        p[u][v] = _mm512_add_ps(p[u][v], _mm512_loadu_ps(row + v * kLanes));
      }
      p[u][V - 1] = _mm512_add_ps(p[u][V - 1], _mm512_maskz_loadu_ps(last, row + (V - 1) * kLanes));
    }
  }
  for (size_t u = 0; u < T; ++u) {
    if (norms != nullptr) {
      const __m512 w = _mm512_set1_ps(norms[j + u]);
      for (size_t v = 0; v < V; ++v) p[u][v] = rounded_mul(p[u][v], w);
    }
    const float* s = centroid_scores[j + u] + t0;
    for (size_t v = 0; v + 1 < V; ++v) {
      best[v] = _mm512_max_ps(_mm512_add_ps(p[u][v], _mm512_loadu_ps(s + v * kLanes)), best[v]);
    }
    best[V - 1] = _mm512_max_ps(
        _mm512_add_ps(p[u][V - 1], _mm512_maskz_loadu_ps(last, s + (V - 1) * kLanes)), best[V - 1]);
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

// Query tokens [t0, t0 + V * 16) (the last register masked with `last`) over all n document
// tokens, the maxima held in registers. Q is the query token count when known at compile time
// (the unrolled paths), 0 for the generic path; kM as for fold_tokens.
template <size_t V, size_t Q, size_t kM>
inline void max_sim_block(const MaxSimCall& c, size_t t0, __mmask16 last) {
  // Four tokens at a time keep up to 16 sums, 4 maxima and the loads within the 32 registers.
  constexpr size_t kTokens = 4;
  constexpr size_t kScoresAhead = 16;
  const size_t q = Q != 0 ? Q : c.q;
  const size_t n = c.n;
  const float* base = c.lut + t0;
  float* maxima = c.maxima;
  __m512 best[V];
  for (size_t v = 0; v + 1 < V; ++v) best[v] = _mm512_loadu_ps(maxima + t0 + v * kLanes);
  best[V - 1] = _mm512_maskz_loadu_ps(last, maxima + t0 + (V - 1) * kLanes);
  size_t j = 0;
  for (; j + kTokens <= n; j += kTokens) {
    // The centroid scores of tokens further on: their rows lie anywhere in the context's table,
    // often beyond the second-level cache.
    if (j + kScoresAhead + kTokens <= n) {
      for (size_t u = 0; u < kTokens; ++u) {
        const char* row =
            reinterpret_cast<const char*>(c.centroid_scores[j + kScoresAhead + u] + t0);
        for (size_t v = 0; v < V; ++v) _mm_prefetch(row + v * 64, _MM_HINT_T0);
      }
    }
    fold_tokens<V, kTokens, kM>(base, c.n_subspaces, q, last, c.codes, c.norms, c.centroid_scores,
                                t0, j, best);
  }
  for (; j < n; ++j) {
    fold_tokens<V, 1, kM>(base, c.n_subspaces, q, last, c.codes, c.norms, c.centroid_scores, t0, j,
                          best);
  }
  for (size_t v = 0; v + 1 < V; ++v) _mm512_storeu_ps(maxima + t0 + v * kLanes, best[v]);
  _mm512_mask_storeu_ps(maxima + t0 + (V - 1) * kLanes, last, best[V - 1]);
}

template <size_t kM>
void max_sim_subspaces(const MaxSimCall& c) {
  constexpr __mmask16 kFull = 0xffff;
  switch (c.q) {
    case 0:
      return;
    case 8:
      // Half a register: the 8-lane path does the same arithmetic with less work.
      return avx2_pq_kernel_table.max_sim(c.lut, c.n_subspaces, c.q, c.codes, c.norms,
                                          c.centroid_scores, c.n, c.maxima);
    case 16:
      return max_sim_block<1, 16, kM>(c, 0, kFull);
    case 32:
      return max_sim_block<2, 32, kM>(c, 0, kFull);
    case 64:
      return max_sim_block<4, 64, kM>(c, 0, kFull);
    default:
      break;
  }
  // Generic: chunks of 64 query tokens, then one chunk of up to 4 registers, the last masked.
  constexpr size_t kMaxV = 4;
  const size_t q = c.q;
  size_t t = 0;
  for (; t + kMaxV * kLanes <= q; t += kMaxV * kLanes) max_sim_block<kMaxV, 0, kM>(c, t, kFull);
  const size_t rest = q - t;
  if (rest == 0) return;
  const size_t regs = (rest + kLanes - 1) / kLanes;
  const __mmask16 last = tail_mask(rest - (regs - 1) * kLanes);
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

constinit const PqKernelTable avx512_pq_kernel_table = {
    Isa::avx512, "avx512", &encode, &rows_times_matrix, &max_sim,
};

}  // namespace orvanel::detail
