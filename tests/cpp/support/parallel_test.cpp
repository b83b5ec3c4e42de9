#include "support/parallel.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "support/output.hpp"
#include "testing/fork_child.hpp"

namespace orvanel {
namespace {

TEST(ParallelTest, EveryIndexRunsOnceForAnyPoolSize) {
  for (size_t threads : {1, 2, 3, 8}) {
    ThreadPool pool(threads);
    PoolScope scope(pool);
    for (size_t n : {0, 1, 7, 1000, 100003}) {
      std::vector<std::atomic<int>> hits(n);
      parallel_for(n, [&](size_t i) { hits[i].fetch_add(1); });
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(hits[i].load(), 1) << threads << " " << n << " " << i;
    }
  }
}

TEST(ParallelTest, MapResultsAreInIndexOrder) {
  ThreadPool pool(4);
  PoolScope scope(pool);
  auto squares = parallel_map<uint64_t>(5000, [](size_t i) { return uint64_t(i) * i; });
  for (size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], uint64_t(i) * i);
}

TEST(ParallelTest, NestedCallsCompleteAndUseThePool) {
  ThreadPool pool(3);
  PoolScope scope(pool);
  std::atomic<uint64_t> total{0};
  parallel_for(17, [&](size_t outer) {
    parallel_for(1000, [&](size_t inner) {
      parallel_for(3, [&](size_t k) { total.fetch_add(outer * 1000 * 3 + inner * 3 + k); });
    });
  });
  const uint64_t n = 17 * 1000 * 3;
  EXPECT_EQ(total.load(), n * (n - 1) / 2);
}

TEST(ParallelTest, FirstExceptionIsRethrownAfterAllChunksFinish) {
  ThreadPool pool(4);
  PoolScope scope(pool);
  std::atomic<int> ran{0};
  EXPECT_THROW(parallel_for(
                   10000,
                   [&](size_t i) {
                     ran.fetch_add(1);
                     if (i % 1000 == 7) throw std::runtime_error("boom");
                   },
                   1),
               std::runtime_error);
  // The pool stays usable after a failed call.
  std::atomic<int> after{0};
  parallel_for(100, [&](size_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 100);
}

TEST(ParallelTest, ConcurrentCallersShareOnePool) {
  std::vector<std::thread> callers;
  std::vector<uint64_t> sums(4);
  for (size_t c = 0; c < sums.size(); ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 20; ++round) {
        auto v = parallel_map<uint64_t>(3000, [](size_t i) { return uint64_t(i); });
        sums[c] += std::accumulate(v.begin(), v.end(), uint64_t(0));
      }
    });
  }
  for (auto& t : callers) t.join();
  for (uint64_t s : sums) EXPECT_EQ(s, 20ull * 3000 * 2999 / 2);
}

// Each call's chunks run with its own output setting, on whichever thread runs them: quiet callers
// and loud ones share the pool at once without either seeing the other's setting.
TEST(ParallelTest, ChunksRunWithTheirCallsOutputSetting) {
  std::vector<std::thread> callers;
  std::atomic<int> mismatches{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, quiet = c % 2 == 0] {
      PoolScope scope(shared_pool());
      QuietOutput setting(quiet);
      for (int round = 0; round < 50; ++round) {
        parallel_for(
            64,
            [&](size_t) {
              if (output_is_quiet() != quiet) mismatches.fetch_add(1);
            },
            1);
      }
      if (output_is_quiet() != quiet) mismatches.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_FALSE(output_is_quiet());
}

// A child forked after the parent used the shared pool must run parallel work to completion.
TEST(ParallelTest, ForkedChildRebuildsTheSharedPool) {
  std::atomic<int> warm{0};
  PoolScope scope(shared_pool());
  parallel_for(1000, [&](size_t) { warm.fetch_add(1); });
  ASSERT_EQ(warm.load(), 1000);

  testing::expect_forked_child_succeeds([] {
    std::atomic<int> count{0};
    parallel_for(100000, [&](size_t) { count.fetch_add(1); });
    return count.load() == 100000 && shared_pool().num_threads() >= 1 ? 0 : 1;
  });
}

// A child forked while another thread of the parent is inside the shared pool (its workers busy,
// its locks possibly held) runs parallel work to completion.
TEST(ParallelTest, ChildForkedWhileThePoolIsBusyRunsParallelWork) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer a pool thread can hold the sanitizer's allocator lock at "
                  "the fork, and the child then hangs in the sanitizer's own malloc (about 1 fork "
                  "in 100); the release build runs this test";
#else
  testing::expect_children_forked_while_busy_succeed(
      20,
      [] {
        PoolScope scope(shared_pool());
        std::vector<uint64_t> v =
            parallel_map<uint64_t>(20000, [](size_t i) { return uint64_t(i); });
        if (v.back() != 19999u) std::abort();
      },
      [] {
        std::atomic<int> count{0};
        parallel_for(100000, [&](size_t) { count.fetch_add(1); });
        return count.load() == 100000 ? 0 : 1;
      });
#endif
}

// A fork while another thread makes the shared pool for the first time: the child still runs
// parallel work. Each attempt needs a process whose pool the parent side never made, so it runs
// in a fresh child (A) of this process: a thread of A starts its first parallel call while A
// forks B, at a delay that sweeps a few microseconds around that call; B then runs parallel work.
// When the fork handler was only registered by the first call, about 1 attempt in 10 copied the
// pool's lock held with no handler to reset it, and B waited forever. (Run alone, as ctest runs
// it; after another test made the pool in this process, the old fault would not show.)
TEST(ParallelTest, ChildForkedWhileThePoolIsFirstMadeRunsParallelWork) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the first parallel call allocates while the child is forked, and the child can "
                  "inherit the sanitizer's allocator lock held; the release build runs this test";
#else
  enum Outcome { kRan = 0, kWrongCount = 1, kHung = 2, kNoFork = 3 };
  for (int attempt = 0; attempt < 100; ++attempt) {
    const pid_t a = fork();
    ASSERT_GE(a, 0);
    if (a == 0) {
      std::atomic<int> arrived{0};
      std::thread first_call([&] {
        arrived.fetch_add(1);
        while (arrived.load() < 2) {
        }
        parallel_for(100, [](size_t) {});
      });
      arrived.fetch_add(1);
      while (arrived.load() < 2) {
      }
      std::atomic<int> delay{0};
      for (int i = 0; i < (attempt % 20) * 100; ++i) delay.fetch_add(1, std::memory_order_relaxed);
      const pid_t b = fork();
      if (b < 0) _exit(kNoFork);
      if (b == 0) {
        std::atomic<int> count{0};
        parallel_for(1000, [&](size_t) { count.fetch_add(1); });
        _exit(count.load() == 1000 ? kRan : kWrongCount);
      }
      int status = 0;
      const bool exited = testing::wait_for_child(b, 30, status);
      first_call.join();
      _exit(!exited ? kHung : WIFEXITED(status) ? WEXITSTATUS(status) : kWrongCount);
    }
    int status = 0;
    ASSERT_TRUE(testing::wait_for_child(a, 60, status)) << "attempt " << attempt;
    ASSERT_TRUE(WIFEXITED(status)) << "attempt " << attempt;
    ASSERT_NE(WEXITSTATUS(status), kHung) << "forked child hung in attempt " << attempt;
    ASSERT_EQ(WEXITSTATUS(status), kRan) << "attempt " << attempt;
  }
#endif
}

// A pool whose threads cannot all be created (here: no address space for their stacks) throws
// and joins the workers it did start, instead of terminating the process.
TEST(ParallelTest, FailedThreadCreationThrowsInsteadOfTerminating) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit breaks the sanitizer's own mappings";
#else
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint64_t vm_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
    const rlim_t limit = (vm_kib + (256 << 10)) << 10;  // room for a few dozen 8 MiB stacks
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
    try {
      ThreadPool pool(4096);
      _exit(3);  // every thread started: the limit did not bite
    } catch (const std::system_error&) {
      _exit(0);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
}  // namespace orvanel
