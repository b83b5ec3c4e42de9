// Builds the centroid HNSW over vectors from a raw file and times construction and search.
// Driven by benchmarks/hnsw_bench.py, which compares it with hnswlib on the same data.
//
// usage: orvanel_hnsw_bench DATA N DIM QUERIES NQ M EF_CONSTRUCTION EF K THREADS OUT_IDS
//   DATA     N x DIM little-endian f16 values, row-major, no header
//   QUERIES  NQ x DIM little-endian f32 values
//   OUT_IDS  written: NQ x K u64 ids, best first (padded with 2^64 - 1)
// Construction runs on a pool of THREADS threads; search runs the queries one after another on
// one thread, then again spread over THREADS threads (best of 5 passes each). Prints one JSON
// object with the timings.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "graphs/hnsw.hpp"
#include "support/parallel.hpp"

using namespace orvanel;

namespace {

constexpr int SEARCH_PASSES = 5;

template <class T>
std::vector<T> read_raw(const char* path, size_t count) {
  std::vector<T> out(count);
  std::FILE* f = std::fopen(path, "rb");
  if (!f || std::fread(out.data(), sizeof(T), count, f) != count) {
    std::fprintf(stderr, "cannot read %zu values from %s\n", count, path);
    std::exit(1);
  }
  std::fclose(f);
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU time of the whole process, all threads: unlike wall time, hardly affected by other load.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 12) {
    std::fprintf(stderr, "usage: %s DATA N DIM QUERIES NQ M EF_CONSTRUCTION EF K THREADS OUT_IDS\n",
                 argv[0]);
    return 2;
  }
  const size_t n = std::stoul(argv[2]), dim = std::stoul(argv[3]), nq = std::stoul(argv[5]);
  const uint64_t m = std::stoul(argv[6]), ef_construction = std::stoul(argv[7]);
  const uint64_t ef = std::stoul(argv[8]), k = std::stoul(argv[9]);
  const size_t threads = std::stoul(argv[10]);
  DenseDatasetGeneric<f16> data(read_raw<f16>(argv[1], n * dim), n, DenseScalarEncoder{dim});
  const std::vector<float> queries = read_raw<float>(argv[4], nq * dim);

  ThreadPool pool(threads);
  PoolScope scope(pool);
  auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_seconds();
  const HNSW hnsw = HNSW::build(std::move(data), m, ef_construction);
  const double build_s = seconds_since(start);
  const double build_cpu_s = process_cpu_seconds() - cpu_start;

  std::vector<uint64_t> ids(nq * k, ~uint64_t(0));
  auto run_query = [&](size_t i, std::vector<ScoredNode>& found) {
    hnsw.search({queries.data() + i * dim, dim}, ef, 0.0f, found);
    for (size_t j = 0; j < k && j < found.size(); ++j) ids[i * k + j] = found[j].id;
  };
  // Warm the caches and the per-thread scratch once, as a long-lived index would be.
  std::vector<ScoredNode> found;
  for (size_t i = 0; i < std::min<size_t>(nq, 200); ++i) run_query(i, found);
  // Each search time is the best of a few passes: one pass takes a fraction of a second, which
  // load from other processes easily distorts.
  double search_1t_s = 1e300, search_mt_s = 1e300;
  for (int pass = 0; pass < SEARCH_PASSES; ++pass) {
    start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < nq; ++i) run_query(i, found);
    search_1t_s = std::min(search_1t_s, seconds_since(start));
    start = std::chrono::steady_clock::now();
    parallel_for_ranges(nq, [&](size_t b, size_t e) {
      std::vector<ScoredNode> local;
      for (size_t i = b; i < e; ++i) run_query(i, local);
    });
    search_mt_s = std::min(search_mt_s, seconds_since(start));
  }

  std::FILE* out = std::fopen(argv[11], "wb");
  if (!out || std::fwrite(ids.data(), sizeof(uint64_t), ids.size(), out) != ids.size()) {
    std::fprintf(stderr, "cannot write %s\n", argv[11]);
    return 1;
  }
  std::fclose(out);
  uint64_t edges = 0;
  for (const Graph& level : hnsw.levels()) edges += level.all_neighbours().size();
  std::printf(
      "{\"build_s\": %.6f, \"build_cpu_s\": %.6f, \"search_1t_s\": %.6f, \"search_mt_s\": %.6f, "
      "\"levels\": %zu, \"edges\": %llu}\n",
      build_s, build_cpu_s, search_1t_s, search_mt_s, hnsw.levels().size(),
      (unsigned long long)edges);
  return 0;
}
