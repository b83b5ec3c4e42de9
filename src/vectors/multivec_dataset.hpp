// MultiVectorDatasetGeneric: a sequence of groups (documents), each a MultiVector of
// encoder.output_dim() elements per vector, stored back to back in one buffer.
//
// Layout: group g is data[offsets[g] .. offsets[g + 1]) (positions in elements of T); offsets
// holds n_groups + 1 entries, the last being the end sentinel data.size(). The encoder type E
// only has to provide output_dim(): DenseScalarEncoder for raw f16 tokens (offsets in f16
// elements), the two-level quantizer for the u8 document store (offsets in bytes).
//
// The constructor checks that offsets is not empty, starts at 0 and ends at data.size(). It does
// not require the entries in between to be non-decreasing: get(g) checks the range of the group
// it returns, so a bad entry fails as an InternalFault when its group is read and never causes a
// read outside data. Immutable after construction; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "support/buffer.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"
#include "vectors/dense_scalar.hpp"
#include "vectors/multi_vector.hpp"

namespace orvanel {

template <class T, class E = DenseScalarEncoder>
class MultiVectorDatasetGeneric {
 public:
  MultiVectorDatasetGeneric(Buffer<T> data, std::vector<uint64_t> offsets, E encoder)
      : data_(std::move(data)), offsets_(std::move(offsets)), encoder_(std::move(encoder)) {
    check_invariant(!offsets_.empty(), "offsets must contain at least the sentinel 0");
    check_invariant(offsets_.front() == 0, "offsets[0] must be 0");
    check_invariant(offsets_.back() == data_.size(), "offsets.last() must equal data.len()");
  }
  // The same over a copy of `data`, for callers that hold their values in another container.
  template <class Allocator>
  MultiVectorDatasetGeneric(const std::vector<T, Allocator>& data, std::vector<uint64_t> offsets,
                            E encoder)
      : MultiVectorDatasetGeneric(Buffer<T>(data.begin(), data.end()), std::move(offsets),
                                  std::move(encoder)) {}

  size_t n_groups() const { return offsets_.size() - 1; }

  // Group g with dim = encoder().output_dim(). g >= n_groups() is an InternalFault "Index out of
  // bounds."; so is a group whose offsets run backwards or past the data, and a group whose
  // length is not a multiple of the dimension.
  MultiVector<T> get(size_t g) const {
    check_invariant(g < n_groups(), "Index out of bounds.");
    const uint64_t begin = offsets_[g];
    const uint64_t end = offsets_[g + 1];
    if (begin > end || end > data_.size()) {
      throw InternalFault(format("offsets[{}..={}] = {}..{} is not a range of data (len {})", g,
                                 g + 1, begin, end, data_.size()));
    }
    return MultiVector<T>(std::span<const T>(data_.data() + begin, end - begin),
                          encoder_.output_dim());
  }

  const Buffer<T>& data() const { return data_; }
  const std::vector<uint64_t>& offsets() const { return offsets_; }
  const E& encoder() const { return encoder_; }

  // Hands the buffers over (a build rewrites the values of its own copy in place); the dataset
  // is left without data and must not be used again.
  std::pair<Buffer<T>, std::vector<uint64_t>> take() && {
    return {std::move(data_), std::move(offsets_)};
  }

 private:
  Buffer<T> data_;
  std::vector<uint64_t> offsets_;
  E encoder_;
};

}  // namespace orvanel
