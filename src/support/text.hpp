// Text formatting for messages and progress lines.
//
// format("...{}...", args...) understands these placeholders:
//   {}        integers in decimal; floats in their shortest round-trip decimal form, never with an
//             exponent ("0.1", "3", "100000000000000000000", "NaN", "inf"); strings as they are;
//             durations as with {:.2} below but with all significant digits of the unit.
//   {:.N}     floats with exactly N decimals; durations with N decimals and a unit suffix.
//   {:>W} {:<W} {:^W} and a fill character before the alignment ({:*>8}); combinable with .N.
//             Numbers align right by default, strings and durations left.
//   {{ }}     literal braces.
// A malformed template or an argument count that does not match is an InternalFault.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace orvanel {

// A span of time in nanoseconds, printed with the unit that fits it: s, ms, µs or ns.
struct Duration {
  uint64_t nanos = 0;
  static Duration since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return Duration{
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count())};
  }
};

struct FormatArg {
  enum class Kind { signed_int, unsigned_int, f32, f64, string, duration } kind;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;
};

std::string vformat(std::string_view pattern, const FormatArg* args, size_t n_args);

// Shortest round-trip decimal form without exponent.
std::string float_text(float value);
std::string float_text(double value);
// Exactly `decimals` decimals, rounded to nearest (ties to even on the exact binary value).
std::string fixed_text(double value, int decimals);
// "1.50ms", "12.00s", "3.25µs", "250.00ns" for decimals = 2; ties round up.
std::string duration_text(Duration d, int decimals);
// A number of seconds in its one most fitting unit, rounded, for estimates: "45s", "2m", "3h",
// "2d", "5w", "1y". A unit gives way to the next smaller one below 1.5 units (less half the
// smaller unit), so every unit but seconds shows at least 2. Negative or NaN counts as 0.
std::string compact_duration_text(double seconds);
// "HH:MM:SS", with a day count in front ("1d 02:03:04") from 24 hours on.
std::string clock_duration_text(uint64_t seconds);

namespace detail {
template <class T>
FormatArg to_format_arg(const T& value) {
  FormatArg a{};
  if constexpr (std::is_same_v<T, bool>) {
    a.kind = FormatArg::Kind::string;
    a.s = value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, float>) {
    a.kind = FormatArg::Kind::f32;
    a.f = value;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = FormatArg::Kind::f64;
    a.f = double(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    a.kind = FormatArg::Kind::signed_int;
    a.i = value;
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = FormatArg::Kind::unsigned_int;
    a.u = value;
  } else if constexpr (std::is_same_v<T, Duration>) {
    a.kind = FormatArg::Kind::duration;
    a.u = value.nanos;
  } else {
    a.kind = FormatArg::Kind::string;
    a.s = std::string_view(value);
  }
  return a;
}
}  // namespace detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return vformat(pattern, nullptr, 0);
  } else {
    const FormatArg packed[] = {detail::to_format_arg(args)...};
    return vformat(pattern, packed, sizeof...(Args));
  }
}

}  // namespace orvanel
