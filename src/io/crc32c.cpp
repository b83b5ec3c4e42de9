// Chooses the CRC32C implementation for this CPU, and the arithmetic that joins CRCs of pieces.
// Compiled for the baseline instruction set: it reads CPU features, it runs no SSE4.2 code.
#include "io/crc32c.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "support/parallel.hpp"

namespace orvanel {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected

// a x b modulo the polynomial, in the reflected bit order (bit 31 is x^0).
uint32_t multiply(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(2^k) modulo the polynomial, for k = 0..63.
const std::array<uint32_t, 64>& powers_of_two() {
  static const std::array<uint32_t, 64> table = [] {
    std::array<uint32_t, 64> t{};
    t[0] = 1u << 30;  // x^1
    for (size_t k = 1; k < t.size(); ++k) t[k] = multiply(t[k - 1], t[k - 1]);
    return t;
  }();
  return table;
}

bool cpu_has_sse42() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
#else
  return false;
#endif
}

using Kernel = uint32_t (*)(uint32_t, const uint8_t*, size_t);

Kernel kernel() {
  static const Kernel chosen = cpu_has_sse42() ? &detail::crc32c_sse42 : &detail::crc32c_portable;
  return chosen;
}

}  // namespace

namespace detail {

uint32_t crc32c_shift(uint32_t state, uint64_t n) {
  // x^(8 n) as a product of the powers x^(2^k) for the set bits k of 8 n.
  const std::array<uint32_t, 64>& powers = powers_of_two();
  for (size_t k = 3; n != 0; n >>= 1, ++k) {
    if (n & 1) state = multiply(powers[k], state);
  }
  return state;
}

}  // namespace detail

uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n) {
  return ~kernel()(~crc, static_cast<const uint8_t*>(data), n);
}

uint32_t crc32c_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  // Linear in the register: the initial and final xors of a and b cancel out with b's own.
  return detail::crc32c_shift(crc_a, length_b) ^ crc_b;
}

uint32_t crc32c_extend_parallel(uint32_t crc, const void* data, size_t n) {
  // Pieces of 4 MiB: each thread runs far longer than the pool takes to hand it out.
  constexpr size_t kPiece = size_t(4) << 20;
  if (n < 2 * kPiece) return crc32c_extend(crc, data, n);
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t n_pieces = (n + kPiece - 1) / kPiece;
  std::vector<uint32_t> crcs(n_pieces);
  parallel_for(
      n_pieces,
      [&](size_t p) {
        const size_t from = p * kPiece;
        crcs[p] = crc32c(bytes + from, std::min(kPiece, n - from));
      },
      1);
  for (size_t p = 0; p < n_pieces; ++p) {
    crc = crc32c_combine(crc, crcs[p], std::min(kPiece, n - p * kPiece));
  }
  return crc;
}

bool crc32c_supported(Crc32cLevel level) {
  return level == Crc32cLevel::portable || cpu_has_sse42();
}

uint32_t crc32c_extend_with(Crc32cLevel level, uint32_t crc, const void* data, size_t n) {
  const Kernel chosen =
      level == Crc32cLevel::sse42 ? &detail::crc32c_sse42 : &detail::crc32c_portable;
  return ~chosen(~crc, static_cast<const uint8_t*>(data), n);
}

}  // namespace orvanel
