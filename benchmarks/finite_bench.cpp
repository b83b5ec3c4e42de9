// Times the finiteness scan that every build runs over its corpus, against a memcpy of the same
// buffer measured in the same run (the cost of touching the bytes once).
//
// Usage: orvanel_finite_bench [--megabytes 512] [--repeats 5]
// Prints one line per pool size:
//   bench scan=f16 megabytes=<n> threads=<t> seconds=<best> memcpy_seconds=<best>
//         ratio=<scan/memcpy>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/parallel.hpp"
#include "vectors/finite.hpp"

namespace {

template <class Fn>
double best_seconds(int repeats, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 512;
  int repeats = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--megabytes") megabytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--repeats") repeats = std::atoi(argv[i + 1]);
  }
  const size_t n = (megabytes << 20) / sizeof(orvanel::f16);
  std::vector<orvanel::f16> values(n, orvanel::f32_to_f16(0.25f));
  std::vector<orvanel::f16> copy(n);
  const double copy_seconds = best_seconds(
      repeats, [&] { std::memcpy(copy.data(), values.data(), n * sizeof(orvanel::f16)); });
  const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
  for (size_t threads : {size_t(1), size_t(hardware)}) {
    orvanel::ThreadPool pool(threads);
    orvanel::PoolScope scope(pool);
    const double seconds = best_seconds(repeats, [&] {
      if (orvanel::first_non_finite(std::span<const orvanel::f16>(values), 128)) std::abort();
    });
    std::printf(
        "bench scan=f16 megabytes=%zu threads=%zu seconds=%.4f memcpy_seconds=%.4f "
        "ratio=%.2f\n",
        megabytes, threads, seconds, copy_seconds, seconds / copy_seconds);
  }
}
