// PackedArray<T>: a read-only array of plain values that may lie at any address, and
// UnalignedSpan<T>, the view through which it is read.
//
// The index file has no padding, so an array mapped from it may start off the alignment of its
// element type; a `const T*` to such an address may not even be formed. Elements are therefore
// read from the bytes with std::memcpy, which compilers turn into one plain load where the
// processor allows unaligned loads (x86 does, at the speed of an aligned load within a cache
// line). The bytes are the elements as they lie in memory (little-endian in the file).
//
// A PackedArray owns its values (a Buffer<T>, built in memory) or borrows bytes that an owner
// keeps alive (a file mapping). Copies share a borrowed array's bytes and owner. Nothing writes
// through it: a borrowed array is never copied on access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "support/buffer.hpp"

namespace orvanel {

template <class T>
class UnalignedSpan {
  static_assert(std::is_trivially_copyable_v<T>, "elements are read as their bytes");

 public:
  // Random access over the elements, yielding them by value.
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = T;

    iterator() = default;
    explicit iterator(const uint8_t* at) : at_(at) {}
    T operator*() const { return load(at_); }
    T operator[](difference_type i) const { return load(at_ + i * difference_type(sizeof(T))); }
    iterator& operator++() {
      at_ += sizeof(T);
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      at_ += sizeof(T);
      return old;
    }
    iterator& operator--() {
      at_ -= sizeof(T);
      return *this;
    }
    iterator operator--(int) {
      iterator old = *this;
      at_ -= sizeof(T);
      return old;
    }
    iterator& operator+=(difference_type n) {
      at_ += n * difference_type(sizeof(T));
      return *this;
    }
    iterator& operator-=(difference_type n) {
      at_ -= n * difference_type(sizeof(T));
      return *this;
    }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(iterator a, iterator b) {
      return (a.at_ - b.at_) / difference_type(sizeof(T));
    }
    friend bool operator==(iterator a, iterator b) { return a.at_ == b.at_; }
    friend auto operator<=>(iterator a, iterator b) { return a.at_ <=> b.at_; }

   private:
    const uint8_t* at_ = nullptr;
  };

  UnalignedSpan() = default;
  // `size` elements whose bytes start at `bytes`, at any address.
  UnalignedSpan(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  UnalignedSpan(std::span<const T> values)
      : bytes_(reinterpret_cast<const uint8_t*>(values.data())), size_(values.size()) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // No bounds check, as std::span.
  T operator[](size_t i) const { return load(bytes_ + i * sizeof(T)); }
  // Elements [offset, offset + count); no bounds check.
  UnalignedSpan subspan(size_t offset, size_t count) const {
    return {bytes_ + offset * sizeof(T), count};
  }
  iterator begin() const { return iterator(bytes_); }
  iterator end() const { return iterator(bytes_ + size_ * sizeof(T)); }

  // The elements' bytes: size() * sizeof(T) of them.
  const uint8_t* bytes() const { return bytes_; }
  size_t size_bytes() const { return size_ * sizeof(T); }

 private:
  static T load(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
  }

  const uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
};

template <class T>
class PackedArray {
 public:
  PackedArray() = default;
  // Owns `values`.
  PackedArray(Buffer<T> values) : owned_(std::move(values)) {}
  PackedArray(std::initializer_list<T> values) : owned_(values) {}

  // Borrows the elements of `bytes` (a whole number of them, at any address), which must stay
  // unchanged while their owner lives.
  static PackedArray borrowed(Buffer<uint8_t> bytes) {
    PackedArray array;
    array.borrowed_ = std::move(bytes);
    return array;
  }

  // True while the elements are borrowed rather than owned.
  bool is_borrowed() const { return borrowed_.is_borrowed(); }

  UnalignedSpan<T> view() const {
    if (is_borrowed()) return {borrowed_.data(), borrowed_.size() / sizeof(T)};
    return std::span<const T>(owned_);
  }
  operator UnalignedSpan<T>() const { return view(); }

  size_t size() const { return is_borrowed() ? borrowed_.size() / sizeof(T) : owned_.size(); }
  bool empty() const { return size() == 0; }
  T operator[](size_t i) const { return view()[i]; }
  typename UnalignedSpan<T>::iterator begin() const { return view().begin(); }
  typename UnalignedSpan<T>::iterator end() const { return view().end(); }

  friend bool operator==(const PackedArray& a, const PackedArray& b) {
    const UnalignedSpan<T> x = a.view(), y = b.view();
    return x.size() == y.size() &&
           (x.size() == 0 || std::memcmp(x.bytes(), y.bytes(), x.size_bytes()) == 0);
  }

 private:
  Buffer<T> owned_;
  Buffer<uint8_t> borrowed_;  // read only through const access: it never copies itself
};

}  // namespace orvanel
