// CRC32C by the SSE4.2 crc32 instruction. This file alone is compiled with -msse4.2.
//
// One crc32 instruction takes 8 bytes but waits 3 cycles for the previous one, so long ranges are
// cut into three lanes that run interleaved (one instruction a cycle), whose registers are then
// joined by shifting the earlier over the later lanes' lengths: a product with a fixed power of x,
// done by four table lookups.
#include <cstdint>
#include <cstring>

#include "io/crc32c.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#endif

namespace orvanel::detail {

#if defined(__x86_64__)

namespace {

constexpr size_t kLong = 8192;  // bytes a lane, for ranges of at least 3 x kLong
constexpr size_t kShort = 256;  // for the rest of at least 3 x kShort

// Plain arrays, no library templates: an inline function instantiated here, with SSE4.2 enabled,
// could be the copy the linker keeps for the code compiled for the baseline.
struct ShiftTable {
  uint32_t t[4][256];
};

// The register shifted over n zero bytes, one table a byte of the register.
ShiftTable make_shift(uint64_t n) {
  ShiftTable table{};
  for (uint32_t k = 0; k < 4; ++k) {
    for (uint32_t b = 0; b < 256; ++b) table.t[k][b] = crc32c_shift(b << (8 * k), n);
  }
  return table;
}

uint32_t shift(const ShiftTable& table, uint32_t r) {
  const auto& t = table.t;
  return t[0][r & 0xFF] ^ t[1][(r >> 8) & 0xFF] ^ t[2][(r >> 16) & 0xFF] ^ t[3][r >> 24];
}

uint64_t load(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Three interleaved lanes of `lane` bytes each, as long as 3 x lane bytes remain.
template <size_t lane>
void lanes(uint64_t& r0, const uint8_t*& p, size_t& n, const ShiftTable& t) {
  while (n >= 3 * lane) {
    uint64_t r1 = 0, r2 = 0;
    for (const uint8_t* end = p + lane; p < end; p += 8) {
      r0 = _mm_crc32_u64(r0, load(p));
      r1 = _mm_crc32_u64(r1, load(p + lane));
      r2 = _mm_crc32_u64(r2, load(p + 2 * lane));
    }
    r0 = shift(t, uint32_t(r0)) ^ r1;
    r0 = shift(t, uint32_t(r0)) ^ r2;
    p += 2 * lane;
    n -= 3 * lane;
  }
}

}  // namespace

uint32_t crc32c_sse42(uint32_t state, const uint8_t* p, size_t n) {
  static const ShiftTable long_shift = make_shift(kLong);
  static const ShiftTable short_shift = make_shift(kShort);
  uint64_t r = state;
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    r = _mm_crc32_u8(uint32_t(r), *p++);
    --n;
  }
  lanes<kLong>(r, p, n, long_shift);
  lanes<kShort>(r, p, n, short_shift);
  for (; n >= 8; p += 8, n -= 8) r = _mm_crc32_u64(r, load(p));
  while (n-- > 0) r = _mm_crc32_u8(uint32_t(r), *p++);
  return uint32_t(r);
}

#else

// Only x86-64 has the 8-byte instruction; elsewhere the dispatcher never picks this.
uint32_t crc32c_sse42(uint32_t state, const uint8_t* data, size_t n) {
  return crc32c_portable(state, data, n);
}

#endif

}  // namespace orvanel::detail
