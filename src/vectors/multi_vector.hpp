// MultiVector: n vectors of `dim` elements each, laid out one after the other (one document's
// tokens, one query's tokens). MultiVector borrows its elements; OwnedMultiVector owns them.
//
// Both guarantee dim > 0 and values().size() == size() * dim(); a violated shape is an
// InternalFault ("dim must be > 0", "values.len() (10) must be a multiple of dim (4)").
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "support/errors.hpp"

namespace orvanel {

// Throws InternalFault unless dim > 0 and len is a multiple of dim.
void check_multi_vector_shape(size_t len, uint64_t dim);
// Throws InternalFault "chunk size must be non-zero" when chunk == 0.
void check_chunk_size(uint64_t chunk);

// Consecutive non-overlapping chunks of `chunk` elements of a span; a tail shorter than `chunk`
// is left out. Iterating yields std::span<const T>.
template <class T>
class ChunkRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::span<const T>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::span<const T>;

    iterator() = default;
    iterator(const T* p, size_t chunk) : p_(p), chunk_(chunk) {}
    std::span<const T> operator*() const { return {p_, chunk_}; }
    iterator& operator++() {
      p_ += chunk_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.p_ == b.p_; }

   private:
    const T* p_ = nullptr;
    size_t chunk_ = 0;
  };

  ChunkRange(std::span<const T> values, uint64_t chunk) : values_(values), chunk_(chunk) {
    check_chunk_size(chunk);
  }
  size_t size() const { return values_.size() / chunk_; }
  iterator begin() const { return {values_.data(), chunk_}; }
  iterator end() const { return {values_.data() + size() * chunk_, chunk_}; }

 private:
  std::span<const T> values_;
  size_t chunk_;
};

// A view of values.size() / dim vectors; owns nothing.
template <class T>
class MultiVector {
 public:
  MultiVector(std::span<const T> values, uint64_t dim) : values_(values), dim_(dim) {
    check_multi_vector_shape(values.size(), dim);
  }

  // Number of vectors.
  size_t size() const { return values_.size() / dim_; }
  bool empty() const { return values_.empty(); }
  uint64_t dim() const { return dim_; }
  std::span<const T> values() const { return values_; }

  // Vector i, dim() elements; i >= size() is an InternalFault "Index out of bounds.".
  std::span<const T> vector(size_t i) const {
    check_invariant(i < size(), "Index out of bounds.");
    return values_.subspan(i * dim_, dim_);
  }
  std::span<const T> operator[](size_t i) const { return vector(i); }

  ChunkRange<T> vectors() const { return {values_, dim_}; }
  typename ChunkRange<T>::iterator begin() const { return vectors().begin(); }
  typename ChunkRange<T>::iterator end() const { return vectors().end(); }

 private:
  std::span<const T> values_;
  uint64_t dim_;
};

// The owning form, for results that outlive their inputs (decoded documents).
template <class T>
class OwnedMultiVector {
 public:
  OwnedMultiVector(std::vector<T> values, uint64_t dim) : values_(std::move(values)), dim_(dim) {
    check_multi_vector_shape(values_.size(), dim);
  }

  size_t size() const { return values_.size() / dim_; }
  bool empty() const { return values_.empty(); }
  uint64_t dim() const { return dim_; }
  std::span<const T> values() const { return values_; }
  // Hands the buffer over; the object is left holding no vectors.
  std::vector<T> take_values() && { return std::move(values_); }

  MultiVector<T> view() const { return MultiVector<T>(values_, dim_); }
  operator MultiVector<T>() const { return view(); }

  std::span<const T> vector(size_t i) const { return view().vector(i); }
  std::span<const T> operator[](size_t i) const { return vector(i); }
  typename ChunkRange<T>::iterator begin() const { return view().begin(); }
  typename ChunkRange<T>::iterator end() const { return view().end(); }

 private:
  std::vector<T> values_;
  uint64_t dim_;
};

}  // namespace orvanel
