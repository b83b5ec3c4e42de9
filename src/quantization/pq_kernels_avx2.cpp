// PQ kernels for AVX2 + FMA + F16C. This file alone is compiled with those instruction sets; the
// body shared with the AVX-512 level (pq_kernels_x86_body.hpp) is included into its anonymous
// namespace, so every function here is this level's own copy. 8 outputs share a register.
#include <immintrin.h>

#include "quantization/pq_kernels.hpp"

namespace orvanel::detail {
namespace {

using Vec = __m256;
using Mask = __m256i;  // for maskload / maskstore: lanes whose sign bit is set
constexpr size_t kLanes = 8;

inline Mask tail_mask(size_t count) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(count)), lane);
}

constexpr auto kRowPrefetchHint = _MM_HINT_T0;

// Twelve accumulators, the most the sixteen registers hold beside the column loads and the
// broadcast: two registers of columns for six rows, three for four.
constexpr size_t matmul_max_regs(size_t rows) {
  return rows <= 4 ? 3 : 2;
}

// Tokens at a time: the sums, maxima and loads stay within the 16 registers.
constexpr size_t max_sim_tokens(size_t regs) {
  return regs <= 2 ? 4 : 2;
}

#include "quantization/pq_kernels_x86_body.hpp"

inline uint8_t nearest_codeword(const float* codebook, size_t dsub, const float* sub) {
  // Four passes of 64 codewords keep eight accumulators in registers; the distances go to a
  // buffer for the final search.
  constexpr size_t kPassRegs = 8;
  constexpr size_t kPassWidth = kPassRegs * kLanes;
  alignas(32) float dist[PQ_N_CODEWORDS];
  __m256 low = _mm256_set1_ps(__builtin_inff());
  __m256 unordered = _mm256_setzero_ps();
  for (size_t pass = 0; pass < PQ_N_CODEWORDS; pass += kPassWidth) {
    __m256 acc[kPassRegs];
    for (size_t b = 0; b < kPassRegs; ++b) acc[b] = _mm256_setzero_ps();
    for (size_t k = 0; k < dsub; ++k) {
      const __m256 xk = _mm256_set1_ps(sub[k]);
      const float* row = codebook + k * PQ_N_CODEWORDS + pass;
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
    return argmin_sequential(dist);
  }
  // Without NaN the ordered scan keeps the first codeword of least distance.
  __m256 least = _mm256_min_ps(low, _mm256_permute2f128_ps(low, low, 1));
  least = _mm256_min_ps(least, _mm256_shuffle_ps(least, least, 0x4e));
  least = _mm256_min_ps(least, _mm256_shuffle_ps(least, least, 0xb1));
  for (size_t b = 0; b < PQ_N_CODEWORDS; b += kLanes) {
    const unsigned hits =
        unsigned(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(dist + b), least, _CMP_EQ_OQ)));
    if (hits != 0) return uint8_t(b + unsigned(__builtin_ctz(hits)));
  }
  return 0;  // not reached: some distance equals the least
}

// Queries of 17 to 24 tokens (typical sentences) fill three registers of columns in one pass
// over the rows, where blocks of six rows need a second pass for the last one to eight columns.
void rows_times_matrix(const float* const* a, size_t n, size_t k, const float* b, size_t q,
                       float* out, size_t ldo) {
  if (q > 2 * kLanes && q <= 3 * kLanes)
    return rows_times_matrix_blocks<4>(a, n, k, b, q, out, ldo);
  rows_times_matrix_blocks<6>(a, n, k, b, q, out, ldo);
}

}  // namespace

constinit const PqKernelTable avx2_pq_kernel_table = {
    Isa::avx2, "avx2", &encode, &rows_times_matrix, &table_sums, &max_sim,
};

}  // namespace orvanel::detail
