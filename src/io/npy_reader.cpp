/*
 * Reads NumPy .npy files into the program's matrices and index arrays, along two header paths.
 * read_npy_header finds 'descr' and 'shape' by substring search in a lossily decoded header and
 * serves the f16 vector, token-ID, doclens and assignments readers. read_f32_2d_npy instead parses
 * the header dict fully with parse_header_literal, checks every key and handles big-endian data
 * and Fortran order. Each reader opens its own FileReader and reads the header first, which leaves
 * the reader at the first data byte. read_corpus combines three of the readers and cross-checks
 * their lengths before building a dataset.
 */
#include "io/npy_reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "io/header_literal.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"

namespace orvanel {

// Data bytes are copied unchanged into the result's storage, which is only right when the
// file's little-endian order is the machine's.
static_assert(std::endian::native == std::endian::little, "the .npy readers assume little-endian");

namespace {

// Largest byte count one object may have. read_f16_npy uses it to bound a row's width, and
// read_f32_2d_npy uses it to bound both the element count and the byte count.
constexpr uint64_t MAX_OBJECT_BYTES = uint64_t(std::numeric_limits<std::ptrdiff_t>::max());

// Turns an overflowing product into value_error. For example, a shape of (2^33, 2^31) gives a
// count of 2^64, which does not fit in 64 bits and so throws.
uint64_t checked_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  if (__builtin_mul_overflow(a, b, &product)) {
    throw value_error("npy shape too large: byte count overflows");
  }
  return product;
}

// Asks read_into for `count` elements spanning `n_bytes` into a fresh Storage. It defaults to
// std::vector<T>, and read_f16_npy passes Buffer<f16>. A failed status becomes os_error prefixed
// with `who`.
template <class T, class Storage = std::vector<T>>
Storage read_storage(FileReader& reader, uint64_t count, uint64_t n_bytes, std::string_view who) {
  Storage out;
  IoStatus status = reader.read_into(out, count, n_bytes);
  if (!status.ok()) throw os_error(std::string(who) + ": " + status.message);
  return out;
}

// memcpy avoids alignment requirements on `p`. Because of the little-endian static_assert, the
// native load is the file's little-endian value.
uint32_t load_u32_le(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Reads `count` words of `elem_size` (4 or 8) bytes into 64-bit values. The raw words go into
// the front of the result's own storage; 4-byte words are then widened in place from the back,
// where every word is read before its bytes are overwritten.
template <class Out>
std::vector<Out> read_words(FileReader& reader, uint64_t count, uint64_t elem_size,
                            std::string_view who) {
  // The in-place widening needs each output word to be twice the width of a 4-byte input word, so
  // 4-byte words fit in the front half of the storage.
  static_assert(sizeof(Out) == 8);
  const uint64_t n_bytes = checked_mul(count, elem_size);
  std::vector<Out> out = read_storage<Out>(reader, count, n_bytes, who);
  if (elem_size == 4) {
    const auto* raw = reinterpret_cast<const unsigned char*>(out.data());
    // Counting down: with count 3, word 2 (bytes 8..11) goes to bytes 16..23, then word 1 (bytes
    // 4..7) goes to bytes 8..15, overwriting word 2, which is already consumed. Then word 0 goes
    // to bytes 0..7. A count of 0 skips the loop.
    for (size_t i = size_t(count); i-- > 0;) {
      const uint32_t word = load_u32_le(raw + 4 * i);
      if constexpr (std::is_signed_v<Out>) {
        // Sign-extends through int32_t, so 0xFFFFFFFF becomes -1 for doclens. The unsigned branch
        // zero-extends the same word to 4294967295.
        out[i] = Out(int32_t(word));
      } else {
        out[i] = Out(word);
      }
    }
  }
  return out;
}

// Rust's u64::from_str: digits only, one optional leading '+'; the first bad character or the
// first overflow (reading left to right) decides the error.
uint64_t parse_shape_entry(std::string_view piece) {
  // Examples: "" gives the empty-string error; "+" and "-1" give an invalid digit; "+7" gives 7;
  // "18446744073709551616" overflows on its last digit.
  const auto fail = [](const char* what) {
    return runtime_error(std::string("shape parse: ") + what);
  };
  if (piece.empty()) throw fail("cannot parse integer from empty string");
  if (piece[0] == '+') {
    if (piece.size() == 1) throw fail("invalid digit found in string");
    piece.remove_prefix(1);
  }
  uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') throw fail("invalid digit found in string");
    if (__builtin_mul_overflow(value, uint64_t(10), &value) ||
        __builtin_add_overflow(value, uint64_t(c - '0'), &value)) {
      throw fail("number too large to fit in target type");
    }
  }
  return value;
}

// Maps a type code, with its byte-order character already stripped, to its byte size, or 0 when
// the code is unknown. Only the size is returned, so "i2", "u2" and "f2" all give 2.
uint64_t elem_size_of(std::string_view code) {
  static constexpr std::pair<std::string_view, uint64_t> known[] = {
      {"i1", 1}, {"u1", 1}, {"b1", 1}, {"i2", 2}, {"u2", 2}, {"f2", 2},
      {"i4", 4}, {"u4", 4}, {"f4", 4}, {"i8", 8}, {"u8", 8}, {"f8", 8}};
  for (const auto& [name, size] : known) {
    if (code == name) return size;
  }
  return 0;
}

// Collects digits least-significant first and then reverses them, so 120 gives "021" and then
// "120". The do-while makes 0 produce "0".
std::string u128_text(unsigned __int128 value) {
  std::string digits;
  do {
    digits += char('0' + int(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace

// Version 1 stores the header length in 2 little-endian bytes; every other version byte takes the
// 4-byte form. The version is not otherwise checked here.
NpyHeader read_npy_header(FileReader& reader) {
  unsigned char magic[6];
  if (IoStatus s = reader.read_exact(magic, sizeof magic); !s.ok()) {
    throw os_error("npy header: " + s.message);
  }
  if (std::memcmp(magic, "\x93NUMPY", 6) != 0) throw value_error("Not a NumPy file");

  unsigned char version[2];
  if (IoStatus s = reader.read_exact(version, sizeof version); !s.ok()) {
    throw os_error("npy version: " + s.message);
  }
  uint64_t header_len;
  if (version[0] == 1) {
    unsigned char len[2];
    if (IoStatus s = reader.read_exact(len, sizeof len); !s.ok()) {
      throw os_error("npy header len: " + s.message);
    }
    header_len = uint64_t(len[0]) | uint64_t(len[1]) << 8;
  } else {
    unsigned char len[4];
    if (IoStatus s = reader.read_exact(len, sizeof len); !s.ok()) {
      throw os_error("npy header len: " + s.message);
    }
    header_len = load_u32_le(len);
  }
  const std::vector<char> body =
      read_storage<char>(reader, header_len, header_len, "npy header body");
  // Lossy decoding means bad bytes never throw here; the substring searches below only look for
  // ASCII keys.
  const std::string text = utf8_lossy(std::string_view(body.data(), body.size()));

  // Only this exact spelling, with one space after the colon, is recognised.
  if (text.find("'fortran_order': True") != std::string::npos) {
    throw value_error("Fortran-order arrays not supported");
  }

  constexpr std::string_view descr_key = "'descr': '";
  const size_t descr_at = text.find(descr_key);
  if (descr_at == std::string::npos) throw value_error("'descr' not found in npy header");
  const size_t descr_begin = descr_at + descr_key.size();
  const size_t descr_end = text.find('\'', descr_begin);
  if (descr_end == std::string::npos) throw value_error("descr end quote not found");
  const std::string_view descr(text.data() + descr_begin, descr_end - descr_begin);
  if (descr.starts_with('>')) throw value_error("Big-endian dtype not supported");
  // Skips leading '<', '=' or '|', so "<f2" gives "f2" and "|u1" gives "u1". A descr made only of
  // these characters gives an empty code, size 0, and the unrecognised-dtype error.
  const size_t code_begin = descr.find_first_not_of("<=|");
  const std::string_view code =
      code_begin == std::string_view::npos ? std::string_view() : descr.substr(code_begin);
  const uint64_t elem_size = elem_size_of(code);
  if (elem_size == 0) throw value_error("Unrecognised dtype '" + std::string(descr) + "'");

  constexpr std::string_view shape_key = "'shape': (";
  const size_t shape_at = text.find(shape_key);
  if (shape_at == std::string::npos) throw value_error("'shape' not found in npy header");
  const size_t shape_begin = shape_at + shape_key.size();
  // The shape ends at the first ')'. "(3, 4)" splits into "3" and "4", "(5,)" gives [5] because
  // the empty piece after the comma is skipped, and "()" gives an empty shape.
  const size_t shape_end = text.find(')', shape_begin);
  if (shape_end == std::string::npos) throw value_error("shape ')' not found");

  NpyHeader header;
  std::string_view rest(text.data() + shape_begin, shape_end - shape_begin);
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view piece = trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty()) header.shape.push_back(parse_shape_entry(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  header.elem_size = elem_size;
  // 6 magic bytes plus 2 version bytes plus 2 or 4 length bytes come before the header body.
  header.data_offset = (version[0] == 1 ? 10 : 12) + header_len;
  return header;
}

F16Matrix read_f16_npy(const std::string& path) {
  FileReader reader = FileReader::open(path);
  const NpyHeader header = read_npy_header(reader);
  // The header's element size is the only dtype check, so any 2-byte code passes.
  if (header.shape.size() != 2) throw value_error("Expected 2D array for token vectors");
  if (header.elem_size != 2) throw value_error("Expected f16 (2-byte) dtype");
  // With no rows any width passes the size checks, yet the width becomes the dimension of every
  // array made from these vectors: one row must be a possible object.
  if (header.shape[1] > MAX_OBJECT_BYTES / sizeof(f16)) {
    throw value_error(format("npy shape too large: rows of {} columns cannot be held in memory",
                             header.shape[1]));
  }
  // Rows times columns, then times 2 bytes. Both steps throw on overflow instead of wrapping.
  const uint64_t count = checked_mul(header.shape[0], header.shape[1]);
  const uint64_t n_bytes = checked_mul(count, sizeof(f16));
  F16Matrix result;
  result.values = read_storage<f16, Buffer<f16>>(reader, count, n_bytes, "read_f16_npy");
  // values holds rows * dim halves in row order; read_corpus recovers the row count as
  // values.size() / dim.
  result.dim = header.shape[1];
  return result;
}

std::vector<uint64_t> read_token_ids_npy(const std::string& path) {
  FileReader reader = FileReader::open(path);
  const NpyHeader header = read_npy_header(reader);
  if (header.shape.size() != 1) throw value_error("Expected 1D token-ID array");
  if (header.elem_size != 4 && header.elem_size != 8) {
    throw value_error(format("Unsupported token-ID elem size: {}", header.elem_size));
  }
  // 4-byte IDs are zero-extended to 64 bits.
  return read_words<uint64_t>(reader, header.shape[0], header.elem_size, "read_token_ids_npy");
}

std::vector<int64_t> read_doclens_npy(const std::string& path) {
  FileReader reader = FileReader::open(path);
  const NpyHeader header = read_npy_header(reader);
  if (header.shape.size() != 1) throw value_error("Expected 1D doclens array");
  if (header.elem_size != 4 && header.elem_size != 8) {
    throw value_error(format("Unsupported doclens elem size: {}", header.elem_size));
  }
  // Signed output, so 4-byte lengths keep their sign; read_corpus relies on this to see negative
  // lengths.
  return read_words<int64_t>(reader, header.shape[0], header.elem_size, "read_doclens_npy");
}

std::vector<uint64_t> read_assignments_npy(const std::string& path, uint64_t n_tokens) {
  FileReader reader = FileReader::open(path);
  const NpyHeader header = read_npy_header(reader);
  if (header.shape.size() != 1) throw value_error("assignments must be 1D");
  // The length is compared before the element size, so a wrong length is reported even for an
  // unsupported dtype.
  if (header.shape[0] != n_tokens) {
    throw value_error(format("assignments length {} != n_tokens {}", header.shape[0], n_tokens));
  }
  if (header.elem_size == 4 || header.elem_size == 8) {
    return read_words<uint64_t>(reader, n_tokens, header.elem_size, "read_assignments_npy");
  }
  // The data is read before the element size is judged, so a short file reports the short read.
  const uint64_t n_bytes = checked_mul(n_tokens, header.elem_size);
  const std::optional<uint64_t> remaining = reader.remaining();
  // When the remaining size is known and too small, the short read is reported without skipping.
  // For example, elem_size 2 and 10 tokens need 20 bytes. Either way the function ends with an
  // exception.
  IoStatus status = remaining && *remaining < n_bytes ? IoStatus::premature_eof()
                                                      : reader.skip_exact(n_bytes);
  if (!status.ok()) throw os_error("read_assignments_npy: " + status.message);
  throw value_error(format("unsupported assignments dtype (elem_size={})", header.elem_size));
}

Corpus read_corpus(const std::string& vectors_path, const std::string& token_ids_path,
                   const std::string& doclens_path) {
  // Vectors come first: their row count becomes n_tokens, against which the token IDs and doclens
  // are checked.
  F16Matrix vectors = read_f16_npy(vectors_path);
  if (vectors.dim == 0) throw value_error("vectors must have at least one column");
  const uint64_t n_tokens = vectors.values.size() / vectors.dim;

  std::vector<uint64_t> token_ids = read_token_ids_npy(token_ids_path);
  if (token_ids.size() != n_tokens) {
    throw value_error(
        format("token_ids length ({}) != n_tokens ({})", uint64_t(token_ids.size()), n_tokens));
  }

  const std::vector<int64_t> doclens = read_doclens_npy(doclens_path);
  // The lengths are signed, and the sum is checked first: a file whose lengths do not add up is
  // reported as such even when one of them is negative. The sum is exact, because a wrapped
  // 64-bit sum could equal n_tokens while the offsets overflow.
  __int128 sum = 0;
  for (const int64_t len : doclens) sum += len;
  // Example: doclens [5, -2] with n_tokens 3 sum to 3 and pass here, then fail the non-negative
  // check. [-5] with n_tokens 0 reports "sum(doclens)=-5 != n_tokens=0".
  if (sum != __int128(n_tokens)) {
    const std::string sum_text =
        sum < 0 ? "-" + u128_text(-(unsigned __int128)(sum)) : u128_text((unsigned __int128)(sum));
    throw value_error("sum(doclens)=" + sum_text + " != n_tokens=" + u128_text(n_tokens));
  }
  // Lengths that add up but go negative would walk the offsets backwards.
  for (const int64_t len : doclens) {
    if (len < 0) throw value_error("doclens must be non-negative");
  }

  // Every partial sum is at most n_tokens, so no offset exceeds n_tokens * dim = values.size().
  std::vector<uint64_t> offsets(doclens.size() + 1);
  offsets[0] = 0;
  for (size_t i = 0; i < doclens.size(); ++i) {
    // Offsets count f16 elements, not rows. With dim 4 and doclens [2, 3], offsets become [0, 8,
    // 20].
    offsets[i + 1] = offsets[i] + uint64_t(doclens[i]) * vectors.dim;
  }
  if (offsets.back() != vectors.values.size()) {
    throw value_error(format("sum(doclens)*dim={} != flat_f16.len()={}", offsets.back(),
                             uint64_t(vectors.values.size())));
  }
  const uint64_t dim = vectors.dim;
  // Vector values and offsets are moved into the dataset, which encodes each element with the row
  // width.
  return Corpus{MultiVectorDatasetGeneric<f16, DenseScalarEncoder>(
                    std::move(vectors.values), std::move(offsets), DenseScalarEncoder{dim}),
                std::move(token_ids)};
}

// ---------------------------------------------------------------------------------------------
// General reader for 2-D float32 arrays.

namespace {

// [[noreturn]] lets callers treat these helpers like a throw. Every error from the f32 reader is
// an os_error starting with "read_f32_2d_npy: ".
[[noreturn]] void f32_fail(const std::string& message) {
  throw os_error("read_f32_2d_npy: " + message);
}
[[noreturn]] void f32_header_fail(const std::string& message) {
  f32_fail("error parsing header: " + message);
}
void f32_check_io(const IoStatus& status) {
  if (!status.ok()) f32_fail("I/O error: " + status.message);
}

// descr stays a parsed literal, so a non-string or unexpected descriptor can be shown through
// repr() in the error.
struct F32Header {
  HeaderLiteral descr;
  bool fortran_order = false;
  std::vector<uint64_t> shape;
};

F32Header read_f32_header(FileReader& reader) {
  unsigned char magic[6];
  f32_check_io(reader.read_exact(magic, sizeof magic));
  if (std::memcmp(magic, "\x93NUMPY", 6) != 0) {
    f32_header_fail("start does not match magic string");
  }
  unsigned char version[2];
  f32_check_io(reader.read_exact(version, sizeof version));
  // Only versions 1.0, 2.0 and 3.0 are accepted; 2.1 fails with "unknown version number: 2.1".
  const bool known = version[1] == 0 && version[0] >= 1 && version[0] <= 3;
  if (!known) f32_header_fail(format("unknown version number: {}.{}", version[0], version[1]));
  uint64_t header_len;
  if (version[0] == 1) {
    unsigned char len[2];
    f32_check_io(reader.read_exact(len, sizeof len));
    header_len = uint64_t(len[0]) | uint64_t(len[1]) << 8;
  } else {
    unsigned char len[4];
    f32_check_io(reader.read_exact(len, sizeof len));
    header_len = load_u32_le(len);
  }
  std::vector<char> body;
  f32_check_io(reader.read_into(body, header_len, header_len));

  // The header must end in '\n', which is dropped before parsing. An empty body fails here.
  if (body.empty() || body.back() != '\n') f32_header_fail("newline missing at end of header");
  const std::string_view dict_text(body.data(), body.size() - 1);
  // Versions 1 and 2 allow only ASCII; version 3 allows any valid UTF-8, and a failure reports the
  // position given by utf8_error_text.
  if (version[0] < 3) {
    const bool ascii = std::all_of(dict_text.begin(), dict_text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      f32_header_fail(
          "non-ascii in array format string; this is not supported in .npy format versions 1.0 "
          "and 2.0");
    }
  } else {
    const Utf8Check check = check_utf8(dict_text);
    if (check.valid_up_to != dict_text.size()) {
      f32_header_fail("error parsing array format string as UTF-8: " + utf8_error_text(check));
    }
  }
  HeaderLiteral dict;
  // Only HeaderLiteralError is translated into a header error; any other exception passes through
  // unchanged.
  try {
    dict = parse_header_literal(dict_text);
  } catch (const HeaderLiteralError& e) {
    f32_header_fail(std::string("error parsing metadata dict: ") + e.what());
  }
  if (dict.kind != HeaderLiteral::Kind::dict) {
    f32_header_fail("metadata is not a dict: " + dict.repr());
  }

  F32Header header;
  bool have_descr = false, have_fortran = false, have_shape = false;
  // Items alternate key and value. A repeated key simply overwrites the earlier value. Any key
  // that is not one of the three strings, including a non-string key, fails as unknown.
  for (size_t k = 0; k + 1 < dict.items.size(); k += 2) {
    const HeaderLiteral& key = dict.items[k];
    const HeaderLiteral& value = dict.items[k + 1];
    const bool string_key = key.kind == HeaderLiteral::Kind::string;
    if (string_key && key.text == "descr") {
      header.descr = value;
      have_descr = true;
    } else if (string_key && key.text == "fortran_order") {
      if (value.kind != HeaderLiteral::Kind::boolean) {
        f32_header_fail("illegal value for key fortran_order: " + value.repr());
      }
      header.fortran_order = value.truth;
      have_fortran = true;
    } else if (string_key && key.text == "shape") {
      // Shape must be a tuple whose every item fits in [0, 2^64); a list, a negative entry or a
      // float fails. () passes here and is rejected later by the ndim check.
      bool ok = value.kind == HeaderLiteral::Kind::tuple;
      std::vector<uint64_t> shape;
      for (size_t i = 0; ok && i < value.items.size(); ++i) {
        const std::optional<uint64_t> dim = value.items[i].as_u64();
        ok = dim.has_value();
        if (ok) shape.push_back(*dim);
      }
      if (!ok) f32_header_fail("illegal value for key shape: " + value.repr());
      header.shape = std::move(shape);
      have_shape = true;
    } else {
      f32_header_fail("unknown key: " + key.repr());
    }
  }
  if (!have_descr) f32_header_fail("missing key: descr");
  if (!have_fortran) f32_header_fail("missing key: fortran_order");
  if (!have_shape) f32_header_fail("missing key: shape");
  return header;
}

}  // namespace

// Checks run in this order: header, element count, descriptor, full data read, trailing bytes,
// then dimension count. A 3-D file therefore fails only after all its data has been read.
F32Matrix read_f32_2d_npy(const std::string& path) {
  int open_error = 0;
  std::optional<FileReader> opened = FileReader::try_open(path, open_error);
  if (!opened) f32_fail("I/O error: " + os_error_text(open_error));
  FileReader& reader = *opened;
  const F32Header header = read_f32_header(reader);

  // The product of all dimensions, so an empty shape gives 1 element.
  uint64_t len = 1;
  for (const uint64_t dim : header.shape) {
    if (__builtin_mul_overflow(len, dim, &len)) f32_fail("overflow computing length from shape");
  }
  uint64_t n_bytes;
  // Both the element count and the byte count must fit in one object. For example, 2^62 elements
  // would need 2^64 bytes, which overflows.
  if (len > MAX_OBJECT_BYTES || __builtin_mul_overflow(len, uint64_t(4), &n_bytes) ||
      n_bytes > MAX_OBJECT_BYTES) {
    f32_fail("overflow computing length from shape");
  }

  const bool is_string = header.descr.kind == HeaderLiteral::Kind::string;
  const bool little = is_string && header.descr.text == "<f4";
  const bool big = is_string && header.descr.text == ">f4";
  if (!little && !big) f32_fail("incorrect descriptor (" + header.descr.repr() + ") for this type");

  std::vector<float> values;
  const IoStatus data_status = reader.read_into(values, len, n_bytes);
  // End of file gets its own message; other I/O failures go through f32_check_io.
  if (data_status.code == IoStatus::Code::eof) f32_fail("reached EOF before reading all data");
  f32_check_io(data_status);
  uint64_t extra = 0;
  // Counts whatever follows the data, and any leftover byte fails the read.
  f32_check_io(reader.skip_to_end(extra));
  if (extra != 0) f32_fail(format("file had {} extra bytes before EOF", extra));

  if (header.shape.size() != 2) {
    f32_fail(format("ndim {} of array did not match Dimension type with NDIM = Some(2)",
                    uint64_t(header.shape.size())));
  }
  // ">f4" data arrives in file byte order, so every float's 4 bytes are reversed after the read.
  if (big) {
    for (float& v : values) {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      bits = __builtin_bswap32(bits);
      std::memcpy(&v, &bits, 4);
    }
  }
  F32Matrix result;
  result.rows = header.shape[0];
  result.cols = header.shape[1];
  // A single row or column has the same layout in either order. Example: 2 rows and 3 columns hold
  // a00 a10 a01 a11 a02 a12, and row_major[0*3+1] takes values[1*2+0], which is a01.
  if (header.fortran_order && result.rows > 1 && result.cols > 1) {
    // Column-major in the file: element (i, j) sits at j * rows + i.
    std::vector<float> row_major(values.size());
    for (uint64_t j = 0; j < result.cols; ++j) {
      for (uint64_t i = 0; i < result.rows; ++i) {
        row_major[i * result.cols + j] = values[j * result.rows + i];
      }
    }
    values = std::move(row_major);
  }
  result.values = std::move(values);
  return result;
}

}  // namespace orvanel
