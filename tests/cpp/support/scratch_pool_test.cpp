#include "support/scratch_pool.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "testing/fork_child.hpp"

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
  testing::expect_children_forked_while_busy_succeed(
      30, [&] { ScratchPool<Counted>::Lease a(pool), b(pool); },
      [&] {
        {
          ScratchPool<Counted>::Lease a(pool), b(pool), c(pool);
        }
        return pool.n_kept() == 3 ? 0 : 1;
      });
#endif
}

}  // namespace
}  // namespace orvanel
