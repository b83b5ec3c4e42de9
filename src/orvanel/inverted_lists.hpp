// InvertedLists: for every coarse centroid, the ids of the documents with a token on it. Each
// list holds a document once, in ascending id order; the lists are stored back to back in
// centroid order with n_centroids + 1 boundaries, as in the index file.
//
// A build appends its documents to empty lists and with_documents appends the new ones to the
// index's lists, so lists are assembled in one place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvanel/document_set.hpp"
#include "support/buffer.hpp"

namespace orvanel {

class InvertedLists {
 public:
  // n_centroids empty lists.
  explicit InvertedLists(uint64_t n_centroids = 0);
  // Lists as stored: entries[offsets[c] .. offsets[c + 1]) is list c. The reader of the index
  // file checks them before they get here.
  InvertedLists(Buffer<uint32_t> entries, std::vector<uint64_t> offsets);

  uint64_t n_lists() const { return offsets_.size() - 1; }
  // c < n_lists().
  std::span<const uint32_t> list(uint64_t c) const {
    return {entries_.data() + offsets_[c], entries_.data() + offsets_[c + 1]};
  }
  const Buffer<uint32_t>& entries() const { return entries_; }
  const std::vector<uint64_t>& offsets() const { return offsets_; }

  // These lists followed, in list c, by each new document with a token on centroid c. The new
  // documents get the ids first_id, first_id + 1, ... in order; document d has the tokens
  // token_start[d] .. token_start[d + 1] - 1, token t on centroid assignments[t] < n_lists().
  // first_id must be above every id the lists hold, so that each list stays ascending.
  InvertedLists appended(uint32_t first_id, std::span<const uint64_t> token_start,
                         std::span<const uint64_t> assignments) const;

  // These lists without the documents of `removed`, the others in their order.
  InvertedLists without(const DocumentSet& removed) const;

 private:
  Buffer<uint32_t> entries_;
  std::vector<uint64_t> offsets_;
};

}  // namespace orvanel
