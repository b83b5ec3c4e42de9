/*
 * Checks the CRC-32C functions three ways: against fixed vectors, with the SSE4.2 path compared
 * bit for bit against the portable tables, and with split, combined and parallel runs compared
 * against one pass over the same bytes. Each level is tried only when crc32c_supported reports it,
 * so the tests still run on a CPU without the instruction. Random input comes from seeded
 * generators, so a failing length or offset reproduces with the same bytes.
 */
#include "io/crc32c.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace orvanel {
namespace {

// Keeps the low 8 bits of each 32-bit draw. A fixed seed gives the same bytes on every run.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = uint8_t(gen());
  return bytes;
}

TEST(Crc32cTest, KnownValues) {
  // The check value of the CRC catalogue and the vectors of RFC 3720 (iSCSI), B.4.
  const std::string digits = "123456789";
  std::vector<uint8_t> ascending(32), descending(32);
  for (int i = 0; i < 32; ++i) {
    ascending[i] = uint8_t(i);
    descending[i] = uint8_t(31 - i);
  }
  const std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF);
  for (const Crc32cLevel level : {Crc32cLevel::portable, Crc32cLevel::sse42}) {
    // An unsupported level is skipped rather than failed, so machines without SSE4.2 still check
    // the portable tables.
    if (!crc32c_supported(level)) continue;
    SCOPED_TRACE(level == Crc32cLevel::sse42 ? "sse4.2" : "portable");
    EXPECT_EQ(crc32c_extend_with(level, 0, digits.data(), digits.size()), 0xE3069283u);
    EXPECT_EQ(crc32c_extend_with(level, 0, zeros.data(), 32), 0x8A9136AAu);
    EXPECT_EQ(crc32c_extend_with(level, 0, ones.data(), 32), 0x62A8AB43u);
    EXPECT_EQ(crc32c_extend_with(level, 0, ascending.data(), 32), 0x46DD794Eu);
    EXPECT_EQ(crc32c_extend_with(level, 0, descending.data(), 32), 0x113FDB5Cu);
    // A zero-length extension must return the starting value unchanged, 0 here.
    EXPECT_EQ(crc32c_extend_with(level, 0, digits.data(), 0), 0u);
  }
  // The entry point with no level given must agree with the per-level results.
  EXPECT_EQ(crc32c(digits.data(), digits.size()), 0xE3069283u);
}

// The instruction's path, with its three interleaved lanes of 8192 and of 256 bytes, against the
// tables bit for bit: every length around the lane boundaries, from every alignment, and
// extended piece by piece.
TEST(Crc32cTest, InstructionMatchesTheTables) {
  if (!crc32c_supported(Crc32cLevel::sse42)) GTEST_SKIP() << "no SSE4.2 on this CPU";
  // 3 * 8192 * 2 + 64 = 49216 bytes hold the longest length tested, 2 * 3 * 8192 + 9 = 49161, even
  // from the largest offset, 7.
  const std::vector<uint8_t> bytes = random_bytes(3 * 8192 * 2 + 64, 7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (const size_t around : {size_t(3 * 256), size_t(3 * 8192), size_t(2 * 3 * 8192)}) {
    for (size_t n = around - 9; n <= around + 9; ++n) lengths.push_back(n);
  }
  for (const size_t offset : {0, 1, 3, 7}) {
    for (const size_t n : lengths) {
      const uint8_t* p = bytes.data() + offset;
      // A nonzero starting value checks that the incoming state is carried into the instruction
      // path, not only a zero start.
      ASSERT_EQ(crc32c_extend_with(Crc32cLevel::sse42, 0x12345678, p, n),
                crc32c_extend_with(Crc32cLevel::portable, 0x12345678, p, n))
          << "offset " << offset << ", length " << n;
    }
  }
  const uint32_t whole = crc32c_extend_with(Crc32cLevel::portable, 0, bytes.data(), bytes.size());
  uint32_t pieces = 0;
  // Pieces grow as 1, 4, 13, 40, 121, … (step * 3 + 1), so they cross the lane sizes at many
  // points. The last piece is clipped to what is left.
  for (size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 + 1) {
    const size_t n = std::min(step, bytes.size() - at);
    pieces = crc32c_extend_with(Crc32cLevel::sse42, pieces, bytes.data() + at, n);
  }
  EXPECT_EQ(pieces, whole);
}

TEST(Crc32cTest, CombineAndParallelAgreeWithOnePass) {
  const std::vector<uint8_t> bytes = random_bytes((size_t(20) << 20) + 12345, 3);
  const uint32_t whole = crc32c(bytes.data(), bytes.size());
  // Splits at 0 and at the full size combine with an empty part on one side. The third argument of
  // crc32c_combine is the length of the second part.
  for (const size_t split : {size_t(0), size_t(1), size_t(4096), size_t(7) << 20, bytes.size()}) {
    const uint32_t a = crc32c(bytes.data(), split);
    const uint32_t b = crc32c(bytes.data() + split, bytes.size() - split);
    EXPECT_EQ(crc32c_combine(a, b, bytes.size() - split), whole) << split;
  }
  EXPECT_EQ(crc32c_extend_parallel(0, bytes.data(), bytes.size()), whole);
  const uint32_t head = crc32c(bytes.data(), 100);
  // Starting from the CRC of the first 100 bytes checks that the parallel path carries in a
  // nonzero prior state.
  EXPECT_EQ(crc32c_extend_parallel(head, bytes.data() + 100, bytes.size() - 100), whole);
}

}  // namespace
}  // namespace orvanel
