// A small fork-join worker pool on std::thread.
//
// - The shared pool has one participant per hardware thread: the calling thread takes part, so
//   it starts hardware_concurrency() - 1 workers, on first use.
// - A temporary pool of n threads can be made for one call and installed with PoolScope; every
//   parallel call made on that thread, and by its workers, then runs on it.
// - parallel_for splits [0, n) into chunks that idle threads claim dynamically. Work goes to
//   per-item slots, so results never depend on the number of threads.
// - Nested parallel calls never deadlock: a thread waiting for its chunks to finish runs pending
//   chunks of any job meanwhile.
// - The first exception thrown by a task is re-raised on the caller after every chunk finished.
// - Inside an interruptible call (support/interrupt.hpp) every chunk first checks for a stop, so
//   a stop skips the chunks not yet started and is re-raised as Interrupted.
// - Every chunk runs with the output setting of the call it belongs to (quiet or not, see
//   support/output.hpp), whichever thread runs it.
// - Any number of threads may make parallel calls on one pool at once; each call's chunks are
//   its own, and a thread waiting for its call's last chunks may run another call's meanwhile.
// - After fork() the child forgets the shared pool (its threads do not exist there) and builds a
//   new one on first use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace orvanel {

class ThreadPool {
 public:
  // A pool with `n_threads` participants: the caller plus n_threads - 1 workers.
  explicit ThreadPool(size_t n_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t num_threads() const noexcept { return n_threads_; }

  // Calls body(chunk_begin, chunk_end) over disjoint chunks covering [0, n). `grain` is the
  // smallest chunk; 0 picks one that gives each thread several chunks.
  void run_chunks(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body);

  struct State;

 private:
  void stop_workers();

  size_t n_threads_;
  std::shared_ptr<State> state_;
};

// The pool parallel calls on this thread use: the one installed by PoolScope, the pool whose
// worker this thread is, or the shared pool.
ThreadPool& current_pool();
ThreadPool& shared_pool();

// Installs `pool` as current_pool() for this thread until the scope ends.
class PoolScope {
 public:
  explicit PoolScope(ThreadPool& pool);
  ~PoolScope();
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;

 private:
  ThreadPool* previous_;
};

// body(i) for every i in [0, n), in parallel on current_pool().
template <class Body>
void parallel_for(size_t n, Body&& body, size_t grain = 0) {
  if (n == 0) return;
  current_pool().run_chunks(n, grain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) body(i);
  });
}

// body(begin, end) over disjoint ranges covering [0, n).
template <class Body>
void parallel_for_ranges(size_t n, Body&& body, size_t grain = 0) {
  if (n == 0) return;
  current_pool().run_chunks(n, grain, [&](size_t begin, size_t end) { body(begin, end); });
}

// The first i in [0, n) for which bad(i) holds, or n when none does: the answer of a scan in
// order, found by all threads in chunks of `chunk` items.
template <class Bad>
size_t parallel_find_first(size_t n, size_t chunk, Bad&& bad) {
  const size_t n_chunks = (n + chunk - 1) / chunk;
  std::vector<size_t> found(n_chunks, n);
  parallel_for(
      n_chunks,
      [&](size_t c) {
        const size_t end = std::min(n, (c + 1) * chunk);
        for (size_t i = c * chunk; i < end; ++i) {
          if (bad(i)) {
            found[c] = i;
            return;
          }
        }
      },
      1);
  for (const size_t i : found) {
    if (i != n) return i;
  }
  return n;
}

// out[i] = fn(i), in index order whatever the thread count.
template <class T, class Fn>
std::vector<T> parallel_map(size_t n, Fn&& fn, size_t grain = 0) {
  std::vector<T> out(n);
  parallel_for(n, [&](size_t i) { out[i] = fn(i); }, grain);
  return out;
}

}  // namespace orvanel
