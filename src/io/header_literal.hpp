// The Python-literal subset that NumPy writes into .npy headers, parsed fully (not by substring
// search): strings and bytes (all quote styles and escapes except \N{name}), integers in any base
// with underscores, floats, imaginary numbers, signed sums of numbers, tuples, lists, dicts,
// sets, True, False and None. White space between tokens is space, tab or form feed, as in a
// header line. Also: UTF-8 checking with the error positions the header messages report.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvanel {

struct HeaderLiteral {
  enum class Kind {
    string,
    bytes,
    integer,
    floating,
    complex,
    tuple,
    list,
    dict,
    set,
    boolean,
    none
  };
  Kind kind = Kind::none;
  // string: UTF-8 text; bytes: the raw bytes; integer: canonical decimal ("-12", "0").
  std::string text;
  double re = 0;  // floating value, or the real part of a complex number
  double im = 0;  // imaginary part of a complex number
  bool truth = false;
  // tuple, list, set: the elements; dict: key, value, key, value, ...
  std::vector<HeaderLiteral> items;

  // The value of an integer in [0, 2^64), nothing for anything else.
  std::optional<uint64_t> as_u64() const;
  // Python source form ('<f4', (3, 4), {'a': True}); non-ASCII characters are escaped.
  std::string repr() const;
};

// Thrown by parse_header_literal with a short description and the byte position.
class HeaderLiteralError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one literal filling the whole of `text` (surrounding white space allowed).
HeaderLiteral parse_header_literal(std::string_view text);

// Result of checking bytes for UTF-8: valid_up_to is the length of the valid prefix; error_len
// is the length of the invalid sequence found there (1 to 3), or 0 when the input ends inside
// an incomplete sequence. valid_up_to == size means the whole input is valid.
struct Utf8Check {
  size_t valid_up_to = 0;
  size_t error_len = 0;
};
Utf8Check check_utf8(std::string_view bytes);
// "invalid utf-8 sequence of 1 bytes from index 3" / "incomplete utf-8 byte sequence from
// index 3".
std::string utf8_error_text(const Utf8Check& check);
// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orvanel
