// CRC32C: the Castagnoli CRC of iSCSI, ext4 and LevelDB (polynomial 0x1EDC6F41, reflected
// 0x82F63B78, initial value and final xor 0xFFFFFFFF, unmasked), the checksum of the index file's
// trailer. crc32c("123456789") == 0xE3069283.
//
// Computed with the SSE4.2 crc32 instruction where the CPU has it (chosen once, at first use, as
// the vector kernels are) and by tables otherwise; both give the same value bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvanel {

// The CRC32C of `a` followed by data[0, n), from `crc`, the CRC32C of `a` (0 for an empty a).
uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n);
inline uint32_t crc32c(const void* data, size_t n) {
  return crc32c_extend(0, data, n);
}
// The CRC32C of a followed by b, from their own CRCs and b's length in bytes.
uint32_t crc32c_combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);
// crc32c_extend computed by all threads of the worker pool (in pieces, then combined) when the
// range is large enough to pay for it.
uint32_t crc32c_extend_parallel(uint32_t crc, const void* data, size_t n);

// The implementations, for tests that hold them against each other.
enum class Crc32cLevel { portable, sse42 };
// Whether this CPU runs `level`.
bool crc32c_supported(Crc32cLevel level);
// crc32c_extend through the given implementation; `level` must be supported.
uint32_t crc32c_extend_with(Crc32cLevel level, uint32_t crc, const void* data, size_t n);

namespace detail {
// Both take and return the register between the initial and the final xor.
uint32_t crc32c_portable(uint32_t state, const uint8_t* data, size_t n);
uint32_t crc32c_sse42(uint32_t state, const uint8_t* data, size_t n);
// state x x^(8 n) modulo the polynomial: the register after n more zero bytes, minus what the
// zeros themselves add (0).
uint32_t crc32c_shift(uint32_t state, uint64_t n);
}  // namespace detail

}  // namespace orvanel
