/*
 * Reads a literal in Python's syntax into a HeaderLiteral tree and prints the tree back in
 * Python's repr style, alongside UTF-8 helpers that validate bytes with an error position, decode
 * them lossily and trim Unicode space. Parser is a recursive descent over one string_view with a
 * single byte position. Each kind of value has its own method, and any error is thrown as
 * HeaderLiteralError naming the byte where it occurred. Signed number expressions are collected as
 * terms and summed in evaluate: exactly in 128-bit integers when every term is an integer,
 * otherwise as doubles split into a real and an imaginary part.
 */
#include "io/header_literal.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "support/text.hpp"

namespace orvanel {

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace {

size_t utf8_width(unsigned char b) {
  // Maps a lead byte to its sequence length, with 0 for continuation bytes (0x80 to 0xBF), the
  // overlong leads 0xC0 and 0xC1, and 0xF5 and above.
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Length of the valid character at s[i] (1 to 4), or 0 with `error_len` set to the length of the
// invalid sequence there (1 to 3), or to 0 when the input ends inside the sequence.
size_t utf8_step(std::string_view s, size_t i, size_t& error_len) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char first = at(i);
  const size_t width = utf8_width(first);
  if (width == 1) return 1;
  if (width == 0) {
    error_len = 1;
    return 0;
  }
  // A multi-byte lead as the last byte counts as incomplete (error_len 0), not invalid.
  if (i + 1 >= s.size()) {
    error_len = 0;
    return 0;
  }
  const unsigned char second = at(i + 1);
  bool second_ok;
  switch (width) {
    case 2:
      second_ok = is_continuation(second);
      break;
    case 3:
      // The second byte's range depends on the lead, which rules out overlong forms (E0 needs A0
      // or above), surrogates (ED stops at 9F), overlong four-byte forms (F0 needs 90 or above)
      // and code points past U+10FFFF (F4 stops at 8F). ED A0 80 therefore fails with error_len 1.
      second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                  (first >= 0xE1 && first <= 0xEC && is_continuation(second)) ||
                  (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                  (first >= 0xEE && is_continuation(second));
      break;
    default:
      second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                  (first >= 0xF1 && first <= 0xF3 && is_continuation(second)) ||
                  (first == 0xF4 && second >= 0x80 && second <= 0x8F);
      break;
  }
  if (!second_ok) {
    error_len = 1;
    return 0;
  }
  // Later bytes need only be continuation bytes; error_len counts the valid prefix, so E2 82 41
  // fails with error_len 2.
  for (size_t k = 2; k < width; ++k) {
    if (i + k >= s.size()) {
      error_len = 0;
      return 0;
    }
    if (!is_continuation(at(i + k))) {
      error_len = k;
      return 0;
    }
  }
  return width;
}

// Decodes the code point of the valid character of `len` bytes at p.
uint32_t decode_code_point(const unsigned char* p, size_t len) {
  // Takes a sequence already validated by utf8_step, masking off the lead's length bits and each
  // continuation's top two bits.
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return (uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (uint32_t(p[0] & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
             (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

void append_utf8(std::string& out, uint32_t cp) {
  // Picks the shortest encoding by range: below 0x80 one byte, below 0x800 two, below 0x10000
  // three, otherwise four.
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_space(uint32_t cp) {
  // Tab to carriage return, space, NEL, no-break space, Ogham space mark, U+2000 to U+200A, the
  // line and paragraph separators, and U+202F, U+205F and U+3000.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the UTF-8 character that ends at text[end - 1] (text is valid UTF-8).
size_t last_char_len(std::string_view text, size_t end) {
  size_t len = 1;
  // Walks back over at most three continuation bytes, never past the start of the text.
  while (len < 4 && len < end && is_continuation(static_cast<unsigned char>(text[end - len]))) {
    ++len;
  }
  return len;
}

}  // namespace

Utf8Check check_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t error_len = 0;
    const size_t step = utf8_step(bytes, i, error_len);
    // valid_up_to is the offset of the first bad sequence, and error_len is its length, or 0 when
    // the input ends inside it.
    if (step == 0) return {i, error_len};
    i += step;
  }
  // Valid input reports the full length with error_len 0.
  return {bytes.size(), 0};
}

std::string utf8_error_text(const Utf8Check& check) {
  // A nonzero error_len marks a bad sequence inside the text; 0 marks one cut off by the end.
  if (check.error_len > 0) {
    return format("invalid utf-8 sequence of {} bytes from index {}", check.error_len,
                  check.valid_up_to);
  }
  return format("incomplete utf-8 byte sequence from index {}", check.valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t error_len = 0;
    const size_t step = utf8_step(bytes, i, error_len);
    if (step > 0) {
      out.append(bytes.substr(i, step));
      i += step;
    } else {
      // Each invalid sequence becomes a single U+FFFD: "a" E2 82 "A" gives "a", U+FFFD, "A", since
      // the bad sequence covers 2 bytes.
      out += "\xEF\xBF\xBD";
      // An incomplete sequence can only stop at the end of the input: it takes the rest.
      i = error_len > 0 ? i + error_len : bytes.size();
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0;
  while (begin < text.size()) {
    size_t error_len = 0;
    const size_t len = utf8_step(text, begin, error_len);
    // The leading scan stops at the first invalid sequence or non-space character.
    if (len == 0 || !is_unicode_space(decode_code_point(p + begin, len))) break;
    begin += len;
  }
  size_t end = text.size();
  // The trailing scan never crosses begin, so text made only of space trims to empty.
  while (end > begin) {
    const size_t len = last_char_len(text, end);
    if (!is_unicode_space(decode_code_point(p + end - len, len))) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

// ---------------------------------------------------------------------------------------------
// Values

std::optional<uint64_t> HeaderLiteral::as_u64() const {
  // Only integers with decimal text and no minus sign qualify, so "-0" is refused as well.
  if (kind != Kind::integer || text.empty() || text[0] == '-') return std::nullopt;
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed. A value above 2^64 - 1 sets ec to out of range and yields
  // nothing.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

// Rust's "{:e}" of an f64: shortest round-trip digits, exponent without sign padding ("1.5e0",
// "1e-3", "NaN", "inf").
std::string float_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // to_chars in scientific form gives the shortest digits that round-trip, with a signed,
  // zero-padded exponent such as "1e-03".
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, result.ptr);
  const size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  // Leading zeros of the exponent are dropped and a "+" sign is left out, so "1e-03" becomes
  // "1e-3", and an exponent of all zeros becomes "0", giving "1.5e0".
  const size_t nonzero = exponent.find_first_not_of('0');
  exponent = nonzero == std::string::npos ? "0" : exponent.substr(nonzero);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

void append_hex(std::string& out, const char* prefix, uint32_t value, int digits) {
  char buf[16];
  // Lowercase hex, zero-padded to the given number of digits.
  std::snprintf(buf, sizeof buf, "%0*x", digits, unsigned(value));
  out += prefix;
  out += buf;
}

// Python's escapes for a backslash, CR, LF and the quote, which str and bytes reprs share; false
// for any other character.
bool append_short_escape(std::string& out, uint32_t c) {
  switch (c) {
    case '\\':
      out += "\\\\";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\'':
      out += "\\'";
      return true;
    default:
      return false;
  }
}

std::string string_repr(const std::string& text) {
  std::string out = "'";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    size_t error_len = 0;
    size_t len = utf8_step(text, i, error_len);
    // An invalid byte is taken alone and printed from its own value.
    if (len == 0) len = 1;  // cannot happen for parsed strings; keep going byte-wise
    const uint32_t cp = decode_code_point(p + i, len);
    i += len;
    if (append_short_escape(out, cp)) continue;
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp <= 0xFF) {
      append_hex(out, "\\x", cp, 2);
    } else if (cp <= 0xFFFF) {
      append_hex(out, "\\u", cp, 4);
    } else {
      append_hex(out, "\\U", cp, 8);
    }
  }
  out += "'";
  return out;
}

std::string bytes_repr(const std::string& bytes) {
  std::string out = "b'";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (append_short_escape(out, b)) continue;
    // Bytes below 0x80 other than the short escapes are copied as they are; the rest print as
    // two-digit \x escapes.
    if (b < 0x80) {
      out += char(b);
    } else {
      append_hex(out, "\\x", b, 2);
    }
  }
  out += "'";
  return out;
}

}  // namespace

std::string HeaderLiteral::repr() const {
  std::string out;
  // A dict's items are stored flat, key then value, so step 2 prints each pair as key, the
  // separator and value, and step 1 prints a plain sequence.
  const auto join = [&](size_t step, const char* between) {
    for (size_t k = 0; k < items.size(); k += step) {
      if (k > 0) out += ", ";
      out += items[k].repr();
      if (step == 2) {
        out += between;
        out += items[k + 1].repr();
      }
    }
  };
  switch (kind) {
    case Kind::string:
      return string_repr(text);
    case Kind::bytes:
      return bytes_repr(text);
    case Kind::integer:
      return text;
    case Kind::floating:
      return float_repr(re);
    case Kind::complex: {
      std::string imag = float_text(im);
      // The imaginary part gets an explicit "+" unless its sign bit is set or it is NaN, giving
      // "1.0+2.0j".
      if (!std::signbit(im) && !std::isnan(im)) imag = "+" + imag;
      return float_text(re) + imag + "j";
    }
    case Kind::tuple:
      out = "(";
      join(1, "");
      // A one-element tuple keeps its trailing comma, "(1,)", so it does not print like a
      // parenthesised value.
      if (items.size() == 1) out += ",";
      return out + ")";
    case Kind::list:
      out = "[";
      join(1, "");
      return out + "]";
    case Kind::dict:
      out = "{";
      join(2, ": ");
      return out + "}";
    case Kind::set:
      // Sets print in braces too; the parser reads "{}" as an empty dict, so a set it builds
      // always has items.
      out = "{";
      join(1, "");
      return out + "}";
    case Kind::boolean:
      return truth ? "True" : "False";
    case Kind::none:
      return "None";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

using Int = __int128;
using UInt = unsigned __int128;
// 2^127 - 1, the largest value an Int holds.
constexpr UInt INT_LIMIT = ~UInt(0) >> 1;  // largest magnitude an Int holds

std::string int_text(Int value) {
  const bool negative = value < 0;
  // The unsigned negation also covers the most negative Int, whose magnitude has no positive Int.
  UInt magnitude = negative ? UInt(0) - UInt(value) : UInt(value);
  std::string digits;
  do {
    // Digits come out least significant first and the sign is appended last, so reversing them
    // puts it in front: -120 builds "021-" and returns "-120".
    digits += char('0' + int(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits += '-';
  return std::string(digits.rbegin(), digits.rend());
}

// One term of a number expression: an integer (exact, or too large for Int and then only kept
// as decimal text) or a float / imaginary value.
struct NumberTerm {
  bool is_integer = true;
  bool huge = false;       // integer beyond Int: `digits` is its decimal magnitude
  UInt magnitude = 0;      // integer magnitude when not huge
  std::string digits;      // decimal magnitude without leading zeros
  bool imaginary = false;  // a float or integer followed by j
  double value = 0;        // float value (or the imaginary coefficient)
};

// Every method reads and advances pos_ in place. A method that reads a value leaves pos_ just past
// it, with any following space still unconsumed.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  HeaderLiteral parse_all() {
    HeaderLiteral value = parse_value();
    skip_space();
    // The whole text must be one value, with only spaces, tabs and form feeds after it.
    if (pos_ != s_.size()) fail("unexpected text after the literal");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw HeaderLiteralError(format("{} at byte {}", what, pos_));
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // Past the end, peek gives '\0', so callers also test at_end where an embedded NUL byte could
  // otherwise match.
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool starts_with(std::string_view word) const { return s_.substr(pos_).starts_with(word); }
  // Only space, tab and form feed count as whitespace, so a newline between tokens is an error.
  void skip_space() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\x0C')) ++pos_;
  }
  void expect(char c) {
    if (peek() != c || at_end()) fail(format("expected '{}'", std::string(1, c)));
    ++pos_;
  }

  HeaderLiteral parse_value() {
    skip_space();
    if (at_end()) fail("expected a value");
    // Nesting is bounded by the header length; a deeply nested header would only be hostile.
    if (++depth_ > 256) fail("literal nested too deeply");
    HeaderLiteral value;
    const char c = peek();
    if (c == '\'' || c == '"') {
      value = parse_string(false);
    } else if ((c == 'b' || c == 'B') && (peek(1) == '\'' || peek(1) == '"')) {
      ++pos_;
      value = parse_string(true);
    } else if (c == '(') {
      value = parse_sequence(HeaderLiteral::Kind::tuple, '(', ')');
    } else if (c == '[') {
      value = parse_sequence(HeaderLiteral::Kind::list, '[', ']');
    } else if (c == '{') {
      value = parse_braces();
    } else if (starts_with("True") || starts_with("False")) {
      value.kind = HeaderLiteral::Kind::boolean;
      // The first character tells the two words apart, and the word length sets how far pos_
      // advances.
      value.truth = c == 'T';
      pos_ += value.truth ? 4 : 5;
    } else if (starts_with("None")) {
      value.kind = HeaderLiteral::Kind::none;
      pos_ += 4;
    } else if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
      value = parse_number_expr();
    } else {
      fail("expected a value");
    }
    --depth_;
    return value;
  }

  // Tuples need a comma after a single element, lists do not: (1) is not a tuple, [1] is a list.
  HeaderLiteral parse_sequence(HeaderLiteral::Kind kind, char open, char close) {
    HeaderLiteral value;
    value.kind = kind;
    expect(open);
    skip_space();
    // An immediate closing bracket gives the empty tuple or list.
    if (peek() == close && !at_end()) {
      ++pos_;
      return value;
    }
    for (;;) {
      value.items.push_back(parse_value());
      skip_space();
      // A comma may be followed directly by the closing bracket, so trailing commas are accepted:
      // "(1,)" is a one-element tuple and "[1, 2,]" a list of two.
      if (peek() == ',' && !at_end()) {
        ++pos_;
        skip_space();
        if (peek() == close && !at_end()) {
          ++pos_;
          return value;
        }
        continue;
      }
      // Without a trailing comma, a tuple closes only after two or more elements, so "(1)" fails
      // with "expected ',' or ')'".
      if (peek() == close && !at_end() &&
          (kind != HeaderLiteral::Kind::tuple || value.items.size() >= 2)) {
        ++pos_;
        return value;
      }
      fail(format("expected ',' or '{}'", std::string(1, close)));
    }
  }

  // An empty pair of braces is an empty dict. Otherwise a ':' after the first element decides
  // between dict and set for the rest of the literal, and later items must follow the same form.
  HeaderLiteral parse_braces() {
    HeaderLiteral value;
    value.kind = HeaderLiteral::Kind::dict;
    expect('{');
    skip_space();
    if (peek() == '}' && !at_end()) {
      ++pos_;
      return value;
    }
    HeaderLiteral first = parse_value();
    skip_space();
    const bool is_dict = peek() == ':' && !at_end();
    if (!is_dict) value.kind = HeaderLiteral::Kind::set;
    value.items.push_back(std::move(first));
    if (is_dict) {
      ++pos_;
      value.items.push_back(parse_value());
      skip_space();
    }
    for (;;) {
      if (peek() == '}' && !at_end()) {
        ++pos_;
        return value;
      }
      if (peek() != ',' || at_end()) fail("expected ',' or '}'");
      ++pos_;
      skip_space();
      if (peek() == '}' && !at_end()) {
        ++pos_;
        return value;
      }
      value.items.push_back(parse_value());
      skip_space();
      if (is_dict) {
        expect(':');
        value.items.push_back(parse_value());
        skip_space();
      }
    }
  }

  static bool is_newline(char c) { return c == '\n' || c == '\r'; }
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A single-quoted or double-quoted string or bytes literal. A triple quote reads as an empty
  // string followed by a stray quote, which is then refused by the caller.
  HeaderLiteral parse_string(bool bytes) {
    HeaderLiteral value;
    value.kind = bytes ? HeaderLiteral::Kind::bytes : HeaderLiteral::Kind::string;
    // Only the quote that opened the string closes it, so the other kind may appear inside.
    const char quote = s_[pos_++];
    std::string& out = value.text;
    for (;;) {
      if (at_end()) fail("unterminated string");
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return value;
      }
      if (is_newline(c)) fail("newline in string");
      if (c != '\\') {
        // Raw bytes in a bytes literal must be ASCII; escapes are how higher values get in.
        if (bytes && static_cast<unsigned char>(c) >= 0x80) fail("non-ASCII character in bytes");
        out += c;
        ++pos_;
        continue;
      }
      // Escape sequence.
      ++pos_;
      if (at_end()) fail("unterminated string");
      const char e = s_[pos_];
      if (is_newline(e)) {  // line continuation
        // A backslash before a line break drops both, and CR LF counts as one break.
        pos_ += (e == '\r' && peek(1) == '\n') ? 2 : 1;
        continue;
      }
      const char* simple = std::strchr("\\'\"abfnrtv", e);
      // strchr also finds the terminating NUL, which is why e != '\0' is checked. mapped follows
      // the order of the searched characters, so the offset selects the translation.
      if (simple != nullptr && e != '\0') {
        static const char mapped[] = {'\\', '\'', '"', '\a', '\b', '\f', '\n', '\r', '\t', '\v'};
        out += mapped[simple - "\\'\"abfnrtv"];
        ++pos_;
        continue;
      }
      if (e >= '0' && e <= '7') {
        uint32_t code = 0;
        int n = 0;
        // At most three octal digits are read, so code stays below 512: "\101" gives "A". In a
        // string the value becomes a UTF-8 character, and in bytes anything above 0xFF is refused.
        while (n < 3 && peek() >= '0' && peek() <= '7' && !at_end()) {
          code = code * 8 + uint32_t(peek() - '0');
          ++pos_;
          ++n;
        }
        if (bytes) {
          if (code > 0xFF) fail("octal escape out of range in bytes");
          out += char(code);
        } else {
          append_utf8(out, code);
        }
        continue;
      }
      // \x needs exactly two hex digits. Otherwise it falls through and is kept as written.
      if (e == 'x' && hex_value(peek(1)) >= 0 && hex_value(peek(2)) >= 0) {
        const uint32_t code = uint32_t(hex_value(peek(1)) * 16 + hex_value(peek(2)));
        pos_ += 3;
        if (bytes) {
          out += char(code);
        } else {
          append_utf8(out, code);
        }
        continue;
      }
      if (!bytes && (e == 'u' || e == 'U')) {
        const int digits = e == 'u' ? 4 : 8;
        bool ok = true;
        uint32_t code = 0;
        for (int k = 1; k <= digits; ++k) {
          const int h = hex_value(peek(size_t(k)));
          if (h < 0 || pos_ + size_t(k) >= s_.size()) {
            ok = false;
            break;
          }
          code = code * 16 + uint32_t(h);
        }
        if (ok) {
          if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            fail("invalid code point in string escape");
          }
          append_utf8(out, code);
          pos_ += size_t(digits) + 1;
          continue;
        }
      }
      if (!bytes && e == 'N' && peek(1) == '{') fail("named unicode escapes are not supported");
      // Unknown escape: kept as written, backslash included.
      out += '\\';
      if (bytes && static_cast<unsigned char>(e) >= 0x80) fail("non-ASCII character in bytes");
      size_t error_len = 0;
      // In a string, the whole UTF-8 character after the backslash is copied, so a multi-byte
      // character is not split; an invalid byte is copied alone.
      const size_t len = bytes ? 1 : std::max<size_t>(1, utf8_step(s_, pos_, error_len));
      out.append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

  // ('+' | '-')* number (('+' | '-')+ number)*, summed.
  HeaderLiteral parse_number_expr() {
    std::vector<std::pair<bool, NumberTerm>> terms;  // (negative, term)
    bool negative = false;
    for (;;) {
      skip_space();
      if (peek() == '+' && !at_end()) {
        ++pos_;
      } else if (peek() == '-' && !at_end()) {
        // Leading signs may repeat, and each minus flips the sign: "- -3" is 3.
        negative = !negative;
        ++pos_;
      } else {
        break;
      }
    }
    terms.emplace_back(negative, parse_number());
    for (;;) {
      // If no sign follows, pos_ goes back to before the skipped space, leaving the text after the
      // expression as the caller found it.
      const size_t before = pos_;
      skip_space();
      if ((peek() != '+' && peek() != '-') || at_end()) {
        pos_ = before;
        break;
      }
      negative = false;
      // Signs between terms may also repeat with spaces among them: "1 - -2" adds 2.
      while (!at_end() && (peek() == '+' || peek() == '-')) {
        if (peek() == '-') negative = !negative;
        ++pos_;
        skip_space();
      }
      terms.emplace_back(negative, parse_number());
    }
    return evaluate(terms);
  }

  HeaderLiteral evaluate(const std::vector<std::pair<bool, NumberTerm>>& terms) {
    HeaderLiteral value;
    bool all_integer = true;
    bool any_imaginary = false;
    for (const auto& [neg, term] : terms) {
      all_integer = all_integer && term.is_integer && !term.imaginary;
      any_imaginary = any_imaginary || term.imaginary;
    }
    if (all_integer) {
      value.kind = HeaderLiteral::Kind::integer;
      // A single term too large for Int keeps its decimal text, with its sign, as the integer's
      // value.
      if (terms.size() == 1 && terms[0].second.huge) {
        const bool zero = terms[0].second.digits == "0";
        value.text = (terms[0].first && !zero ? "-" : "") + terms[0].second.digits;
        return value;
      }
      Int sum = 0;
      for (const auto& [neg, term] : terms) {
        // Any sum involving a huge term, and any sum that overflows Int, is refused rather than
        // approximated.
        if (term.huge) fail("integer too large in a number expression");
        const Int v = neg ? -Int(term.magnitude) : Int(term.magnitude);
        if (__builtin_add_overflow(sum, v, &sum)) fail("integer too large in a number expression");
      }
      value.text = int_text(sum);
      return value;
    }
    // If any term is a float or imaginary, every term becomes a double: "1+2j" gives re 1 and im
    // 2, and a huge integer is converted from its decimal text.
    double re = 0;
    double im = 0;
    for (const auto& [neg, term] : terms) {
      double v = term.is_integer ? (term.huge ? std::strtod(term.digits.c_str(), nullptr)
                                              : double(term.magnitude))
                                 : term.value;
      if (neg) v = -v;
      (term.imaginary ? im : re) += v;
    }
    value.kind = any_imaginary ? HeaderLiteral::Kind::complex : HeaderLiteral::Kind::floating;
    value.re = re;
    value.im = im;
    return value;
  }

  // Digits with single underscores between them; returns them without underscores.
  std::string scan_digits(int base) {
    std::string digits;
    const auto is_digit = [base](char c) {
      const int h = hex_value(c);
      return h >= 0 && h < base;
    };
    // An empty result means no digit was at pos_. An underscore that is doubled, trailing or
    // followed by a non-digit ends the scan, leaving the underscore for the caller to refuse:
    // "1_000" gives "1000".
    if (at_end() || !is_digit(peek())) return digits;
    digits += s_[pos_++];
    for (;;) {
      if (!at_end() && is_digit(peek())) {
        digits += s_[pos_++];
      } else if (peek() == '_' && pos_ + 1 < s_.size() && is_digit(peek(1))) {
        digits += s_[pos_ + 1];
        pos_ += 2;
      } else {
        return digits;
      }
    }
  }

  NumberTerm parse_number() {
    skip_space();
    NumberTerm term;
    const char c0 = peek();
    const char c1 = peek(1);
    if (c0 == '0' && (c1 == 'b' || c1 == 'B' || c1 == 'o' || c1 == 'O' || c1 == 'x' || c1 == 'X')) {
      const int base = (c1 == 'b' || c1 == 'B') ? 2 : (c1 == 'o' || c1 == 'O') ? 8 : 16;
      const size_t start = pos_;
      pos_ += 2;
      // One underscore is allowed directly after the prefix, as in "0x_ff".
      if (peek() == '_') ++pos_;
      const std::string digits = scan_digits(base);
      if (!digits.empty()) {
        UInt magnitude = 0;
        for (const char d : digits) {
          // The test comes before the multiply: if magnitude exceeds (INT_LIMIT - d) / base, then
          // magnitude * base + d would exceed INT_LIMIT, so an over-large prefixed literal fails
          // instead of becoming huge.
          if (magnitude > (INT_LIMIT - UInt(hex_value(d))) / UInt(base)) {
            fail("integer literal too large");
          }
          magnitude = magnitude * UInt(base) + UInt(hex_value(d));
        }
        term.magnitude = magnitude;
        return term;
      }
      // With no digits after the prefix, only the "0" is taken as a decimal zero, and the letter
      // is left for the caller to refuse.
      pos_ = start + 1;  // just the "0" of a decimal number
      term.digits = "0";
      return term;
    }
    // Decimal integer, float or imaginary number.
    const std::string int_part = scan_digits(10);
    std::string frac_part;
    bool has_point = false;
    // Either side of the point may be empty ("5." or ".5"), but not both, so a lone "." fails.
    if (peek() == '.' && !at_end()) {
      const size_t save = pos_;
      ++pos_;
      frac_part = scan_digits(10);
      if (frac_part.empty() && int_part.empty()) {
        pos_ = save;
        fail("expected a number");
      }
      has_point = true;
    }
    if (int_part.empty() && !has_point) fail("expected a number");
    std::string exponent;
    if ((peek() == 'e' || peek() == 'E') && !at_end()) {
      const size_t save = pos_;
      ++pos_;
      std::string sign;
      if (peek() == '+' || peek() == '-') sign = std::string(1, s_[pos_++]);
      const std::string exp_digits = scan_digits(10);
      // An 'e' without digits is not consumed, so it remains for the caller to refuse.
      if (exp_digits.empty()) {
        pos_ = save;  // not an exponent after all
      } else {
        exponent = "e" + sign + exp_digits;
      }
    }
    const bool imaginary = (peek() == 'j' || peek() == 'J') && !at_end();
    if (imaginary) ++pos_;
    // A plain decimal integer has its leading zeros stripped ("007" is 7). Once the next digit
    // would pass INT_LIMIT the term is marked huge and keeps only its digit text.
    if (!has_point && exponent.empty() && !imaginary) {
      const size_t nonzero = int_part.find_first_not_of('0');
      term.digits = nonzero == std::string::npos ? "0" : int_part.substr(nonzero);
      UInt magnitude = 0;
      for (const char d : term.digits) {
        if (magnitude > (INT_LIMIT - UInt(d - '0')) / 10) {
          term.huge = true;
          return term;
        }
        magnitude = magnitude * 10 + UInt(d - '0');
      }
      term.magnitude = magnitude;
      return term;
    }
    // Missing parts are filled in for from_chars: ".5" reads as "0.5", "5." as "5.0" and "1e5j" as
    // "1.0e5" with imaginary set.
    const std::string text = (int_part.empty() ? "0" : int_part) + "." +
                             (frac_part.empty() ? "0" : frac_part) + exponent;
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
      // Too large: infinity; too small: zero (the exponent tells which).
      const bool tiny = exponent.find('-') != std::string::npos;
      value = tiny ? 0.0 : HUGE_VAL;
    } else if (result.ec != std::errc()) {
      fail("invalid number");
    }
    term.is_integer = false;
    term.imaginary = imaginary;
    term.value = value;
    return term;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

HeaderLiteral parse_header_literal(std::string_view text) {
  // A fresh Parser per call, so no position or depth carries over between parses.
  return Parser(text).parse_all();
}

}  // namespace orvanel
