// Times one f32 query scored against many f16 rows, through every kernel path this CPU can run:
// the row kernel (dot_f32_f16_rows) and a plain loop of dot_f32_f16 calls.
//
// Usage: orvanel_kernels_bench [--dims 64,128,384] [--rows 10000,1000000] [--min-time 0.2]
//                              [--paths portable,avx2,avx512]
// Prints one line per measurement:
//   bench kernel=<rows|loop> isa=<name> dim=<d> rows=<n> seconds=<best per call> gflops=<2nd/s>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vectors/f16.hpp"
#include "vectors/kernels.hpp"

namespace {

using orvanel::f16;
using orvanel::KernelTable;

// Parses comma-separated decimal integers. A value is pushed before the parse is checked, so
// "64,x" yields {64, 0}; the zero is then rejected by the positivity check in main. A trailing
// comma, as in "64,", simply ends the list.
std::vector<size_t> parse_list(const char* text) {
  std::vector<size_t> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    out.push_back(std::strtoull(p, &end, 10));
    if (end == p) break;
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

// Best time of one call over seven trials, each repeating the call for at least min_time seconds.
template <class Fn>
double best_seconds_per_call(Fn&& fn, double min_time) {
  using clock = std::chrono::steady_clock;
  // Each trial averages over all of its calls, and the least average across the seven trials is
  // returned. The do-while makes sure of at least one call even when min_time is tiny.
  double best = 1e30;
  for (int trial = 0; trial < 7; ++trial) {
    size_t calls = 0;
    const auto start = clock::now();
    double elapsed = 0;
    do {
      fn();
      ++calls;
      elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < min_time);
    best = std::min(best, elapsed / double(calls));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> dims = {64, 128, 384};
  std::vector<size_t> row_counts = {10000, 1000000};
  double min_time = 0.2;
  std::string paths = "portable,avx2,avx512";
  // Options are read in flag/value pairs, so a final flag with no value after it is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--dims")) {
      dims = parse_list(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--rows")) {
      row_counts = parse_list(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--paths")) {
      paths = argv[i + 1];
    } else if (!std::strcmp(argv[i], "--min-time")) {
      min_time = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }

  // An empty list or a zero is rejected. With rows of zero, out[n - 1] below would index before
  // the buffer.
  const auto positive = [](const std::vector<size_t>& v) {
    return !v.empty() && std::find(v.begin(), v.end(), size_t(0)) == v.end();
  };
  if (!positive(dims) || !positive(row_counts) || !(min_time > 0)) {
    std::fprintf(stderr, "--dims and --rows need positive integers, --min-time a positive time\n");
    return 2;
  }

  std::vector<const KernelTable*> tables;
  for (orvanel::Isa isa : {orvanel::Isa::portable, orvanel::Isa::avx2, orvanel::Isa::avx512}) {
    const KernelTable* t = orvanel::kernels_for(isa);
    // Both the list and the name are wrapped in commas so only whole names match: "avx2" does not
    // match inside "avx512". A null table is skipped.
    if (t && ("," + paths + ",").find(std::string(",") + t->name + ",") != std::string::npos) {
      tables.push_back(t);
    }
  }
  std::printf("dispatch isa=%s\n", orvanel::kernels().name);

  const size_t max_dim = *std::max_element(dims.begin(), dims.end());
  const size_t max_rows = *std::max_element(row_counts.begin(), row_counts.end());
  // One buffer sized for the largest dim times the largest row count serves every combination,
  // each using its prefix.
  const size_t max_elements = max_dim * max_rows;
  std::vector<f16> rows(max_elements);
  {
    std::mt19937 gen(1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    // 65536 normal samples are drawn once and spread over the whole buffer by index, instead of
    // drawing max_elements samples.
    std::vector<f16> pool(65536);
    for (f16& h : pool) h = orvanel::f32_to_f16(normal(gen));
    for (size_t i = 0; i < max_elements; ++i) rows[i] = pool[(i * 40503u) & 0xffff];
  }
  std::vector<float> out(max_rows);
  double checksum = 0;

  for (size_t n : row_counts) {
    for (size_t d : dims) {
      std::vector<float> query(d);
      // Gives a fixed query with values from -0.75 to 0.75 in steps of 0.25. For example, j = 3
      // gives 0.0.
      for (size_t j = 0; j < d; ++j) query[j] = float(j % 7) * 0.25f - 0.75f;
      // Counts one multiply and one add per element. For n = 10000 and d = 128 that is 2.56e6
      // flops per call.
      const double flops = 2.0 * double(n) * double(d);
      for (const KernelTable* t : tables) {
        const double rows_s = best_seconds_per_call(
            [&] { t->dot_f32_f16_rows(query.data(), rows.data(), n, d, out.data()); }, min_time);
        // Folding a result into the printed checksum keeps the timed calls from being discarded as
        // unused.
        checksum += out[n - 1];
        std::printf("bench kernel=rows isa=%s dim=%zu rows=%zu seconds=%.6e gflops=%.3f\n", t->name,
                    d, n, rows_s, flops / rows_s * 1e-9);
        const double loop_s = best_seconds_per_call(
            [&] {
              for (size_t r = 0; r < n; ++r) {
                out[r] = t->dot_f32_f16(query.data(), rows.data() + r * d, d);
              }
            },
            min_time);
        checksum += out[n - 1];
        std::printf("bench kernel=loop isa=%s dim=%zu rows=%zu seconds=%.6e gflops=%.3f\n", t->name,
                    d, n, loop_s, flops / loop_s * 1e-9);
        // Flushing makes each line appear as soon as it is measured when output is piped.
        std::fflush(stdout);
      }
    }
  }
  std::printf("checksum %g\n", checksum);
  return 0;
}
