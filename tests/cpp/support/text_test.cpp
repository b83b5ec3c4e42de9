/*
 * Checks the text helpers. format() is tested with bare, precision, width, alignment and fill
 * specifiers, escaped braces and argument-count errors. Floats and doubles print in shortest form
 * without exponents. Duration values pick their own unit, and second counts render compactly or as
 * a clock.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/errors.hpp"

namespace orvanel {
namespace {

TEST(TextTest, FloatsPrintShortestWithoutExponent) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {{1.0f, "1"},
               {0.1f, "0.1"},
               {-2.5f, "-2.5"},
               {1e20f, "100000000000000000000"},
               {1e-7f, "0.0000001"},
               {3.4028235e38f, "340282350000000000000000000000000000000"},
               {std::numeric_limits<float>::infinity(), "inf"},
               {-std::numeric_limits<float>::infinity(), "-inf"},
               {std::nanf(""), "NaN"},
               {0.0f, "0"}};
  // 1e20f and the largest float are written out digit by digit, never in scientific form;
  // infinities print lowercase while NaN keeps its capitals.
  for (const Case& c : cases) EXPECT_EQ(format("{}", c.value), c.text);
  EXPECT_EQ(format("{}", 0.1), "0.1");
  // A double keeps its own shortest round-trip digits, so the value is not cut to 0.3.
  EXPECT_EQ(format("{}", 0.30000000000000004), "0.30000000000000004");
}

TEST(TextTest, PlaceholdersAndArguments) {
  EXPECT_EQ(format("a={} b={} c={}", 1, uint64_t(18446744073709551615ull), int64_t(-3)),
            "a=1 b=18446744073709551615 c=-3");
  // 1.005 prints as 1.00 because the double nearest 1.005 lies just below it, and 2.5 with no
  // decimals prints 2.
  EXPECT_EQ(format("{:.2}|{:.4}|{:.0}", 1.005, 2.0f, 2.5), "1.00|2.0000|2");
  EXPECT_EQ(format("[{:>6}][{:<6}][{:^7}][{:*>4}]", 42, "ab", "mid", 7),
            "[    42][ab    ][  mid  ][***7]");
  EXPECT_EQ(format("[{:>8.2}]", 3.14159), "[    3.14]");
  EXPECT_EQ(format("{{}} {}", "x"), "{} x");
  // A placeholder without an argument and an argument without a placeholder both raise
  // InternalFault rather than being padded or dropped.
  EXPECT_THROW(format("{} {}", 1), InternalFault);
  EXPECT_THROW(format("{}", 1, 2), InternalFault);
}

TEST(TextTest, DurationsPickTheirUnit) {
  struct Case {
    uint64_t nanos;
    const char* text;
  } cases[] = {{0, "0.00ns"},           {250, "250.00ns"},
               {1500, "1.50\xC2\xB5s"}, {1005, "1.01\xC2\xB5s"},  // ties round up
               {12345678, "12.35ms"},   {999999999, "1000.00ms"},
               {1500000000, "1.50s"},   {61000000000ull, "61.00s"}};
  // 999999999 ns stays in milliseconds as 1000.00 after rounding rather than moving up to seconds,
  // so the unit follows the unrounded value.
  for (const Case& c : cases) EXPECT_EQ(format("{:.2}", Duration{c.nanos}), c.text) << c.nanos;
  // With no precision the shortest form is used, so trailing zeros vanish: 1.5ms and 2s.
  EXPECT_EQ(format("{}", Duration{1500000}), "1.5ms");
  EXPECT_EQ(format("{}", Duration{2000000000}), "2s");
}

TEST(TextTest, EstimatesAndClockTimes) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0, "0s"},
               {89.4, "89s"},
               {89.5, "2m"},  // from 1.5 minutes less half a second
               {5369, "89m"},
               {5370, "2h"},
               {86400 * 700.0, "2y"},
               {std::numeric_limits<double>::infinity(), "1000000000000000y"},
               {-5, "0s"},
               {std::nan(""), "0s"}};
  // Negative and NaN inputs become 0s, and infinity saturates at a fixed large year count instead
  // of overflowing.
  for (const Case& c : cases) EXPECT_EQ(compact_duration_text(c.seconds), c.text) << c.seconds;
  EXPECT_EQ(clock_duration_text(0), "00:00:00");
  EXPECT_EQ(clock_duration_text(86399), "23:59:59");
  // Past a day a day count is prefixed: 86400 + 3723 seconds is 1 day, 1 h, 2 min, 3 s.
  EXPECT_EQ(clock_duration_text(86400 + 3723), "1d 01:02:03");
}

}  // namespace
}  // namespace orvanel
