#include "support/scratch_pool.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace orvanel {
namespace {

// Counts the items alive, so that a test sees what the pool makes and frees.
struct Counted {
  static inline int alive = 0;
  int uses = 0;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};

// The pool keeps as many items as were lent at once, lends the kept ones again instead of making
// new ones (the most recently returned first), and frees them with itself.
TEST(ScratchPoolTest, KeepsWhatWasLentAtOnceAndFreesItWithItself) {
  {
    ScratchPool<Counted> pool;
    Counted* first = nullptr;
    {
      ScratchPool<Counted>::Lease a(pool), b(pool), c(pool);
      first = &*a;
      EXPECT_EQ(Counted::alive, 3);
      EXPECT_EQ(pool.n_kept(), 0u);
    }
    EXPECT_EQ(pool.n_kept(), 3u);
    // One call after another, from threads of their own: no new item, the last returned first.
    for (int i = 0; i < 5; ++i) {
      std::thread([&] {
        ScratchPool<Counted>::Lease lease(pool);
        ++lease->uses;
      }).join();
    }
    EXPECT_EQ(Counted::alive, 3);
    EXPECT_EQ(pool.n_kept(), 3u);
    std::unique_ptr<Counted> taken = pool.take();
    EXPECT_EQ(taken.get(), first);  // a was returned last (leases end in reverse order)
    EXPECT_EQ(taken->uses, 5);
    pool.give_back(std::move(taken));
    pool.give_back(nullptr);
    EXPECT_EQ(pool.n_kept(), 3u);
  }
  EXPECT_EQ(Counted::alive, 0);
}

// A child forked while another thread of the parent takes and returns items (the pool's lock often
// held at the fork) lends and keeps items: it does not wait for a lock no thread of its own holds.
// Before the pool started afresh after a fork, about one child in three hung here.
TEST(ScratchPoolTest, ChildForkedWhileAnotherThreadUsesThePoolLendsItems) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer the other thread can hold the sanitizer's allocator lock "
                  "at the fork, and the child then hangs in the sanitizer's own malloc; the "
                  "release build runs this test";
#else
  ScratchPool<Counted> pool;
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      ScratchPool<Counted>::Lease a(pool), b(pool);
    }
  });
  struct StopAndJoin {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopAndJoin() {
      stop.store(true);
      thread.join();
    }
  } stop_busy{stop, busy};
  for (int round = 0; round < 30; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      {
        ScratchPool<Counted>::Lease a(pool), b(pool), c(pool);
      }
      _exit(pool.n_kept() == 3 ? 0 : 1);
    }
    // A child that has not finished after 30 s waits for ever: nothing else can hold it up.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (done == 0) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    ASSERT_NE(done, 0) << "forked child hung in round " << round;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
#endif
}

}  // namespace
}  // namespace orvanel
