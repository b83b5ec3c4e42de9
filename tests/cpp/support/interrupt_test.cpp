#include "support/interrupt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/parallel.hpp"

namespace orvanel {
namespace {

// A poll that answers `stop` and records where it ran.
struct Poll {
  bool stop = false;
  std::atomic<int> calls{0};
  std::atomic<int> foreign_calls{0};
  std::thread::id owner = std::this_thread::get_id();

  static bool run(void* self) {
    auto& poll = *static_cast<Poll*>(self);
    poll.calls.fetch_add(1);
    if (std::this_thread::get_id() != poll.owner) poll.foreign_calls.fetch_add(1);
    return poll.stop;
  }
};

// n items of about 1 ms each; counts in `ran` those that ran.
void run_items(size_t n, std::atomic<size_t>& ran) {
  parallel_for(
      n,
      [&](size_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ran.fetch_add(1);
      },
      1);
}

size_t run_items(size_t n) {
  std::atomic<size_t> ran{0};
  run_items(n, ran);
  return ran.load();
}

TEST(InterruptTest, WithoutAStopEveryItemRunsAndOnlyTheOwnerPolls) {
  for (size_t threads : {1, 3}) {
    ThreadPool pool(threads);
    PoolScope pool_scope(pool);
    EXPECT_EQ(run_items(300), 300u);  // no scope: nothing is checked
    Poll poll;
    InterruptScope scope(&Poll::run, &poll);
    EXPECT_EQ(run_items(300), 300u) << threads;
    EXPECT_GE(poll.calls.load(), 1) << threads;
    EXPECT_EQ(poll.foreign_calls.load(), 0) << threads;
    EXPECT_NO_THROW(check_interrupt());
  }
}

TEST(InterruptTest, AStopSkipsTheRestAndThePoolKeepsWorking) {
  for (size_t threads : {1, 3}) {
    ThreadPool pool(threads);
    PoolScope pool_scope(pool);
    {
      Poll poll{.stop = true};
      InterruptScope scope(&Poll::run, &poll);
      const auto start = std::chrono::steady_clock::now();
      std::atomic<size_t> ran{0};
      // The first poll comes after 50 ms; then the chunks in flight finish and no other starts.
      EXPECT_THROW(run_items(5000, ran), Interrupted) << threads;
      // About 50 items per thread run before the poll; a stop that never came would run all
      // 5000. Both bounds are generous, so that a loaded machine, whose threads may wait long
      // for a core, cannot fail them: the time bound only catches a stop that hangs.
      EXPECT_LT(ran.load(), 2500u) << threads;
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << threads;
      // Once stopped, every check on any thread of the call stops, without polling again.
      const int calls = poll.calls.load();
      EXPECT_THROW(check_interrupt(), Interrupted);
      EXPECT_EQ(poll.calls.load(), calls);
    }
    EXPECT_NO_THROW(check_interrupt());  // the scope is gone
    EXPECT_EQ(run_items(100), 100u) << threads;
  }
}

TEST(InterruptTest, NestedCallsOnWorkersStopToo) {
  ThreadPool pool(3);
  PoolScope pool_scope(pool);
  Poll poll{.stop = true};
  InterruptScope scope(&Poll::run, &poll);
  std::atomic<size_t> inner_items{0};
  EXPECT_THROW(parallel_for(
                   6,
                   [&](size_t) {
                     // Long inner loops on every thread, each checking between its steps.
                     for (int step = 0; step < 2000; ++step) {
                       check_interrupt();
                       std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       inner_items.fetch_add(1);
                     }
                   },
                   1),
               Interrupted);
  EXPECT_LT(inner_items.load(), 6u * 2000u);
}

}  // namespace
}  // namespace orvanel
