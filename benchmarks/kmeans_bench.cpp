// Times k-means and Token-Aware Clustering on data from raw files. Driven by
// benchmarks/kmeans_bench.py, which compares the figures with FAISS's k-means on the same data.
//
// usage:
//   orvanel_kmeans_bench kmeans f32|f16 DATA N DIM K N_ITER SEED OUT_CENTRES
//     DATA         N x DIM little-endian values of the given type, row-major, no header
//     OUT_CENTRES  written: the centres as K x DIM f32 values
//   orvanel_kmeans_bench tac VECTORS IDS N DIM OUT_CENTRES OUT_ASSIGNMENTS
//     VECTORS      N x DIM f16 values; IDS: N u64 token ids
//     The budget is automatic (as Tac.train without n_centroids) and the thresholds are TAC's
//     defaults. Written: n_centroids x DIM f32 centres and N u32 assignments.
// Runs on the shared pool (one thread per hardware thread). Prints one JSON object; the TAC
// phases other than the whole run are timed by calling them on their own beforehand.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "clustering/kmeans.hpp"
#include "support/parallel.hpp"
#include "tac/allocation.hpp"
#include "tac/build_params.hpp"
#include "tac/tac.hpp"
#include "tac/token_groups.hpp"
#include "vectors/kernels.hpp"

using namespace orvanel;

namespace {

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

template <class T>
void write_raw(const char* path, const std::vector<T>& values) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f || std::fwrite(values.data(), sizeof(T), values.size(), f) != values.size()) {
    std::fprintf(stderr, "cannot write %s\n", path);
    std::exit(1);
  }
  std::fclose(f);
}

// CPU time of the whole process (all threads), user and system.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<float> to_f32(std::span<const float> v) {
  return {v.begin(), v.end()};
}
std::vector<float> to_f32(std::span<const f16> v) {
  std::vector<float> out(v.size());
  kernels().widen_f16(v.data(), out.data(), v.size());
  return out;
}

template <class T>
int run_kmeans(char** argv) {
  const size_t n = std::stoul(argv[3]), dim = std::stoul(argv[4]), k = std::stoul(argv[5]);
  KMeansConfig config;
  config.n_iter = std::stoul(argv[6]);
  config.seed = std::stoull(argv[7]);
  const DenseDatasetGeneric<T> data(read_raw<T>(argv[2], n * dim), n, DenseScalarEncoder{dim});
  (void)shared_pool();  // start the workers outside the timed region

  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const DenseDatasetGeneric<T> centres = train_kmeans(data, k, config);
  const double train_s = seconds_since(start);
  const double train_cpu_s = cpu_seconds() - cpu_start;

  double objective = 0;
  for (const NearestCentre& a : assign_nearest(data, centres)) objective += a.first;
  write_raw(argv[8], to_f32(std::span<const T>(centres.data())));
  std::printf(
      "{\"isa\": \"%s\", \"threads\": %zu, \"train_s\": %.6f, \"train_cpu_s\": %.6f, "
      "\"objective\": %.9g}\n",
      kernels().name, shared_pool().num_threads(), train_s, train_cpu_s, objective);
  return 0;
}

int run_tac(char** argv) {
  const size_t n = std::stoul(argv[4]), dim = std::stoul(argv[5]);
  const std::vector<f16> vectors = read_raw<f16>(argv[2], n * dim);
  const std::vector<uint64_t> ids = read_raw<uint64_t>(argv[3], n);
  (void)shared_pool();

  auto start = std::chrono::steady_clock::now();
  const uint64_t budget =
      compute_build_params(std::span<const uint64_t>(ids), std::nullopt, std::nullopt, std::nullopt)
          .total_centroids;
  const double params_s = seconds_since(start);

  start = std::chrono::steady_clock::now();
  const std::vector<TokenGroup> groups = group_by_token_id(ids);
  const double group_s = seconds_since(start);

  // The allocation prints its report on standard output; keep the JSON line apart from it.
  start = std::chrono::steady_clock::now();
  const AllocationMap allocation =
      allocate_damped_spread(groups, vectors, dim, budget, TAC_DEFAULT_MICRO_THRESHOLD,
                             TAC_DEFAULT_SMALL_THRESHOLD, false);
  const double allocate_s = seconds_since(start);

  TacConfig config;
  const double cpu_start = cpu_seconds();
  start = std::chrono::steady_clock::now();
  const TacResult result = train_tac(vectors, dim, ids, budget, config);
  const double tac_s = seconds_since(start);
  const double tac_cpu_s = cpu_seconds() - cpu_start;

  write_raw(argv[6], to_f32(result.centroids));
  write_raw(argv[7], result.assignments);
  uint64_t largest = 0;
  for (const TokenGroup& g : groups) largest = std::max<uint64_t>(largest, g.positions.size());
  std::fflush(stdout);
  std::printf(
      "\n{\"isa\": \"%s\", \"threads\": %zu, \"budget\": %llu, \"n_centroids\": %llu, "
      "\"types\": %zu, \"largest_type\": %llu, \"params_s\": %.6f, \"group_s\": %.6f, "
      "\"allocate_s\": %.6f, \"tac_s\": %.6f, \"tac_cpu_s\": %.6f}\n",
      kernels().name, shared_pool().num_threads(), (unsigned long long)budget,
      (unsigned long long)result.n_centroids, groups.size(), (unsigned long long)largest, params_s,
      group_s, allocate_s, tac_s, tac_cpu_s);
  (void)allocation;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "kmeans" && argc == 10) {
    const std::string type = argv[2];
    argv += 1;  // argv[2] is now DATA
    if (type == "f32") return run_kmeans<float>(argv);
    if (type == "f16") return run_kmeans<f16>(argv);
  }
  if (mode == "tac" && argc == 8) return run_tac(argv);
  std::fprintf(stderr,
               "usage: %s kmeans f32|f16 DATA N DIM K N_ITER SEED OUT_CENTRES\n"
               "       %s tac VECTORS IDS N DIM OUT_CENTRES OUT_ASSIGNMENTS\n",
               argv[0], argv[0]);
  return 2;
}
