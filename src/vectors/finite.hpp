// Finiteness of row-major matrices: where the first NaN or infinity sits. Such a value cannot be
// clustered or scored (every distance or score it touches becomes NaN or infinite), so inputs
// are refused with the position of the first one instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vectors/f16.hpp"

namespace orvanel {

struct MatrixPosition {
  uint64_t row = 0;
  uint64_t column = 0;
};

// The first non-finite value of `values` (rows of `dim` values, dim > 0) in row-major order, or
// nothing. Large matrices are scanned by all threads of the current pool; the answer is that of
// a scan in order.
std::optional<MatrixPosition> first_non_finite(std::span<const f16> values, uint64_t dim);
std::optional<MatrixPosition> first_non_finite(std::span<const float> values, uint64_t dim);

// Error (value) "{name}[{row}, {column}] is {nan|inf|-inf}; {requirement}" for the first
// non-finite value; rows are numbered from `first_row`.
void require_finite(std::span<const f16> values, uint64_t dim, std::string_view name,
                    std::string_view requirement, uint64_t first_row = 0);
void require_finite(std::span<const float> values, uint64_t dim, std::string_view name,
                    std::string_view requirement, uint64_t first_row = 0);

}  // namespace orvanel
