// What Ctrl-C support costs: the same build and batch search with an interrupt scope installed (as
// the Python layer installs one around every long call) and without one (where every check is a
// thread-local load), alternated and best of --repeats, plus the price of a single check.
//
// Usage: orvanel_interrupt_bench [--tokens 200000] [--repeats 3]
// Progress lines of the builds go to /dev/null; the figures go to standard output:
//   bench check ns_owner=<n> ns_worker=<n>
//   bench stage=<build|batch_search> seconds_plain=<best> seconds_scoped=<best> ratio=<s/p>
//         polls=<n>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvanel/batch.hpp"
#include "orvanel/build.hpp"
#include "support/interrupt.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> polls{0};

bool count_poll(void*) {
  polls.fetch_add(1, std::memory_order_relaxed);
  return false;
}

double seconds_of(auto&& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `fn` with standard output sent to /dev/null: the builds print a progress line per step.
void quietly(auto&& fn) {
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvanel;
  uint64_t n_tokens = 200'000;
  int repeats = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--tokens") n_tokens = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--repeats") repeats = std::atoi(argv[i + 1]);
  }

  // Token types with their own means, documents of 20-200 tokens: the shape of
  // benchmarks/corpus.py.
  const uint64_t dim = 128, n_types = 32;
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<uint64_t> length(20, 200), type(0, n_types - 1);
  std::vector<float> means(n_types * dim);
  for (float& x : means) x = normal(gen);
  std::vector<f16> values;
  std::vector<uint64_t> offsets{0}, ids;
  while (ids.size() < n_tokens) {
    const uint64_t n = std::min(length(gen), n_tokens - ids.size());
    for (uint64_t t = 0; t < n; ++t) {
      const uint64_t id = type(gen);
      ids.push_back(id);
      for (uint64_t j = 0; j < dim; ++j) {
        values.push_back(f32_to_f16(means[id * dim + j] + 0.5f * normal(gen)));
      }
    }
    offsets.push_back(values.size());
  }
  BuildConfig config;
  config.token_ids = ids;
  config.total_centroids = 2048;

  // Queries: 32 perturbed corpus tokens each.
  const uint64_t n_queries = 2000, query_len = 32;
  std::vector<float> query_values;
  std::uniform_int_distribution<uint64_t> token(0, n_tokens - 1);
  for (uint64_t i = 0; i < n_queries * query_len; ++i) {
    const uint64_t t = token(gen);
    for (uint64_t j = 0; j < dim; ++j) {
      query_values.push_back(f16_to_f32(values[t * dim + j]) + 0.1f * normal(gen));
    }
  }
  const std::vector<MultiVector<float>> queries = uniform_query_views(query_values, dim, n_queries);
  SearchParams params;

  // One check on the installing thread (which reads the clock) and on a worker thread.
  const uint64_t n_checks = 20'000'000;
  double owner_ns = 0, worker_ns = 0;
  {
    InterruptScope scope(&count_poll, nullptr);
    owner_ns = seconds_of([&] {
                 for (uint64_t i = 0; i < n_checks; ++i) check_interrupt();
               }) *
               1e9 / double(n_checks);
    std::thread worker([&] {
      InterruptScopeBinding binding(&scope);
      worker_ns = seconds_of([&] {
                    for (uint64_t i = 0; i < n_checks; ++i) check_interrupt();
                  }) *
                  1e9 / double(n_checks);
    });
    worker.join();
  }
  std::printf("bench check ns_owner=%.2f ns_worker=%.2f\n", owner_ns, worker_ns);

  double build_plain = 1e300, build_scoped = 1e300, search_plain = 1e300, search_scoped = 1e300;
  uint64_t build_polls = 0, search_polls = 0;
  std::vector<std::vector<ScoredDoc>> plain_results, scoped_results;
  std::optional<Orvanel> index;
  for (int r = 0; r < repeats; ++r) {
    quietly([&] {
      build_plain = std::min(
          build_plain, seconds_of([&] {
            index.emplace(build_index(RawCorpus(values, offsets, DenseScalarEncoder{dim}), config));
          }));
      polls = 0;
      build_scoped = std::min(
          build_scoped, seconds_of([&] {
            InterruptScope scope(&count_poll, nullptr);
            index.emplace(build_index(RawCorpus(values, offsets, DenseScalarEncoder{dim}), config));
          }));
      build_polls = polls;
    });
    search_plain =
        std::min(search_plain,
                 seconds_of([&] { plain_results = search_batch(*index, queries, params, 0); }));
    polls = 0;
    search_scoped = std::min(search_scoped, seconds_of([&] {
                               InterruptScope scope(&count_poll, nullptr);
                               scoped_results = search_batch(*index, queries, params, 0);
                             }));
    search_polls = polls;
    if (plain_results != scoped_results) {
      std::fprintf(stderr, "results differ with and without a scope\n");
      return 1;
    }
  }
  std::printf(
      "bench stage=build tokens=%zu seconds_plain=%.3f seconds_scoped=%.3f ratio=%.4f "
      "polls=%zu\n",
      size_t(n_tokens), build_plain, build_scoped, build_scoped / build_plain, size_t(build_polls));
  std::printf(
      "bench stage=batch_search queries=%zu seconds_plain=%.3f seconds_scoped=%.3f "
      "ratio=%.4f polls=%zu\n",
      size_t(n_queries), search_plain, search_scoped, search_scoped / search_plain,
      size_t(search_polls));
  return 0;
}
