// Working memory lent to one call at a time by the object it serves (a graph, an index, a
// quantizer), so that a steady stream of calls allocates nothing and the memory goes with its
// owner. Scratch kept per thread instead would outlive the owner in every pool thread and grow to
// the largest owner any call on that thread has seen.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace orvanel {

// Lends each caller a T of its own and keeps the returned ones for later calls: it holds at most
// as many as have been lent at once, and frees them with itself. The most recently returned one
// is lent first. Thread-safe.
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

  // A kept T, or a new one (value-initialised) when none is free.
  std::unique_ptr<T> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<T> item = std::move(free_.back());
        free_.pop_back();
        return item;
      }
    }
    return std::make_unique<T>();
  }

  // Keeps `item` for a later take (a null one is ignored).
  void give_back(std::unique_ptr<T> item) noexcept {
    if (item == nullptr) return;
    std::lock_guard lock(mutex_);
    try {
      free_.push_back(std::move(item));
    } catch (...) {
      // Out of memory: the item is freed, and a later take makes a new one.
    }
  }

  // How many it keeps now (for tests).
  size_t n_kept() const {
    std::lock_guard lock(mutex_);
    return free_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace orvanel
