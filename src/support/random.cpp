/*
 * Rng keeps four 64-bit state words, seeded either by spreading one seed through splitmix64 or
 * from getrandom. next_u64 yields a value and scrambles the words. The bounded integers, floats
 * and distinct samples are all drawn from that stream, so a fixed seed reproduces them.
 */
#include "support/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "support/errors.hpp"

namespace orvanel {

namespace {

uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

inline uint64_t rotl(uint64_t x, int k) {
  return (x << k) | (x >> (64 - k));
}

}  // namespace

Rng::Rng(uint64_t seed) {
  for (auto& word : s_) word = splitmix64(seed);
}

Rng Rng::from_entropy() {
  uint64_t seed_words[4];
  size_t filled = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(seed_words);
  // getrandom may fill fewer bytes than asked, so the loop resumes at filled.
  while (filled < sizeof seed_words) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof seed_words - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw InternalFault("from_entropy failed: " + os_error_text(errno));
    }
    filled += size_t(got);
  }
  Rng rng;
  std::memcpy(rng.s_, seed_words, sizeof seed_words);
  if ((rng.s_[0] | rng.s_[1] | rng.s_[2] | rng.s_[3]) == 0)
    rng.s_[0] = 1;  // all-zero is a fixpoint
  return rng;
}

uint64_t Rng::next_u64() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

uint64_t Rng::uniform_below(uint64_t bound) {
  check_invariant(bound > 0, "uniform_below: empty range");
  // Lemire's multiply-and-reject.
  unsigned __int128 m = (unsigned __int128)next_u64() * bound;
  uint64_t low = uint64_t(m);
  if (low < bound) {
    // threshold is 2^64 mod bound. Products whose low word falls under it are redrawn so that
    // every result is equally likely. For bound 3 it is 1, and the answer is the high word of the
    // product.
    const uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = (unsigned __int128)next_u64() * bound;
      low = uint64_t(m);
    }
  }
  return uint64_t(m >> 64);
}

float Rng::uniform_f32_23bit() {
  // The top 23 bits become the mantissa of a float in [1, 2), and subtracting 1 gives a value in
  // [0, 1) in steps of 2^-23.
  const uint32_t bits = (next_u32() >> 9) | 0x3f800000u;
  float f;
  std::memcpy(&f, &bits, 4);
  return f - 1.0f;
}

std::vector<uint64_t> Rng::sample_without_replacement(uint64_t n, uint64_t k) {
  check_invariant(k <= n, "sample_without_replacement: k > n");
  std::vector<uint64_t> out;
  out.reserve(k);
  if (k == 0) return out;
  if (k * 4 >= n) {
    // Dense partial Fisher-Yates.
    std::vector<uint64_t> pool(n);
    for (uint64_t i = 0; i < n; ++i) pool[i] = i;
    for (uint64_t i = 0; i < k; ++i) {
      const uint64_t j = i + uniform_below(n - i);
      std::swap(pool[i], pool[j]);
      out.push_back(pool[i]);
    }
    return out;
  }
  // Sparse partial Fisher-Yates: only displaced positions are remembered.
  std::unordered_map<uint64_t, uint64_t> displaced;
  displaced.reserve(size_t(2 * k));
  auto value_at = [&](uint64_t pos) {
    auto it = displaced.find(pos);
    return it == displaced.end() ? pos : it->second;
  };
  // Position i is never read again once passed, so only j's entry is updated. With i = 0 and j = 7
  // the output gets 7 and position 7 now holds 0. If i = 1 draws 7 again, it outputs 0.
  for (uint64_t i = 0; i < k; ++i) {
    const uint64_t j = i + uniform_below(n - i);
    const uint64_t vj = value_at(j);
    const uint64_t vi = value_at(i);
    displaced[j] = vi;
    out.push_back(vj);
  }
  return out;
}

}  // namespace orvanel
