// The portable PQ kernels: plain C++ with std::fma, one output value at a time, in exactly the
// order pq_kernels.hpp fixes. They are the oracle the SIMD paths are tested against.
#include <cmath>

#include "quantization/pq_kernels.hpp"

namespace orvanel::detail {
namespace {

// Scores every codeword of each subspace of each vector in turn. `packed` holds element k of
// codeword c of subspace m at (m * dsub + k) * 256 + c, so stepping k moves 256 floats.
void encode(const float* packed, size_t n_subspaces, size_t dsub, const float* x, size_t n,
            uint8_t* codes) {
  const size_t d = n_subspaces * dsub;
  for (size_t i = 0; i < n; ++i) {
    for (size_t m = 0; m < n_subspaces; ++m) {
      const float* codebook = packed + m * dsub * PQ_N_CODEWORDS;
      const float* sub = x + i * d + m * dsub;
      size_t best_index = 0;
      float best = 0;
      for (size_t c = 0; c < PQ_N_CODEWORDS; ++c) {
        float acc = 0;
        for (size_t k = 0; k < dsub; ++k) {
          const float diff = codebook[k * PQ_N_CODEWORDS + c] - sub[k];
          acc = std::fma(diff, diff, acc);
        }
        // Codeword 0 seeds `best` whatever its distance; later codewords replace it only on a
        // strictly smaller value. Ties therefore keep the lower index, and a NaN never wins
        // because NaN < x is false. Example: distances 3, 1, 1 give index 1.
        if (c == 0 || acc < best) {
          best = acc;
          best_index = c;
        }
      }
      codes[i * n_subspaces + m] = uint8_t(best_index);
    }
  }
}

void rows_times_matrix(const float* const* a, size_t n, size_t k, const float* b, size_t q,
                       float* out, size_t ldo) {
  for (size_t i = 0; i < n; ++i) {
    for (size_t t = 0; t < q; ++t) {
      float acc = 0;
      // Each output entry is its own fma chain in j order, which the SIMD paths reproduce bit for
      // bit.
      for (size_t j = 0; j < k; ++j) acc = std::fma(a[i][j], b[j * q + t], acc);
      out[i * ldo + t] = acc;
    }
  }
}

void table_sums(const float* lut, size_t n_subspaces, size_t ld, const uint8_t* codes, size_t n,
                float* out) {
  for (size_t j = 0; j < n; ++j) {
    const uint8_t* code = codes + j * n_subspaces;
    float* sums = out + j * ld;
    // Zeroes all ld columns, including any padding past the query tokens, before the M table rows
    // are added.
    for (size_t t = 0; t < ld; ++t) sums[t] = 0;
    for (size_t m = 0; m < n_subspaces; ++m) {
      const float* row = lut + (m * PQ_N_CODEWORDS + code[m]) * ld;
      for (size_t t = 0; t < ld; ++t) sums[t] = sums[t] + row[t];
    }
  }
}

void max_sim(const float* lut, size_t n_subspaces, size_t ld, size_t q, const uint8_t* codes,
             const float* norms, const float* const* centroid_scores, size_t n, float* maxima) {
  for (size_t j = 0; j < n; ++j) {
    const uint8_t* code = codes + j * n_subspaces;
    for (size_t t = 0; t < q; ++t) {
      float p = 0;
      for (size_t m = 0; m < n_subspaces; ++m) p = p + lut[(m * PQ_N_CODEWORDS + code[m]) * ld + t];
      // The weight scales the table sum before the centroid score is added, the same order the x86
      // paths use.
      if (norms != nullptr) p = p * norms[j];
      const float v = p + centroid_scores[j][t];
      // A NaN v leaves the old maximum, since v > maxima[t] is false.
      maxima[t] = v > maxima[t] ? v : maxima[t];
    }
  }
}

}  // namespace

// Initializer order must follow PqKernelTable: isa, name, then the four kernels.
constinit const PqKernelTable portable_pq_kernel_table = {
    Isa::portable, "portable", &encode, &rows_times_matrix, &table_sums, &max_sim,
};

}  // namespace orvanel::detail
