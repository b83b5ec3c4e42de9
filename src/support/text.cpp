/*
 * Implements the formatter declared in text.hpp: vformat walks the pattern, parses each
 * placeholder's spec with parse_spec, renders the next argument by kind through render, and pads
 * the result with append_aligned. Floats go through shortest or fixed_text, durations through
 * duration_text. Arguments are used strictly in order, and any malformed pattern or argument-count
 * mismatch throws InternalFault. compact_duration_text and clock_duration_text are themselves
 * built on format.
 */
#include "support/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "support/errors.hpp"

namespace orvanel {

namespace {

// Example: 0.0015 gives "1.5e-03" from to_chars, so digits "15", exponent -3 and point -2, which
// writes "0." then two zeros then "15".
template <class F>
std::string shortest(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from scientific form; they are then written out in
  // plain notation, padding with zeros (1e20 prints as 1 followed by 20 zeros).
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, size_t(result.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  // The '+' after 'e' is stepped over because std::from_chars does not accept a leading plus sign.
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+'), text.data() + text.size(),
                  exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The value is 0.d1d2d3... x 10^(exponent + 1).
  const int point = exponent + 1;
  // Three layouts: all digits after the point, with leading zeros; all before it, padded with
  // zeros ("125" with point 3 stays "125"); or split (point 2 gives "12.5").
  if (point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += digits;
  } else if (size_t(point) >= digits.size()) {
    out += digits;
    out.append(size_t(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(point));
    out += '.';
    out += digits.substr(size_t(point));
  }
  return out;
}

// align 0 lets the caller choose the default, and precision -1 means none was given.
struct Spec {
  char fill = ' ';
  char align = 0;  // 0 = default for the argument kind
  size_t width = 0;
  int precision = -1;
};

// The grammar is an optional alignment, optionally preceded by a fill, then width digits, then
// optional ".digits". A fill counts only when the second character is an alignment, so "0>2" is
// fill '0', right, width 2, and "*>8.2" adds precision 2.
Spec parse_spec(std::string_view text) {
  Spec spec;
  size_t pos = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
  if (text.size() >= 2 && is_align(text[1])) {
    spec.fill = text[0];
    spec.align = text[1];
    pos = 2;
  } else if (!text.empty() && is_align(text[0])) {
    spec.align = text[0];
    pos = 1;
  }
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    spec.width = spec.width * 10 + size_t(text[pos] - '0');
    ++pos;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int precision = 0;
    const size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      precision = precision * 10 + (text[pos] - '0');
      ++pos;
    }
    // A '.' with no digits after it is rejected, not read as precision 0.
    if (pos == start) throw InternalFault("bad format precision");
    spec.precision = precision;
  }
  if (pos != text.size()) throw InternalFault("bad format placeholder: " + std::string(text));
  return spec;
}

// Width counts characters, not bytes, so "µs" pads like two characters.
size_t display_width(const std::string& s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx).
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void append_aligned(std::string& out, const std::string& body, const Spec& spec,
                    char default_align) {
  const size_t width = display_width(body);
  // A body wider than the width is never truncated.
  if (spec.width <= width) {
    out += body;
    return;
  }
  const size_t pad = spec.width - width;
  const char align = spec.align ? spec.align : default_align;
  size_t left = 0;
  if (align == '>') left = pad;
  // Centring puts the odd pad on the right: width 6 and body 3 give 1 fill left and 2 right.
  if (align == '^') left = pad / 2;
  out.append(left, spec.fill);
  out += body;
  out.append(pad - left, spec.fill);
}

std::string render(const FormatArg& arg, const Spec& spec) {
  switch (arg.kind) {
    case FormatArg::Kind::signed_int:
      return std::to_string(arg.i);
    case FormatArg::Kind::unsigned_int:
      return std::to_string(arg.u);
    case FormatArg::Kind::f32:
      // arg.f holds the float widened to double; narrowing it back makes shortest give the float's
      // own digits, so 0.1f prints "0.1".
      return spec.precision >= 0 ? fixed_text(arg.f, spec.precision) : shortest(float(arg.f));
    case FormatArg::Kind::f64:
      return spec.precision >= 0 ? fixed_text(arg.f, spec.precision) : shortest(arg.f);
    case FormatArg::Kind::string:
      return std::string(arg.s);
    case FormatArg::Kind::duration:
      return duration_text(Duration{arg.u}, spec.precision);
  }
  return {};
}

}  // namespace

std::string float_text(float value) {
  return shortest(value);
}
std::string float_text(double value) {
  return shortest(value);
}

std::string fixed_text(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

std::string duration_text(Duration d, int decimals) {
  // Pick the unit, then print integer part and the remaining nanoseconds as a decimal fraction,
  // rounding half up on the digits dropped (a carry may give "1000.00ms", as it should).
  uint64_t integer_part;
  uint64_t fraction;    // remaining nanoseconds below one unit
  uint64_t unit_nanos;  // nanoseconds per unit
  const char* suffix;
  // The unit is the largest one the duration reaches in full, so 999999ns stays in µs.
  if (d.nanos >= 1000000000ull) {
    integer_part = d.nanos / 1000000000ull;
    fraction = d.nanos % 1000000000ull;
    unit_nanos = 1000000000ull;
    suffix = "s";
  } else if (d.nanos >= 1000000ull) {
    integer_part = d.nanos / 1000000ull;
    fraction = d.nanos % 1000000ull;
    unit_nanos = 1000000ull;
    suffix = "ms";
  } else if (d.nanos >= 1000ull) {
    integer_part = d.nanos / 1000ull;
    fraction = d.nanos % 1000ull;
    unit_nanos = 1000ull;
    suffix = "\xC2\xB5s";
  } else {
    integer_part = d.nanos;
    fraction = 0;
    unit_nanos = 1;
    suffix = "ns";
  }
  std::string digits;
  // Digits are peeled off the leftover nanoseconds from one tenth of the unit down. With 1234567ns
  // and decimals 2, ms is chosen, fraction 234567 yields "23", leftover 4567 is below 5000, giving
  // "1.23ms". In the ns unit the divisor is 0, so no digits come out.
  uint64_t divisor = unit_nanos / 10;
  const bool all_digits = decimals < 0;
  int wanted = all_digits ? 64 : decimals;
  while (divisor > 0 && int(digits.size()) < wanted && (!all_digits || fraction > 0)) {
    digits.push_back(char('0' + fraction / divisor));
    fraction %= divisor;
    divisor /= 10;
  }
  // Carry example: 999996ns at 2 decimals is 999µs with digits "99" and leftover 6 >= 5, so both
  // nines become zeros and the integer becomes 1000: "1000.00µs". With decimals 0 there are no
  // digits and the carry goes straight to the integer.
  if (divisor > 0 && fraction >= divisor * 5 && fraction > 0) {
    // Round up with carry through the digits into the integer part.
    int i = int(digits.size()) - 1;
    for (; i >= 0; --i) {
      if (digits[size_t(i)] == '9') {
        digits[size_t(i)] = '0';
      } else {
        ++digits[size_t(i)];
        break;
      }
    }
    if (i < 0) ++integer_part;
  }
  // Trailing zeros fill any requested decimals the fraction ran out of, so 250ns becomes
  // "250.00ns".
  if (!all_digits) digits.append(size_t(wanted) - digits.size(), '0');
  std::string out = std::to_string(integer_part);
  if (!digits.empty()) out += "." + digits;
  return out + suffix;
}

std::string vformat(std::string_view pattern, const FormatArg* args, size_t n_args) {
  std::string out;
  out.reserve(pattern.size() + 16 * n_args);
  size_t next_arg = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '{') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '{') {
        out.push_back('{');
        ++i;
        continue;
      }
      // The placeholder ends at the first '}', so '}' cannot serve as a fill character.
      const size_t close = pattern.find('}', i);
      if (close == std::string_view::npos) throw InternalFault("unclosed '{' in format string");
      std::string_view inside = pattern.substr(i + 1, close - i - 1);
      Spec spec;
      if (!inside.empty()) {
        if (inside[0] != ':') throw InternalFault("bad format placeholder");
        spec = parse_spec(inside.substr(1));
      }
      if (next_arg >= n_args) throw InternalFault("too few format arguments");
      const FormatArg& arg = args[next_arg++];
      // bool arguments are packed as strings, so they align left like text.
      const bool is_number =
          arg.kind != FormatArg::Kind::string && arg.kind != FormatArg::Kind::duration;
      append_aligned(out, render(arg, spec), spec, is_number ? '>' : '<');
      i = close;
    } else if (c == '}') {
      // A lone '}' is copied as is; "}}" collapses to one.
      if (i + 1 < pattern.size() && pattern[i + 1] == '}') ++i;
      out.push_back('}');
    } else {
      out.push_back(c);
    }
  }
  if (next_arg != n_args) throw InternalFault("too many format arguments");
  return out;
}

// Picks the first, largest unit whose 1.5 times exceeds the value by no more than half the next
// smaller unit. 5400s: hours qualify since 5400 + 30 >= 5400, and round(1.5) gives "2h". 89s stays
// "89s", since 89.5 < 90.
std::string compact_duration_text(double seconds) {
  static constexpr struct {
    double length;
    const char* suffix;
  } UNITS[] = {{365.0 * 86400, "y"}, {7.0 * 86400, "w"}, {86400, "d"},
               {3600, "h"},          {60, "m"},          {1, "s"}};
  constexpr size_t N_UNITS = sizeof(UNITS) / sizeof(UNITS[0]);
  size_t unit = N_UNITS - 1;
  for (size_t i = 0; i + 1 < N_UNITS; ++i) {
    if (seconds + UNITS[i + 1].length / 2 >= UNITS[i].length * 1.5) {
      unit = i;
      break;
    }
  }
  // Clamped so that the conversion stays defined for any estimate.
  const double rounded = std::round(seconds / UNITS[unit].length);
  // NaN fails the >= 0 test and counts as 0.
  uint64_t count = rounded >= 0 ? uint64_t(std::min(rounded, 1e15)) : 0;
  // The threshold sits just under 1.5 units, so rounding can give 1; every unit except seconds is
  // raised to 2.
  if (unit + 1 < N_UNITS) count = std::max<uint64_t>(count, 2);
  return format("{}{}", count, UNITS[unit].suffix);
}

// Hours wrap at 24 into the day count: 93784 gives "1d 02:03:04".
std::string clock_duration_text(uint64_t seconds) {
  const uint64_t days = seconds / 86400;
  const std::string clock =
      format("{:0>2}:{:0>2}:{:0>2}", seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
  return days > 0 ? format("{}d {}", days, clock) : clock;
}

}  // namespace orvanel
