// Inner loops of product-quantization encoding and of late-interaction scoring against PQ codes,
// one implementation per instruction-set level (portable, AVX2, AVX-512), chosen once with the
// same level as the similarity kernels (kernels.hpp).
//
// Every path performs the same f32 operations in the same order for each output value; only the
// grouping across outputs (lanes) differs. All paths therefore return the same bits, and the
// portable path is the oracle the faster ones are tested against.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quantization/pq_subspaces.hpp"
#include "vectors/kernels.hpp"

namespace orvanel::detail {

// The row length of a table for table_sums is a multiple of this: whole registers of every level,
// so that its rows need no masked loads.
constexpr size_t kTableLanes = 8;

struct PqKernelTable {
  Isa isa;
  const char* name;

  // PQ codes of n vectors, x[i * M * dsub ..] (M * dsub f32 each, M = n_subspaces), into
  // codes[i * M .. i * M + M).
  // `packed` holds the M codebooks transposed: element k of codeword c of subspace m sits at
  // packed[(m * dsub + k) * 256 + c]. The distance to a codeword is acc = 0, then
  // acc = fma(c_k - x_k, c_k - x_k, acc) for k = 0 .. dsub - 1. Byte m of a code is the codeword
  // of least distance, scanning c = 0 .. 255 and replacing only on a strictly smaller distance:
  // ties go to the lower index and a NaN distance never replaces (a NaN distance of codeword 0
  // keeps 0).
  void (*encode)(const float* packed, size_t n_subspaces, size_t dsub, const float* x, size_t n,
                 uint8_t* codes);

  // out[i * ldo + t] = sum over j < k of a[i][j] * b[j * q + t], for i < n and t < q,
  // accumulated as acc = 0, then acc = fma(a, b, acc) in j order. a: n row pointers (k values
  // each, anywhere in memory, so scattered rows need no gathering); b is k x q, row-major.
  void (*rows_times_matrix)(const float* const* a, size_t n, size_t k, const float* b, size_t q,
                            float* out, size_t ldo);

  // Per document token j < n, the table sums of its code: out[j * ld + t] = p for t < ld, with
  // p = 0, then p = p + lut(m, codes[M j + m], t) for m = 0 .. M - 1 (M = n_subspaces).
  // lut: M x 256 rows of ld floats, entry (m, c, t) at lut[(m * 256 + c) * ld + t]; ld is a
  // multiple of 8 (kTableLanes).
  void (*table_sums)(const float* lut, size_t n_subspaces, size_t ld, const uint8_t* codes,
                     size_t n, float* out);

  // Folds n document tokens into the running per-query-token maxima (maxima[0 .. q)).
  // lut: M x 256 rows of ld >= q floats (M = n_subspaces), entry (m, c, t) at
  // lut[(m * 256 + c) * ld + t]. codes: n x M bytes. norms: n f32 weights, or nullptr for none.
  // centroid_scores[j]: q f32 values for token j. For token j and query token t: p = 0,
  // p = p + lut(m, codes[M j + m], t) for m = 0 .. M - 1; p = p * norms[j] when norms are given;
  // v = p + centroid_scores[j][t]; maxima[t] = v > maxima[t] ? v : maxima[t] (a NaN v never
  // replaces).
  void (*max_sim)(const float* lut, size_t n_subspaces, size_t ld, size_t q, const uint8_t* codes,
                  const float* norms, const float* const* centroid_scores, size_t n, float* maxima);
};

// The table of the level kernels() uses.
const PqKernelTable& pq_kernels();
// The table of one level, or nullptr when this CPU lacks it (for tests and benchmarks).
const PqKernelTable* pq_kernels_for(Isa isa);

extern const PqKernelTable portable_pq_kernel_table;
extern const PqKernelTable avx2_pq_kernel_table;
extern const PqKernelTable avx512_pq_kernel_table;

}  // namespace orvanel::detail
