// The body of the x86 PQ kernels, shared by pq_kernels_avx2.cpp and pq_kernels_avx512.cpp. Each
// of them includes it inside its own anonymous namespace, so the body is compiled once per
// instruction-set level with that file's flags, and no copy can leak to another level (or to
// baseline code) through the linker. It calls only intrinsics, builtins and what the including
// file defines: no inline function of a shared header, whose out-of-line copy the linker might
// otherwise take from here for baseline code.
//
// Each output value sees the operations of the portable kernel in the same order; kLanes outputs
// share a register.
//
// The register operations are those of x86_ops.hpp. The including file defines before the
// include:
//   Vec, kLanes             the f32 register and its lane count;
//   Mask, tail_mask(count)  a selection of the first count (1 .. kLanes) lanes;
//   kRowPrefetchHint        the cache level rows_times_matrix fetches the next rows into;
//   matmul_max_regs(R)      registers of columns per block of R rows in rows_times_matrix;
//   max_sim_tokens(V)       document tokens folded side by side by max_sim over V registers;
// and after it, in the same anonymous namespace:
//   nearest_codeword(codebook, dsub, sub)   the code of one subspace of one vector.
//
// Not a header of its own: no include guard, and it must not be included anywhere else.

#include "vectors/x86_ops.hpp"

// The first codeword index of least distance among the 256 in dist, scanned in order with the
// portable rule (the fallback of nearest_codeword when a distance is NaN).
inline uint8_t argmin_sequential(const float* dist) {
  size_t best_index = 0;
  float best = dist[0];
  for (size_t c = 1; c < PQ_N_CODEWORDS; ++c) {
    if (dist[c] < best) {
      best = dist[c];
      best_index = c;
    }
  }
  return uint8_t(best_index);
}

// ---- encode -------------------------------------------------------------------------------

// The codeword of least distance to `sub` (dsub values) among the 256 of `codebook` (transposed:
// element k of codeword c at k * 256 + c), with the ordered scan's tie and NaN rules.
inline uint8_t nearest_codeword(const float* codebook, size_t dsub, const float* sub);

void encode(const float* packed, size_t n_subspaces, size_t dsub, const float* x, size_t n,
            uint8_t* codes) {
  // Subspace by subspace over all n vectors: one subspace's codebook (256 x dsub floats) stays in
  // the first-level cache while every vector is scored against it.
  const size_t d = n_subspaces * dsub;
  for (size_t m = 0; m < n_subspaces; ++m) {
    const float* codebook = packed + m * dsub * PQ_N_CODEWORDS;
    for (size_t i = 0; i < n; ++i) {
      codes[i * n_subspaces + m] = nearest_codeword(codebook, dsub, x + i * d + m * dsub);
    }
  }
}

// ---- rows_times_matrix ------------------------------------------------------------------------

// Rows [0, R) of a times columns [0, V * kLanes) of b, the last register limited to the lanes of
// `last`.
template <size_t R, size_t V>
inline void matmul_block(const float* const* a, size_t k, const float* b, size_t q, Mask last,
                         float* out, size_t ldo) {
  // One flat array and unrolling pragmas: with a nested array GCC stores every accumulator to
  // the stack on each step (a store per FMA, which halves the speed).
  Vec acc[R * V];
#pragma GCC unroll 32
  for (size_t i = 0; i < R * V; ++i) acc[i] = Vec{};
  const float* rows[R];
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) rows[r] = a[r];
  for (size_t j = 0; j < k; ++j) {
    const float* brow = b + j * q;
    Vec bv[V];
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) {
      bv[v] = v + 1 < V ? loadv(brow + v * kLanes, Vec{}) : load_masked(brow + v * kLanes, last);
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) {
      const Vec av = broadcast(rows[r] + j, Vec{});
#pragma GCC unroll 4
      for (size_t v = 0; v < V; ++v) acc[r * V + v] = fmadd(av, bv[v], acc[r * V + v]);
    }
  }
#pragma GCC unroll 8
  for (size_t r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (size_t v = 0; v < V; ++v) {
      if (v + 1 < V) {
        storev(out + r * ldo + v * kLanes, acc[r * V + v]);
      } else {
        store_masked(out + r * ldo + v * kLanes, last, acc[r * V + v]);
      }
    }
  }
}

template <size_t R>
inline void matmul_rows(const float* const* a, size_t k, const float* b, size_t q, float* out,
                        size_t ldo) {
  constexpr size_t kMaxV = matmul_max_regs(R);
  size_t t = 0;
  for (; t + kMaxV * kLanes <= q; t += kMaxV * kLanes) {
    matmul_block<R, kMaxV>(a, k, b + t, q, tail_mask(kLanes), out + t, ldo);
  }
  const size_t rest = q - t;
  if (rest == 0) return;
  const size_t regs = (rest + kLanes - 1) / kLanes;  // at most kMaxV
  const Mask last = tail_mask(rest - (regs - 1) * kLanes);
  switch (regs) {
    case 1:
      return matmul_block<R, 1>(a, k, b + t, q, last, out + t, ldo);
    case 2:
      return matmul_block<R, 2>(a, k, b + t, q, last, out + t, ldo);
    case 3:
      return matmul_block<R, (kMaxV < 3 ? kMaxV : 3)>(a, k, b + t, q, last, out + t, ldo);
    default:
      return matmul_block<R, kMaxV>(a, k, b + t, q, last, out + t, ldo);
  }
}

// Blocks of R rows, then one of 4 rows when R is larger, then the last 1 to 3 rows.
template <size_t R>
void rows_times_matrix_blocks(const float* const* a, size_t n, size_t k, const float* b, size_t q,
                              float* out, size_t ldo) {
  constexpr size_t kLineFloats = 64 / sizeof(float);
  size_t i = 0;
  for (; i + R <= n; i += R) {
    // The rows are scattered (centroids of one document): fetch the next block's rows while
    // this block computes, instead of stalling on each of their cache lines in turn.
    const size_t next_end = n < i + 2 * R ? n : i + 2 * R;
    for (size_t r = i + R; r < next_end; ++r) {
      for (size_t j = 0; j < k; j += kLineFloats) {
        _mm_prefetch(reinterpret_cast<const char*>(a[r] + j), kRowPrefetchHint);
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

// ---- max_sim ----------------------------------------------------------------------------------

// The last register of a run: all lanes when the unrolled paths know the run is full (a masked
// access costs more), else the lanes of `last`.
template <bool kFull>
inline Vec load_last(const float* p, Mask last) {
  if constexpr (kFull) {
    return loadv(p, Vec{});
  } else {
    return load_masked(p, last);
  }
}

template <bool kFull>
inline void store_last(float* p, Mask last, Vec v) {
  if constexpr (kFull) {
    storev(p, v);
  } else {
    store_masked(p, last, v);
  }
}

// Folds document tokens [j, j + T) into `best`, in token order. The T tokens' sums are built
// side by side: each sum is a chain of M dependent adds, and interleaving T of them keeps the
// adder and the lookup-table loads busy instead of waiting on one chain. kM is M when known at
// compile time (the default M, whose loop the compiler then lays out for its fixed count), 0 for
// any other M, taken from n_subspaces.
template <size_t V, size_t T, bool kFull, size_t kM>
inline void fold_tokens(const float* base, size_t n_subspaces, size_t ld, Mask last,
                        const uint8_t* codes, const float* norms,
                        const float* const* centroid_scores, size_t t0, size_t j, Vec (&best)[V]) {
  Vec p[T][V];
  for (size_t u = 0; u < T; ++u) {
    for (size_t v = 0; v < V; ++v) p[u][v] = Vec{};
  }
  const size_t M = kM != 0 ? kM : n_subspaces;
  const uint8_t* code = codes + j * M;
  for (size_t m = 0; m < M; ++m) {
    for (size_t u = 0; u < T; ++u) {
      const float* row = base + (m * PQ_N_CODEWORDS + code[u * M + m]) * ld;
      for (size_t v = 0; v + 1 < V; ++v) p[u][v] = add(p[u][v], loadv(row + v * kLanes, Vec{}));
      p[u][V - 1] = add(p[u][V - 1], load_last<kFull>(row + (V - 1) * kLanes, last));
    }
  }
  for (size_t u = 0; u < T; ++u) {
    if (norms != nullptr) {
      const Vec w = broadcast(norms + j + u, Vec{});
      for (size_t v = 0; v < V; ++v) p[u][v] = rounded_mul(p[u][v], w);
    }
    const float* s = centroid_scores[j + u] + t0;
    for (size_t v = 0; v + 1 < V; ++v) {
      best[v] = maximum(add(p[u][v], loadv(s + v * kLanes, Vec{})), best[v]);
    }
    best[V - 1] =
        maximum(add(p[u][V - 1], load_last<kFull>(s + (V - 1) * kLanes, last)), best[V - 1]);
  }
}

// The operands of one max_sim call (pq_kernels.hpp describes them).
struct MaxSimCall {
  const float* lut;
  size_t n_subspaces;
  size_t ld;
  size_t q;
  const uint8_t* codes;
  const float* norms;
  const float* const* centroid_scores;
  size_t n;
  float* maxima;
};

// Query tokens [t0, t0 + V * kLanes) (the last register limited to `last`) over all n document
// tokens, the maxima held in registers. Q is the query token count when known at compile time
// (the unrolled paths, whose registers are all full), 0 for the generic path; kM as for
// fold_tokens.
template <size_t V, size_t Q, size_t kM>
inline void max_sim_block(const MaxSimCall& c, size_t t0, Mask last) {
  constexpr size_t kTokens = max_sim_tokens(V);
  constexpr size_t kScoresAhead = 16;
  constexpr bool kFull = Q != 0;
  const size_t n = c.n;
  const float* base = c.lut + t0;
  float* maxima = c.maxima;
  Vec best[V];
  for (size_t v = 0; v + 1 < V; ++v) best[v] = loadv(maxima + t0 + v * kLanes, Vec{});
  best[V - 1] = load_last<kFull>(maxima + t0 + (V - 1) * kLanes, last);
  size_t j = 0;
  for (; j + kTokens <= n; j += kTokens) {
    // The centroid scores of tokens further on: their rows lie anywhere in the context's table,
    // often beyond the second-level cache.
    if (j + kScoresAhead + kTokens <= n) {
      for (size_t u = 0; u < kTokens; ++u) {
        const char* row =
            reinterpret_cast<const char*>(c.centroid_scores[j + kScoresAhead + u] + t0);
        for (size_t at = 0; at < V * sizeof(Vec); at += 64) _mm_prefetch(row + at, _MM_HINT_T0);
      }
    }
    fold_tokens<V, kTokens, kFull, kM>(base, c.n_subspaces, c.ld, last, c.codes, c.norms,
                                       c.centroid_scores, t0, j, best);
  }
  for (; j < n; ++j) {
    fold_tokens<V, 1, kFull, kM>(base, c.n_subspaces, c.ld, last, c.codes, c.norms,
                                 c.centroid_scores, t0, j, best);
  }
  for (size_t v = 0; v + 1 < V; ++v) storev(maxima + t0 + v * kLanes, best[v]);
  store_last<kFull>(maxima + t0 + (V - 1) * kLanes, last, best[V - 1]);
}

template <size_t kM>
void max_sim_subspaces(const MaxSimCall& c) {
  const Mask full = tail_mask(kLanes);
  switch (c.q) {
    case 0:
      return;
    case kLanes:
      return max_sim_block<1, kLanes, kM>(c, 0, full);
    case 2 * kLanes:
      return max_sim_block<2, 2 * kLanes, kM>(c, 0, full);
    case 4 * kLanes:
      return max_sim_block<4, 4 * kLanes, kM>(c, 0, full);
    case 8 * kLanes:
      // The maxima of eight registers beside the sums would not fit; two halves of four do.
      max_sim_block<4, 8 * kLanes, kM>(c, 0, full);
      return max_sim_block<4, 8 * kLanes, kM>(c, 4 * kLanes, full);
    default:
      break;
  }
  // Generic: chunks of 4 registers of query tokens, then one chunk of up to 4 registers, the last
  // masked.
  constexpr size_t kMaxV = 4;
  const size_t q = c.q;
  size_t t = 0;
  for (; t + kMaxV * kLanes <= q; t += kMaxV * kLanes) max_sim_block<kMaxV, 0, kM>(c, t, full);
  const size_t rest = q - t;
  if (rest == 0) return;
  const size_t regs = (rest + kLanes - 1) / kLanes;
  const Mask last = tail_mask(rest - (regs - 1) * kLanes);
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

void max_sim(const float* lut, size_t n_subspaces, size_t ld, size_t q, const uint8_t* codes,
             const float* norms, const float* const* centroid_scores, size_t n, float* maxima) {
  const MaxSimCall call{lut, n_subspaces, ld, q, codes, norms, centroid_scores, n, maxima};
  if (n_subspaces == kDefaultPqSubspaces) return max_sim_subspaces<kDefaultPqSubspaces>(call);
  max_sim_subspaces<0>(call);
}

// ---- table_sums -------------------------------------------------------------------------------

// Bytes of table rows a block of subspaces may span: the rows that a block's tokens fetch at
// random then stay in the second-level cache, instead of every token fetching M rows from a table
// that is larger than it (3.1 MB at M = 128 for 19 query tokens).
constexpr size_t kTableBlockBytes = size_t(384) << 10;

// Registers [0, V) of every token's sums from column c0 on, the last limited to `last` unless
// kFull. Subspaces go in blocks, each token's sums carried in `out` from one block to the next:
// the same adds in the same order as one pass over all subspaces.
template <size_t V, bool kFull>
inline void table_sums_columns(const float* lut, size_t n_subspaces, size_t ld, size_t block,
                               const uint8_t* codes, size_t n, size_t c0, Mask last, float* out) {
  for (size_t m0 = 0; m0 < n_subspaces; m0 += block) {
    const size_t m1 = n_subspaces - m0 < block ? n_subspaces : m0 + block;
    for (size_t j = 0; j < n; ++j) {
      float* sums = out + j * ld + c0;
      const uint8_t* code = codes + j * n_subspaces;
      Vec acc[V];
#pragma GCC unroll 4
      for (size_t v = 0; v < V; ++v) {
        if (m0 == 0) {
          acc[v] = Vec{};
        } else if (v + 1 < V) {
          acc[v] = loadv(sums + v * kLanes, Vec{});
        } else {
          acc[v] = load_last<kFull>(sums + v * kLanes, last);
        }
      }
      for (size_t m = m0; m < m1; ++m) {
        const float* row = lut + (m * PQ_N_CODEWORDS + code[m]) * ld + c0;
#pragma GCC unroll 4
        for (size_t v = 0; v + 1 < V; ++v) acc[v] = add(acc[v], loadv(row + v * kLanes, Vec{}));
        acc[V - 1] = add(acc[V - 1], load_last<kFull>(row + (V - 1) * kLanes, last));
      }
#pragma GCC unroll 4
      for (size_t v = 0; v + 1 < V; ++v) storev(sums + v * kLanes, acc[v]);
      store_last<kFull>(sums + (V - 1) * kLanes, last, acc[V - 1]);
    }
  }
}

template <size_t V>
inline void table_sums_tail(const float* lut, size_t n_subspaces, size_t ld, size_t block,
                            const uint8_t* codes, size_t n, size_t c0, size_t rest, float* out) {
  if (rest == V * kLanes) {
    return table_sums_columns<V, true>(lut, n_subspaces, ld, block, codes, n, c0, tail_mask(kLanes),
                                       out);
  }
  table_sums_columns<V, false>(lut, n_subspaces, ld, block, codes, n, c0,
                               tail_mask(rest - (V - 1) * kLanes), out);
}

void table_sums(const float* lut, size_t n_subspaces, size_t ld, const uint8_t* codes, size_t n,
                float* out) {
  // Up to four registers of columns per pass over the tokens, the sums of each in registers.
  constexpr size_t kMaxV = 4;
  const size_t row_bytes = PQ_N_CODEWORDS * ld * sizeof(float);
  const size_t block = row_bytes >= kTableBlockBytes ? 1 : kTableBlockBytes / row_bytes;
  size_t c0 = 0;
  for (; c0 + kMaxV * kLanes <= ld; c0 += kMaxV * kLanes) {
    table_sums_columns<kMaxV, true>(lut, n_subspaces, ld, block, codes, n, c0, tail_mask(kLanes),
                                    out);
  }
  const size_t rest = ld - c0;
  switch ((rest + kLanes - 1) / kLanes) {
    case 1:
      return table_sums_tail<1>(lut, n_subspaces, ld, block, codes, n, c0, rest, out);
    case 2:
      return table_sums_tail<2>(lut, n_subspaces, ld, block, codes, n, c0, rest, out);
    case 3:
      return table_sums_tail<3>(lut, n_subspaces, ld, block, codes, n, c0, rest, out);
    default:
      return;
  }
}
