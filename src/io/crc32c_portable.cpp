// CRC32C by tables, eight bytes a step (slicing by 8): for CPUs without SSE4.2, and the test
// oracle of the instruction's path.
#include <array>
#include <cstring>

#include "io/crc32c.hpp"

namespace orvanel::detail {
namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// tables[0][b]: the register after the byte b; tables[k][b]: after b and k zero bytes.
const Tables& tables() {
  static const Tables t = [] {
    Tables made{};
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t r = b;
      for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0x82F63B78 : r >> 1;
      made[0][b] = r;
    }
    for (uint32_t b = 0; b < 256; ++b) {
      for (size_t k = 1; k < made.size(); ++k) {
        made[k][b] = (made[k - 1][b] >> 8) ^ made[0][made[k - 1][b] & 0xFF];
      }
    }
    return made;
  }();
  return t;
}

}  // namespace

uint32_t crc32c_portable(uint32_t state, const uint8_t* data, size_t n) {
  const Tables& t = tables();
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, data, 8);  // the file and the register are little-endian
    word ^= state;
    state = t[7][word & 0xFF] ^ t[6][(word >> 8) & 0xFF] ^ t[5][(word >> 16) & 0xFF] ^
            t[4][(word >> 24) & 0xFF] ^ t[3][(word >> 32) & 0xFF] ^ t[2][(word >> 40) & 0xFF] ^
            t[1][(word >> 48) & 0xFF] ^ t[0][word >> 56];
    data += 8;
    n -= 8;
  }
  while (n-- > 0) state = (state >> 8) ^ t[0][(state ^ *data++) & 0xFF];
  return state;
}

}  // namespace orvanel::detail
