// IEEE 754 binary16 values held as their bit pattern. Widening to f32 is exact; narrowing rounds
// to nearest, ties to even, overflows to infinity and keeps NaN a NaN. Both give the same bits as
// the F16C instructions, so a signalling NaN comes out quiet either way.
#pragma once

#include <cstdint>
#include <cstring>

namespace orvanel {

// Trivial to construct, like the built-in types: f16{} is zero, and a default-constructed f16 is
// unset, so that the large arrays of them (token vectors) are not zeroed before they are filled.
struct f16 {
  uint16_t bits;
  friend bool operator==(f16 a, f16 b) { return a.bits == b.bits; }
};
static_assert(sizeof(f16) == 2);

inline float f16_to_f32(f16 h) {
  const uint32_t sign = uint32_t(h.bits & 0x8000u) << 16;
  const uint32_t exponent = (h.bits >> 10) & 0x1fu;
  const uint32_t mantissa = h.bits & 0x3ffu;
  uint32_t out;
  if (exponent == 0x1f) {
    out = sign | 0x7f800000u | (mantissa << 13) | (mantissa != 0 ? 0x400000u : 0u);
  } else if (exponent != 0) {
    out = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    out = sign;
  } else {
    // Subnormal: normalise the mantissa.
    int shift = 0;
    uint32_t m = mantissa;
    while ((m & 0x400u) == 0) {
      m <<= 1;
      ++shift;
    }
    out = sign | (uint32_t(113 - shift) << 23) | ((m & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &out, 4);
  return f;
}

inline f16 f32_to_f16(float value) {
  uint32_t x;
  std::memcpy(&x, &value, 4);
  const uint16_t sign = uint16_t((x >> 16) & 0x8000u);
  const uint32_t abs = x & 0x7fffffffu;
  if (abs >= 0x7f800000u) {
    // Infinity stays infinity; NaN keeps its top payload bits and stays quiet.
    const uint16_t nan_bits = abs > 0x7f800000u ? uint16_t(0x200u | ((abs >> 13) & 0x3ffu)) : 0;
    return f16{uint16_t(sign | 0x7c00u | nan_bits)};
  }
  if (abs >= 0x477ff000u) return f16{uint16_t(sign | 0x7c00u)};  // rounds past 65504
  if (abs < 0x38800000u) {
    // Result is subnormal or zero: scale into units of 2^-24 and round to nearest even.
    if (abs < 0x33000000u) return f16{sign};  // below half the smallest subnormal
    const uint32_t mant = (abs & 0x7fffffu) | 0x800000u;
    const int shift = 126 - int(abs >> 23);  // 14..24
    const uint32_t half = 1u << (shift - 1);
    const uint32_t rest = mant & ((1u << shift) - 1);
    uint32_t q = mant >> shift;
    if (rest > half || (rest == half && (q & 1u))) ++q;
    return f16{uint16_t(sign | q)};
  }
  // Normal: rebias the exponent and round the 13 dropped bits to nearest even. A carry into the
  // exponent is the correct result (up to infinity).
  uint32_t r = abs - 0x38000000u;
  const uint32_t rest = r & 0x1fffu;
  r >>= 13;
  if (rest > 0x1000u || (rest == 0x1000u && (r & 1u))) ++r;
  return f16{uint16_t(sign | r)};
}

}  // namespace orvanel
