/*
 * Tests first_non_finite, which reports the row and column of the first non-finite value in
 * row-major order for a given row width, and require_finite, which throws a value error naming
 * that position. The first test classifies every f16 bit pattern and the f32 special values one at
 * a time, and the second plants bad values in a large matrix and scans it on pools of different
 * sizes.
 */
#include "vectors/finite.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace orvanel {
namespace {

TEST(FiniteTest, EveryF16BitPatternAndF32SpecialValueIsClassified) {
  // All 65536 patterns are judged against std::isfinite of the widened value.
  for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
    const f16 value{uint16_t(bits)};
    const bool finite = std::isfinite(f16_to_f32(value));
    EXPECT_EQ(first_non_finite(std::span<const f16>(&value, 1), 1).has_value(), !finite) << bits;
  }
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // A signalling NaN has no literal, so it is built from its bit pattern.
  const uint32_t signalling_nan = 0x7f800001u;
  float snan;
  std::memcpy(&snan, &signalling_nan, 4);
  for (float value :
       {0.0f, -0.0f, 1e-45f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
        kInf, -kInf, std::numeric_limits<float>::quiet_NaN(),
        -std::numeric_limits<float>::quiet_NaN(), snan}) {
    EXPECT_EQ(first_non_finite(std::span<const float>(&value, 1), 1).has_value(),
              !std::isfinite(value))
        << value;
  }
}

// Bad values in several blocks of a matrix scanned by many threads: the first in row-major order
// is reported, whatever the thread count.
TEST(FiniteTest, TheFirstNonFiniteValueIsFoundOnAnyPool) {
  constexpr uint64_t kDim = 96;
  std::vector<f16> values(kDim * 20000, f32_to_f16(0.5f));
  const auto set = [&](uint64_t row, uint64_t column, float value) {
    values[row * kDim + column] = f32_to_f16(value);
  };
  set(19999, 95, -std::numeric_limits<float>::infinity());
  set(9000, 7, std::numeric_limits<float>::quiet_NaN());
  set(9000, 3, 1e6f);       // beyond float16's range: infinite
  set(8999, 95, 65504.0f);  // the largest finite float16
  // With 3 threads a later block may be scanned first, but the reported cell must still be the
  // earliest.
  for (size_t threads : {1, 3}) {
    ThreadPool pool(threads);
    PoolScope scope(pool);
    const auto at = first_non_finite(std::span<const f16>(values), kDim);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->row, 9000u);
    EXPECT_EQ(at->column, 3u);
  }
  try {
    // The last argument offsets the reported row, so row 9000 appears as 9010, and 1e6 was stored
    // as infinity.
    require_finite(std::span<const f16>(values), kDim, "vectors", "they must be finite", 10);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::value);
    EXPECT_STREQ(e.what(), "vectors[9010, 3] is inf; they must be finite");
  }
  set(9000, 3, 1.0f);
  set(9000, 7, 1.0f);
  set(19999, 95, 1.0f);
  EXPECT_FALSE(first_non_finite(std::span<const f16>(values), kDim).has_value());
  EXPECT_NO_THROW(require_finite(std::span<const f16>(values), kDim, "vectors", "-"));
}

}  // namespace
}  // namespace orvanel
