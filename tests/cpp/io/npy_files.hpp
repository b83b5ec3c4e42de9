// Crafting .npy files byte by byte for the reader tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "testing/temp_dir.hpp"

namespace orvanel::testing {

// A whole .npy file: magic, version major.0, the header length (2 bytes for version 1, 4
// otherwise), `dict` padded with spaces so that the data starts at a multiple of 64, a newline,
// then `data`.
inline std::string npy_bytes(std::string_view dict, std::string_view data = {}, int major = 1) {
  const size_t prefix = major == 1 ? 10 : 12;
  std::string body(dict);
  while ((prefix + body.size() + 1) % 64 != 0) body += ' ';
  body += '\n';
  std::string out = "\x93NUMPY";
  out += char(major);
  out += '\0';
  const uint32_t len = uint32_t(body.size());
  for (size_t k = 0; k < (major == 1 ? 2u : 4u); ++k) out += char((len >> (8 * k)) & 0xff);
  return out + body + std::string(data);
}

// The header dict NumPy writes for a C-ordered array.
inline std::string npy_dict(std::string_view descr, std::string_view shape) {
  return "{'descr': '" + std::string(descr) + "', 'fortran_order': False, 'shape': " +
         std::string(shape) + ", }";
}

// The native (little-endian) bytes of the values.
template <class T>
std::string le_bytes(std::initializer_list<T> values) {
  std::string out(values.size() * sizeof(T), '\0');
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

}  // namespace orvanel::testing
