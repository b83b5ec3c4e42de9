// ProductQuantizer: compresses a vector of d = M * dsub f32 elements into M one-byte codes.
//
// The vector is cut into M consecutive sub-vectors of dsub elements (subspace m covers elements
// m * dsub .. (m + 1) * dsub - 1); each is replaced by the index of its nearest codeword in that
// subspace's codebook of 256 codewords. A code is M bytes in subspace order. M, the number of
// subspaces, is the number of codebooks: it is called n_subspaces everywhere, and builds choose
// it by the rule of pq_subspaces_supported (32 unless asked otherwise).
//
// Codebooks are trained by k-means (k = 256) per subspace. Immutable after construction; encode,
// decode and codeword are safe to call from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quantization/pq_subspaces.hpp"
#include "vectors/dense_dataset.hpp"

namespace orvanel {

using Codebook = DenseDatasetGeneric<float>;  // PQ_N_CODEWORDS rows (codewords) x dsub

// Empty when `codebooks` are at least one codebook, each of 256 x dsub f32, and dsub > 0;
// otherwise a description of the first inconsistency (a loaded index is only checked when it is
// used). The number of codebooks is the number of subspaces.
std::string pq_codebooks_problem(const std::vector<Codebook>& codebooks, uint64_t dsub);

// The codebooks transposed for encoding: all 256 codewords of a subspace are scored together,
// element k of every codeword being one contiguous run. Built once per quantizer.
class PqEncodingTable {
 public:
  PqEncodingTable() = default;
  // `codebooks` must pass pq_codebooks_problem.
  PqEncodingTable(const std::vector<Codebook>& codebooks, uint64_t dsub);

  // codes[M i .. M i + M) for the n vectors x[M dsub i .. M dsub (i + 1)), M = n_subspaces().
  // For each subspace, the codeword of least squared Euclidean distance; ties go to the lower
  // index and a NaN distance never wins over codeword 0. Encoding several vectors in one call is
  // faster.
  void encode(const float* x, size_t n, uint8_t* codes) const;
  uint64_t n_subspaces() const { return n_subspaces_; }

 private:
  std::vector<float> packed_;  // M x dsub x 256: element k of codeword c of subspace m at
                               // ((m * dsub + k) * 256 + c)
  uint64_t dsub_ = 0;
  uint64_t n_subspaces_ = 0;
};

class ProductQuantizer {
 public:
  // Takes trained or loaded codebooks; InternalFault when they fail pq_codebooks_problem.
  ProductQuantizer(std::vector<Codebook> codebooks, uint64_t dsub);

  // Trains n_subspaces (M) codebooks on the n rows of `training` (d = training.dim() columns),
  // each by k-means with k = 256, n_iter iterations, one run and `seed` (the same seed for every
  // subspace); the subspaces are trained as parallel tasks. Prints "Running K-Means for {M}
  // subspaces" before and "K-Means finished" after. With exactly 256 rows every codebook is the
  // rows' sub-vectors in row order.
  // Failures: InternalFault "d ({}) is not divisible by M ({})" (also for M = 0); fewer than 256
  // rows: InternalFault "`amount` of samples must be less than or equal to `length`" (from
  // k-means); k-means keeping no centres (n_iter = 0 with more than 256 rows): value error.
  static ProductQuantizer train(const DenseDatasetGeneric<float>& training, uint64_t n_iter,
                                std::optional<uint64_t> seed,
                                uint64_t n_subspaces = kDefaultPqSubspaces);

  // The same training, for n rows of d = M * dsub columns that are never held whole:
  // fill_subspace(m, out) writes the n sub-vectors of subspace m (n x dsub floats, row order)
  // into out. Called from the parallel subspace tasks, so it must be safe to call concurrently.
  // Keeps peak memory at a few subspaces' worth instead of the whole training matrix.
  using SubspaceFill = std::function<void(size_t m, float* out)>;
  static ProductQuantizer train_subspaces(size_t n, uint64_t d, const SubspaceFill& fill_subspace,
                                          uint64_t n_iter, std::optional<uint64_t> seed,
                                          uint64_t n_subspaces = kDefaultPqSubspaces);

  const std::vector<Codebook>& codebooks() const { return codebooks_; }
  uint64_t dsub() const { return dsub_; }
  // M: code bytes per vector.
  uint64_t n_subspaces() const { return codebooks_.size(); }
  uint64_t dim() const { return n_subspaces() * dsub_; }
  // Hands the codebooks over (to the two-level quantizer that stores them).
  std::vector<Codebook> take_codebooks() && { return std::move(codebooks_); }

  // Row c of codebook m (dsub values); m >= M or c >= 256 is an InternalFault.
  std::span<const float> codeword(size_t m, size_t c) const;

  // x must have dim() elements (InternalFault "Query vector length exceeds quantizer input
  // dimension." otherwise); code must have M bytes.
  void encode(std::span<const float> x, std::span<uint8_t> code) const;
  std::vector<uint8_t> encode(std::span<const float> x) const;
  // Codes of consecutive vectors: x holds n * dim() values, codes n * M bytes (InternalFault
  // otherwise).
  void encode_rows(std::span<const float> x, std::span<uint8_t> codes) const;
  // The concatenation of codeword(m, code[m]) for m = 0 .. M - 1; code must have M bytes.
  std::vector<float> decode(std::span<const uint8_t> code) const;

 private:
  std::vector<Codebook> codebooks_;
  uint64_t dsub_;
  PqEncodingTable table_;
};

}  // namespace orvanel
