// Buffer<T>: the storage of the large arrays of plain values: the datasets' values (token
// vectors, centroids, document codes), the graph's neighbour lists and the inverted lists.
//
// A std::vector whose growth default-initialises: buffer.resize(n) or Buffer<T>(n) leaves new
// elements of a trivial T unset instead of zeroing them. Every producer writes the whole array
// (a file read, an encoding, a copy) right after sizing it, so the zeroing pass of std::vector
// is pure cost: loading an index of a few hundred megabytes spent a third of its time in it.
// Callers that need zeros ask for them: Buffer<T>(n, T{}) or resize(n, T{}).
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvanel {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using Buffer = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace orvanel
