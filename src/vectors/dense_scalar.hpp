// DenseScalarEncoder: the per-element encoding of a DenseDatasetGeneric. Stored elements are f32
// (unchanged) or f16 (rounded to nearest even); a query is always f32 of the same dimension, and
// its score against a stored row is their dot product.
#pragma once

#include <cstdint>
#include <span>

#include "support/errors.hpp"
#include "vectors/f16.hpp"
#include "vectors/kernels.hpp"

namespace orvanel {

struct DenseScalarEncoder {
  uint64_t d = 0;

  uint64_t input_dim() const { return d; }
  uint64_t output_dim() const { return d; }

  // The query must have exactly input_dim() elements and the row output_dim(); a mismatch is an
  // InternalFault.
  float score(std::span<const float> query, std::span<const f16> row) const {
    check_shapes(query.size(), row.size());
    return kernels().dot_f32_f16(query.data(), row.data(), d);
  }
  float score(std::span<const float> query, std::span<const float> row) const {
    check_shapes(query.size(), row.size());
    return kernels().dot_f32_f32(query.data(), row.data(), d);
  }

 private:
  void check_shapes(size_t query_len, size_t row_len) const {
    check_invariant(query_len == d, "Query vector length exceeds quantizer input dimension.");
    check_invariant(row_len == d, "Stored row length differs from the encoder dimension.");
  }
};

}  // namespace orvanel
