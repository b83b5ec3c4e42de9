// DenseDatasetGeneric: n_vecs vectors of one dimension in one contiguous row-major buffer, with
// the encoder that defines the dimension and how a query scores against a row.
//
// Uses: the HNSW node vectors (f16), the coarse centroids (f32) and the PQ codebooks (f32), all
// with DenseScalarEncoder. Immutable after construction; safe to share between threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "support/buffer.hpp"
#include "support/errors.hpp"
#include "support/parallel.hpp"
#include "support/text.hpp"
#include "vectors/dense_scalar.hpp"

namespace orvanel {

template <class T, class E = DenseScalarEncoder>
class DenseDatasetGeneric {
 public:
  // data: n_vecs x encoder.output_dim() elements, row-major. Any other length (including one
  // where the product overflows) is an InternalFault.
  DenseDatasetGeneric(Buffer<T> data, uint64_t n_vecs, E encoder)
      : n_vecs_(n_vecs), data_(std::move(data)), encoder_(std::move(encoder)) {
    const uint64_t dim = encoder_.output_dim();
    uint64_t expected = 0;
    if (__builtin_mul_overflow(n_vecs, dim, &expected) || expected != data_.size()) {
      throw InternalFault(
          format("Data length must equal n_vecs * encoder.output_dim(): {} != {} * {}",
                 data_.size(), n_vecs, dim));
    }
  }
  // The same over a copy of `data`, for callers that hold their values in another container.
  template <class Allocator>
  DenseDatasetGeneric(const std::vector<T, Allocator>& data, uint64_t n_vecs, E encoder)
      : DenseDatasetGeneric(Buffer<T>(data.begin(), data.end()), n_vecs, std::move(encoder)) {}

  uint64_t n_vecs() const { return n_vecs_; }
  uint64_t dim() const { return encoder_.output_dim(); }
  const Buffer<T>& data() const { return data_; }
  const E& encoder() const { return encoder_; }

  // Row i, dim() elements; i >= n_vecs() is an InternalFault "Index out of bounds.".
  std::span<const T> get(size_t i) const {
    check_invariant(i < n_vecs_, "Index out of bounds.");
    return row(i);
  }

  // A read-prefetch hint of low temporal locality for the first (up to 4) cache lines of row i,
  // issued before the row is scored so that its load overlaps other work.
  void prefetch(size_t i) const {
    check_invariant(i < n_vecs_, "Index out of bounds.");
    const size_t row_bytes = dim() * sizeof(T);
    const size_t lines = std::min<size_t>((row_bytes + 63) / 64, 4);
    const char* p = reinterpret_cast<const char*>(data_.data() + i * dim());
    for (size_t line = 0; line < lines; ++line) __builtin_prefetch(p + line * 64, 0, 1);
  }

  // The encoder's score of `query` against row i.
  float score(std::span<const float> query, size_t i) const {
    return encoder_.score(query, get(i));
  }

  // Rows in order (by index, so a zero dimension yields n_vecs empty rows).
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::span<const T>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::span<const T>;

    iterator() = default;
    iterator(const DenseDatasetGeneric* owner, size_t i) : owner_(owner), i_(i) {}
    std::span<const T> operator*() const { return owner_->row(i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

   private:
    const DenseDatasetGeneric* owner_ = nullptr;
    size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size_t(n_vecs_)}; }

  // fn(i, row) for every row, on the current worker pool; each call gets a distinct row.
  template <class Fn>
  void for_each_parallel(Fn&& fn) const {
    parallel_for(size_t(n_vecs_), [&](size_t i) { fn(i, row(i)); });
  }

 private:
  std::span<const T> row(size_t i) const {
    const size_t dim = encoder_.output_dim();
    return {data_.data() + i * dim, dim};
  }

  uint64_t n_vecs_;
  Buffer<T> data_;
  E encoder_;
};

}  // namespace orvanel
