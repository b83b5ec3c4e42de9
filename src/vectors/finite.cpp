/*
 * Finds the first NaN or infinity in a row-major matrix of f16 or f32 values, or turns it into a
 * value_error. The values are cut into blocks of kBlockValues, and a cheap per-block test (a
 * maximum of exponent fields) picks the first bad block, across threads when there are two or
 * more. Only that block is then walked element by element to find the exact index. The index is
 * split into row and column by dim, and require_finite reports the value found there, with rows
 * counted from first_row.
 */
#include "vectors/finite.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "support/errors.hpp"
#include "support/parallel.hpp"
#include "support/text.hpp"

namespace orvanel {

namespace {

// Values per task of a parallel scan; a smaller matrix is scanned on the calling thread.
constexpr size_t kBlockValues = size_t(1) << 18;

// A value is not finite exactly when all its exponent bits are set.
bool is_non_finite(f16 value) {
  // The five exponent bits of an f16 are exactly 0x7c00, so both infinity (mantissa zero) and NaN
  // (mantissa non-zero) match.
  return (value.bits & 0x7c00u) == 0x7c00u;
}
bool is_non_finite(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return (bits & 0x7f800000u) == 0x7f800000u;
}

// Whether any value of the block is not finite: the largest exponent field reaches all ones.
// Branch-free maxima in lanes of the values' own width, which the compiler vectorises.
bool any_non_finite(const f16* values, size_t n) {
  // The masked exponent is at most 0x7c00 = 31744, which fits int16_t, so a signed maximum still
  // orders the fields; starting from 0 means an empty block counts as good.
  int16_t top = 0;
  for (size_t i = 0; i < n; ++i) top = std::max(top, int16_t(values[i].bits & 0x7c00u));
  return top == 0x7c00;
}
bool any_non_finite(const float* values, size_t n) {
  // 0x7f800000 fits int32_t, so a signed maximum orders these exponent fields too.
  int32_t top = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, values + i, 4);
    top = std::max(top, int32_t(bits & 0x7f800000u));
  }
  return top == 0x7f800000;
}

template <class T>
std::optional<MatrixPosition> first_non_finite_in(std::span<const T> values, uint64_t dim) {
  const size_t n = values.size();
  // Ceiling division: n = 300000 gives two blocks, the second holding 37856 values; n = 0 gives
  // none.
  const size_t n_blocks = (n + kBlockValues - 1) / kBlockValues;
  const auto block_is_bad = [&](size_t b) {
    const size_t begin = b * kBlockValues;
    return any_non_finite(values.data() + begin, std::min(kBlockValues, n - begin));
  };
  size_t block = 0;
  if (n_blocks <= 1) {
    // With no blocks, or one good block, block is set to n_blocks, the not-found value tested
    // below.
    block = n_blocks == 1 && block_is_bad(0) ? 0 : n_blocks;
  } else {
    block = parallel_find_first(n_blocks, 1, block_is_bad);
  }
  if (block == n_blocks) return std::nullopt;
  size_t i = block * kBlockValues;
  while (!is_non_finite(values[i])) ++i;
  // With dim = 4, index 10 is row 2, column 2.
  return MatrixPosition{i / dim, i % dim};
}

template <class T>
void require_finite_in(std::span<const T> values, uint64_t dim, std::string_view name,
                       std::string_view requirement, uint64_t first_row) {
  // This goes through the public first_non_finite, so dim > 0 is checked before dim is used as a
  // divisor.
  const std::optional<MatrixPosition> at = first_non_finite(values, dim);
  if (!at) return;
  const float value = [&] {
    if constexpr (std::is_same_v<T, f16>) {
      return f16_to_f32(values[at->row * dim + at->column]);
    } else {
      return values[at->row * dim + at->column];
    }
  }();
  // Neither infinity is NaN, so the sign then picks inf or -inf.
  const char* text = std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  throw value_error(
      format("{}[{}, {}] is {}; {}", name, first_row + at->row, at->column, text, requirement));
}

}  // namespace

std::optional<MatrixPosition> first_non_finite(std::span<const f16> values, uint64_t dim) {
  check_invariant(dim > 0, "dim must be > 0");
  return first_non_finite_in(values, dim);
}

std::optional<MatrixPosition> first_non_finite(std::span<const float> values, uint64_t dim) {
  check_invariant(dim > 0, "dim must be > 0");
  return first_non_finite_in(values, dim);
}

void require_finite(std::span<const f16> values, uint64_t dim, std::string_view name,
                    std::string_view requirement, uint64_t first_row) {
  require_finite_in(values, dim, name, requirement, first_row);
}

void require_finite(std::span<const float> values, uint64_t dim, std::string_view name,
                    std::string_view requirement, uint64_t first_row) {
  require_finite_in(values, dim, name, requirement, first_row);
}

}  // namespace orvanel
