// PQ kernels for AVX-512 (F, BW, DQ, VL) with FMA and F16C. This file alone is compiled with
// those instruction sets; the body shared with the AVX2 level (pq_kernels_x86_body.hpp) is
// included into its anonymous namespace, so every function here is this level's own copy. 16
// outputs share a register.
#include <immintrin.h>

#include "quantization/pq_kernels.hpp"

namespace orvanel::detail {
namespace {

using Vec = __m512;
using Mask = __mmask16;
constexpr size_t kLanes = 16;

inline Mask tail_mask(size_t count) {
  return count >= kLanes ? Mask(0xffff) : Mask((1u << count) - 1);
}

// Into the second-level cache only, which measured faster than fetching into the first.
constexpr auto kRowPrefetchHint = _MM_HINT_T1;

// R * regs accumulators must fit the 32 registers beside the column loads.
constexpr size_t matmul_max_regs(size_t rows) {
  return rows > 4 ? 2 : 4;
}

// Four tokens at a time keep up to 16 sums, 4 maxima and the loads within the 32 registers.
constexpr size_t max_sim_tokens(size_t) {
  return 4;
}

#include "quantization/pq_kernels_x86_body.hpp"

inline uint8_t nearest_codeword(const float* codebook, size_t dsub, const float* sub) {
  constexpr size_t kBlocks = PQ_N_CODEWORDS / kLanes;  // 16 registers hold all 256 distances
  __m512 acc[kBlocks];
  for (size_t b = 0; b < kBlocks; ++b) acc[b] = _mm512_setzero_ps();
  for (size_t k = 0; k < dsub; ++k) {
    const __m512 xk = _mm512_set1_ps(sub[k]);
    const float* row = codebook + k * PQ_N_CODEWORDS;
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
    alignas(64) float dist[PQ_N_CODEWORDS];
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
  uint64_t hits[PQ_N_CODEWORDS / 64];
  for (size_t w = 0; w < PQ_N_CODEWORDS / 64; ++w) {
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

// R = 8 keeps 16 accumulators in flight for up to 32 columns, twice what the adders' latency
// needs; R = 4 fits wider column blocks in the registers.
void rows_times_matrix(const float* const* a, size_t n, size_t k, const float* b, size_t q,
                       float* out, size_t ldo) {
  if (q <= 2 * kLanes) return rows_times_matrix_blocks<8>(a, n, k, b, q, out, ldo);
  rows_times_matrix_blocks<4>(a, n, k, b, q, out, ldo);
}

void max_sim_or_half(const float* lut, size_t n_subspaces, size_t ld, size_t q,
                     const uint8_t* codes, const float* norms, const float* const* centroid_scores,
                     size_t n, float* maxima) {
  // Half a register of query tokens: the 8-lane path does the same arithmetic with less work.
  const PqKernelTable& half = avx2_pq_kernel_table;
  if (q == 8) {
    return half.max_sim(lut, n_subspaces, ld, q, codes, norms, centroid_scores, n, maxima);
  }
  max_sim(lut, n_subspaces, ld, q, codes, norms, centroid_scores, n, maxima);
}

}  // namespace

constinit const PqKernelTable avx512_pq_kernel_table = {
    Isa::avx512, "avx512", &encode, &rows_times_matrix, &table_sums, &max_sim_or_half,
};

}  // namespace orvanel::detail
