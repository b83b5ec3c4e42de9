// Seeded random damage to the headers of valid .npy files, run through every reader: nothing may
// crash, every failure must be an orvanel::Error, and no single allocation may exceed a bound
// proportional to the file's real size, whatever the damaged header claims.
//
// The largest allocation is measured by replacing the global operator new in this translation
// unit (so for the whole test binary); the replacement only compares one thread-local flag
// unless a measurement is running on the calling thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "npy_files.hpp"
#include "io/npy_reader.hpp"
#include "support/errors.hpp"
#include "support/random.hpp"

namespace {

thread_local bool measuring = false;
thread_local size_t largest_allocation = 0;

void* counted_malloc(size_t n) noexcept {
  if (measuring && n > largest_allocation) largest_allocation = n;
  return std::malloc(n == 0 ? 1 : n);
}

void* counted_new(size_t n) {
  void* p = counted_malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return counted_new(n); }
void* operator new[](size_t n) { return counted_new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace orvanel {
namespace {

using testing::le_bytes;
using testing::npy_bytes;
using testing::npy_dict;
using testing::TempDir;

// Allocations may be a small multiple of the file: 4-byte ids widen to 8 bytes, and invalid
// UTF-8 bytes of a header become 3-byte replacement characters.
constexpr size_t SLACK_BYTES = 64 * 1024;
size_t allocation_bound(size_t file_bytes) { return 3 * file_bytes + SLACK_BYTES; }

enum class Role { vectors, token_ids, doclens, assignments, centroids };

struct Seed {
  Role role;
  std::string bytes;
};

std::vector<Seed> seeds() {
  const std::string f16 = le_bytes<uint16_t>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  return {
      {Role::vectors, npy_bytes(npy_dict("<f2", "(5, 2)"), f16)},
      {Role::token_ids, npy_bytes(npy_dict("<i4", "(5,)"), le_bytes<int32_t>({1, 2, 3, 4, 5}), 2)},
      {Role::doclens, npy_bytes(npy_dict("<i8", "(3,)"), le_bytes<int64_t>({2, 0, 3}))},
      {Role::assignments,
       npy_bytes(npy_dict("<u4", "(5,)"), le_bytes<uint32_t>({0, 1, 0, 1, 2}), 3)},
      {Role::centroids, npy_bytes(npy_dict("<f4", "(2, 3)"), le_bytes<float>({1, 2, 3, 4, 5, 6}))},
      {Role::centroids,
       npy_bytes("{'descr': '>f4', 'fortran_order': True, 'shape': (3, 2), }",
                 le_bytes<float>({1, 2, 3, 4, 5, 6}), 3)},
  };
}

size_t header_end(const std::string& bytes) {
  const size_t newline = bytes.find('\n');
  return newline == std::string::npos ? bytes.size() : newline + 1;
}

const char* const TOKENS[] = {"99999999999999999999", "1099511627776", "4294967296", "0", "(",
                              ")", ",", "'", "-", "+", "L", "True", ">", "|", "=", "{", "}",
                              "[", "]", ":", "\xff", "\xc3", "'shape': (", "'descr': '", " ",
                              "j", "1e400", "0x_", "\\"};

void mutate(std::string& bytes, Rng& rng) {
  const size_t header = std::max<size_t>(header_end(bytes), 1);
  switch (rng.uniform_below(6)) {
    case 0:  // random byte in the header
      bytes[rng.uniform_below(std::min(header, bytes.size()))] = char(rng.next_u32());
      break;
    case 1:  // one bit flipped in the header
      bytes[rng.uniform_below(std::min(header, bytes.size()))] ^= char(1u << rng.uniform_below(8));
      break;
    case 2:  // truncation anywhere
      bytes.resize(rng.uniform_below(bytes.size() + 1));
      break;
    case 3: {  // header length field rewritten (bytes 8 and 9, or 8 to 11 for versions 2 and 3)
      if (bytes.size() < 12) break;
      const size_t width = bytes[6] == 1 ? 2 : 4;
      const uint64_t choices[] = {0, 1, rng.next_u64(), header, header + 64, 0xffffffffu,
                                  0xffffu, bytes.size()};
      const uint64_t len = choices[rng.uniform_below(std::size(choices))];
      for (size_t k = 0; k < width; ++k) bytes[8 + k] = char((len >> (8 * k)) & 0xff);
      break;
    }
    case 4: {  // a span of the header replaced by a token
      if (bytes.size() < 2) break;
      const size_t at = rng.uniform_below(std::min(header, bytes.size()));
      const size_t span = std::min<size_t>(1 + rng.uniform_below(4), bytes.size() - at);
      bytes.replace(at, span, TOKENS[rng.uniform_below(std::size(TOKENS))]);
      break;
    }
    default:  // bytes after the data
      bytes.append(rng.uniform_below(9), char(rng.next_u32()));
      break;
  }
}

TEST(NpyReaderFuzzTest, DamagedHeadersFailCleanlyWithoutHugeAllocations) {
  TempDir dir;
  const std::vector<Seed> all_seeds = seeds();
  // Valid companions for read_corpus when one of its three files is damaged.
  const std::string vectors = dir.write("vectors.npy", all_seeds[0].bytes);
  const std::string ids = dir.write("ids.npy", all_seeds[1].bytes);
  const std::string doclens = dir.write("doclens.npy", all_seeds[2].bytes);
  const size_t companions = std::max({all_seeds[0].bytes.size(), all_seeds[1].bytes.size(),
                                      all_seeds[2].bytes.size()});
  Rng rng(20240611);
  size_t failures = 0, successes = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const Seed& seed = all_seeds[rng.uniform_below(all_seeds.size())];
    std::string bytes = seed.bytes;
    const uint64_t n_mutations = 1 + rng.uniform_below(3);
    for (uint64_t m = 0; m < n_mutations; ++m) mutate(bytes, rng);
    const std::string path = dir.write("fuzz.npy", bytes);

    const std::string corpus_paths[3] = {seed.role == Role::vectors ? path : vectors,
                                         seed.role == Role::token_ids ? path : ids,
                                         seed.role == Role::doclens ? path : doclens};
    struct Call {
      const char* name;
      std::function<void()> run;
    };
    const Call calls[] = {
        {"read_f16_npy", [&] { read_f16_npy(path); }},
        {"read_token_ids_npy", [&] { read_token_ids_npy(path); }},
        {"read_doclens_npy", [&] { read_doclens_npy(path); }},
        {"read_assignments_npy", [&] { read_assignments_npy(path, 5); }},
        {"read_f32_2d_npy", [&] { read_f32_2d_npy(path); }},
        {"read_corpus", [&] { read_corpus(corpus_paths[0], corpus_paths[1], corpus_paths[2]); }},
    };
    const size_t bound = allocation_bound(std::max(bytes.size(), companions));
    for (const Call& call : calls) {
      std::string unexpected;
      largest_allocation = 0;
      measuring = true;
      try {
        call.run();
        ++successes;
      } catch (const Error&) {
        ++failures;
      } catch (const std::exception& e) {
        unexpected = e.what();
      }
      measuring = false;
      ASSERT_TRUE(unexpected.empty())
          << call.name << " threw a non-orvanel exception at iteration " << iteration << ": "
          << unexpected;
      ASSERT_LE(largest_allocation, bound)
          << call.name << " at iteration " << iteration << " (file of " << bytes.size()
          << " bytes)";
    }
  }
  // The damage must leave both outcomes common, or the test explores nothing.
  EXPECT_GT(failures, 1000u);
  EXPECT_GT(successes, 100u);
}

// The bound is tight enough to catch an allocation sized by the header's claim.
TEST(NpyReaderFuzzTest, MeasurementSeesLargeAllocations) {
  largest_allocation = 0;
  measuring = true;
  std::vector<char> big(allocation_bound(100) + 1);
  measuring = false;
  EXPECT_GT(largest_allocation, allocation_bound(100));
}

}  // namespace
}  // namespace orvanel
