// Working memory lent to one call at a time by the object it serves (a graph, an index, a
// quantizer), so that a steady stream of calls allocates nothing and the memory goes with its
// owner. Scratch kept per thread instead would outlive the owner in every pool thread and grow to
// the largest owner any call on that thread has seen.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "support/after_fork.hpp"

namespace orvanel {

// Lends each caller a T of its own and keeps the returned ones for later calls: it holds at most
// as many as have been lent at once, and frees them with itself. The most recently returned one
// is lent first. Thread-safe, also across fork(): in a child, whose parent may have had another
// thread inside the pool at the fork, the pool starts afresh (support/after_fork.hpp).
template <class T>
class ScratchPool {
 public:
  // A T lent for the lifetime of the lease.
  class Lease {
   public:
    explicit Lease(ScratchPool& pool) : pool_(pool), item_(pool.take()) {}
    ~Lease() { pool_.give_back(std::move(item_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    T& operator*() const { return *item_; }
    T* operator->() const { return item_.get(); }

   private:
    ScratchPool& pool_;
    std::unique_ptr<T> item_;
  };

  ScratchPool() : state_(new State(fork_generation())) {}
  ~ScratchPool() { delete state_.load(std::memory_order_relaxed); }
  ScratchPool(const ScratchPool&) = delete;
  ScratchPool& operator=(const ScratchPool&) = delete;

  // A kept T, or a new one (value-initialised) when none is free.
  std::unique_ptr<T> take() {
    {
      State& state = current_state();
      std::lock_guard lock(state.mutex);
      if (!state.free.empty()) {
        std::unique_ptr<T> item = std::move(state.free.back());
        state.free.pop_back();
        return item;
      }
    }
    return std::make_unique<T>();
  }

  // Keeps `item` for a later take (a null one is ignored).
  void give_back(std::unique_ptr<T> item) noexcept {
    if (item == nullptr) return;
    State& state = current_state();
    std::lock_guard lock(state.mutex);
    try {
      state.free.push_back(std::move(item));
    } catch (...) {
      // Out of memory: the item is freed, and a later take makes a new one.
    }
  }

  // How many it keeps now (for tests).
  size_t n_kept() const {
    State& state = current_state();
    std::lock_guard lock(state.mutex);
    return state.free.size();
  }

 private:
  struct State {
    explicit State(uint64_t generation) : generation(generation) {}
    const uint64_t generation;  // fork_generation() when made
    std::mutex mutex;
    std::vector<std::unique_ptr<T>> free;
  };

  // The state of this process. A state made before a fork may be locked by a thread the child
  // does not have, and its list may be half-changed: it is abandoned, with the items it keeps.
  State& current_state() const noexcept {
    const uint64_t generation = fork_generation();
    State* state = state_.load(std::memory_order_acquire);
    while (state->generation != generation) {
      State* fresh = new (std::nothrow) State(generation);
      if (fresh == nullptr) std::terminate();  // a few bytes, in a child just forked
      if (state_.compare_exchange_strong(state, fresh, std::memory_order_acq_rel)) return *fresh;
      delete fresh;  // another thread of the child replaced it first: `state` is now its state
    }
    return *state;
  }

  mutable std::atomic<State*> state_;
};

}  // namespace orvanel
