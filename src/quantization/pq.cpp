/*
 * Product quantization: each of the M subspaces has a codebook of PQ_N_CODEWORDS rows of length
 * dsub, and a vector is encoded as one byte per subspace. train cuts each training row into column
 * slices and hands them to train_subspaces, which runs k-means on every subspace in parallel and
 * rejects any subspace left without a full codebook. The constructor validates the codebooks with
 * pq_codebooks_problem and builds a transposed PqEncodingTable. Encoding goes through that table
 * and the pq_kernels; decoding concatenates the chosen codewords.
 */
#include "quantization/pq.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "clustering/kmeans.hpp"
#include "quantization/pq_kernels.hpp"
#include "support/errors.hpp"
#include "support/output.hpp"
#include "support/parallel.hpp"
#include "support/progress.hpp"
#include "support/text.hpp"

namespace orvanel {

// An empty string means the codebooks are valid; otherwise the message names the first problem
// found, with dsub checked before the codebooks.
std::string pq_codebooks_problem(const std::vector<Codebook>& codebooks, uint64_t dsub) {
  if (dsub == 0) return "PQ sub-vector length dsub must be > 0";
  if (codebooks.empty()) return "the product quantizer holds no codebooks";
  for (size_t m = 0; m < codebooks.size(); ++m) {
    const Codebook& cb = codebooks[m];
    if (cb.n_vecs() != PQ_N_CODEWORDS || cb.dim() != dsub) {
      return format("PQ codebook {} is {} x {}, expected {} x {}", m, cb.n_vecs(), cb.dim(),
                    PQ_N_CODEWORDS, dsub);
    }
  }
  return {};
}

PqEncodingTable::PqEncodingTable(const std::vector<Codebook>& codebooks, uint64_t dsub)
    : packed_(codebooks.size() * dsub * PQ_N_CODEWORDS),
      dsub_(dsub),
      n_subspaces_(codebooks.size()) {
  for (size_t m = 0; m < n_subspaces_; ++m) {
    const float* rows = codebooks[m].data().data();
    float* out = packed_.data() + m * dsub * PQ_N_CODEWORDS;
    for (size_t c = 0; c < PQ_N_CODEWORDS; ++c) {
      // Each subspace block is transposed from codeword-major to coordinate-major: coordinate k of
      // codeword c goes to out[k * PQ_N_CODEWORDS + c], so the values of one coordinate across all
      // codewords are contiguous.
      for (size_t k = 0; k < dsub; ++k) out[k * PQ_N_CODEWORDS + c] = rows[c * dsub + k];
    }
  }
}

void PqEncodingTable::encode(const float* x, size_t n, uint8_t* codes) const {
  detail::pq_kernels().encode(packed_.data(), n_subspaces_, dsub_, x, n, codes);
}

ProductQuantizer::ProductQuantizer(std::vector<Codebook> codebooks, uint64_t dsub)
    : codebooks_(std::move(codebooks)), dsub_(dsub) {
  const std::string problem = pq_codebooks_problem(codebooks_, dsub_);
  // Invalid codebooks fail here, before any table is built, so an existing quantizer always has at
  // least one subspace of full codebooks.
  if (!problem.empty()) throw InternalFault(problem);
  table_ = PqEncodingTable(codebooks_, dsub_);
}

ProductQuantizer ProductQuantizer::train(const DenseDatasetGeneric<float>& training,
                                         uint64_t n_iter, std::optional<uint64_t> seed,
                                         uint64_t n_subspaces) {
  const uint64_t d = training.dim();
  const size_t n = training.n_vecs();
  // A dsub of 0 when M is 0 only avoids dividing by zero; train_subspaces then rejects M = 0. With
  // d = 128 and M = 16, dsub is 8, and subspace m takes columns 8m to 8m+7.
  const uint64_t dsub = n_subspaces == 0 ? 0 : d / n_subspaces;
  const float* rows = training.data().data();
  return train_subspaces(
      n, d,
      [&](size_t m, float* out) {
        for (size_t i = 0; i < n; ++i) {
          const float* src = rows + i * d + m * dsub;
          std::copy(src, src + dsub, out + i * dsub);
        }
      },
      n_iter, seed, n_subspaces);
}

ProductQuantizer ProductQuantizer::train_subspaces(size_t n, uint64_t d,
                                                   const SubspaceFill& fill_subspace,
                                                   uint64_t n_iter, std::optional<uint64_t> seed,
                                                   uint64_t n_subspaces) {
  // Divisibility is checked before dsub is computed; d = 0 passes it (0 % M == 0), so the
  // invariant below is what catches it.
  if (n_subspaces == 0 || d % n_subspaces != 0) {
    throw InternalFault(format("d ({}) is not divisible by M ({})", d, n_subspaces));
  }
  check_invariant(d > 0, "d must be > 0");
  const uint64_t dsub = d / n_subspaces;

  write_stdout(format("Running K-Means for {} subspaces\n", n_subspaces));
  // The total of n_subspaces * n_iter matches one advance per k-means iteration of each subspace.
  ProgressBar progress(n_subspaces * n_iter, "Training PQ");
  KMeansConfig config{seed, n_iter, 1, false};
  config.on_iteration = [&progress] { progress.advance(1); };
  std::vector<std::optional<Codebook>> trained(n_subspaces);
  parallel_for(
      n_subspaces,
      [&](size_t m) {
        // Each task fills its own buffer and writes only its own slot trained[m], so tasks share
        // no output.
        Buffer<float> sub(n * dsub);
        fill_subspace(m, sub.data());
        const DenseDatasetGeneric<float> xm(std::move(sub), n, DenseScalarEncoder{dsub});
        trained[m].emplace(train_kmeans(xm, PQ_N_CODEWORDS, config));
      },
      1);
  progress.finish();
  write_stdout("K-Means finished\n");

  std::vector<Codebook> codebooks;
  codebooks.reserve(n_subspaces);
  for (size_t m = 0; m < n_subspaces; ++m) {
    // k-means may return fewer than PQ_N_CODEWORDS centres, and encoding requires the full set.
    if (trained[m]->n_vecs() != PQ_N_CODEWORDS) {
      // k-means keeps the centres of its best iteration; with no iteration (n_iter = 0) or no
      // finite objective there are none, and there is no codebook to encode with.
      throw value_error(format(
          "PQ training kept no codebook for subspace {} (n_iter={}): k-means needs at least one "
          "iteration and finite residuals",
          m, n_iter));
    }
    codebooks.push_back(std::move(*trained[m]));
  }
  return ProductQuantizer(std::move(codebooks), dsub);
}

std::span<const float> ProductQuantizer::codeword(size_t m, size_t c) const {
  // Only m is checked here; the codeword index c goes unchecked to Codebook::get.
  check_invariant(m < n_subspaces(), "Index out of bounds.");
  return codebooks_[m].get(c);
}

void ProductQuantizer::encode(std::span<const float> x, std::span<uint8_t> code) const {
  check_invariant(x.size() == dim(), "Query vector length exceeds quantizer input dimension.");
  check_invariant(code.size() == n_subspaces(),
                  format("a PQ code has {} bytes, got {}", n_subspaces(), code.size()));
  table_.encode(x.data(), 1, code.data());
}

void ProductQuantizer::encode_rows(std::span<const float> x, std::span<uint8_t> codes) const {
  // Dividing is safe because the constructor rejects an empty set of codebooks. With M = 16, 48
  // code bytes mean 3 vectors, so x must hold 3 * dim values; 50 bytes fail the check.
  const size_t n = codes.size() / n_subspaces();
  check_invariant(codes.size() % n_subspaces() == 0 && x.size() == n * dim(),
                  format("encode_rows: {} values and {} code bytes do not make whole vectors of {}",
                         x.size(), codes.size(), dim()));
  table_.encode(x.data(), n, codes.data());
}

std::vector<uint8_t> ProductQuantizer::encode(std::span<const float> x) const {
  std::vector<uint8_t> code(n_subspaces());
  encode(x, code);
  return code;
}

std::vector<float> ProductQuantizer::decode(std::span<const uint8_t> code) const {
  check_invariant(code.size() == n_subspaces(),
                  format("a PQ code has {} bytes, got {}", n_subspaces(), code.size()));
  std::vector<float> out(dim());
  for (size_t m = 0; m < n_subspaces(); ++m) {
    // Codeword code[m] of subspace m is copied to offset m * dsub_ of the output.
    const std::span<const float> cw = codebooks_[m].get(code[m]);
    std::copy(cw.begin(), cw.end(), out.begin() + m * dsub_);
  }
  return out;
}

}  // namespace orvanel
