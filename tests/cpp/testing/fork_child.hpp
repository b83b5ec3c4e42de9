// Forked children in tests: waiting for one without hanging the suite, and forking many while
// another thread of the parent keeps working (its locks often held at the fork).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace orvanel::testing {

// Waits up to `seconds` for `child`; kills it when it is still running then. Returns whether it
// exited in time, with its wait status in `status`. A child that has not exited by then waits
// for ever: nothing else can hold it up that long.
[[maybe_unused]] inline bool wait_for_child(pid_t child, int seconds, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  pid_t done = 0;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (done != 0) return true;
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return false;
}

// Forks a child that exits with `in_child()` (0 for success) and expects it to exit with 0.
template <class Child>
void expect_forked_child_succeeds(Child in_child, int round = 0) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(in_child());
  int status = 0;
  ASSERT_TRUE(wait_for_child(child, 30, status)) << "forked child hung in round " << round;
  ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
}

// Runs `busy()` over and over on another thread while `rounds` children are forked, each of which
// must succeed as in expect_forked_child_succeeds.
template <class Busy, class Child>
void expect_children_forked_while_busy_succeed(int rounds, Busy busy, Child in_child) {
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop.load(std::memory_order_relaxed)) busy();
  });
  struct StopAndJoin {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopAndJoin() {
      stop.store(true);
      thread.join();
    }
  } stop_worker{stop, worker};
  for (int round = 0; round < rounds; ++round) {
    expect_forked_child_succeeds(in_child, round);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace orvanel::testing
