// DocumentSet: a set of the documents of one index, one bit per document. It names the documents
// a search may return (a subset) or the documents to remove from an index.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvanel {

class DocumentSet {
 public:
  // The empty set over documents 0 .. n_docs - 1.
  explicit DocumentSet(uint64_t n_docs);

  // The documents named by `ids` (any order, duplicates allowed). The first id outside
  // 0 .. n_docs - 1 is an Error (value) "{name}: doc_id {id} is out of range (index has {n_docs}
  // documents)", reported before anything else is done with the ids.
  static DocumentSet from_ids(std::span<const int64_t> ids, uint64_t n_docs, std::string_view name);
  static DocumentSet from_ids(std::span<const uint64_t> ids, uint64_t n_docs,
                              std::string_view name);
  // Document d is in when mask[d] is not 0. A mask of another length than n_docs is an Error
  // (value) "{name}: a mask has one entry per document; got {length} for {n_docs} documents".
  static DocumentSet from_mask(std::span<const uint8_t> mask, uint64_t n_docs,
                               std::string_view name);

  uint64_t n_docs() const { return n_docs_; }
  // d < n_docs().
  bool contains(uint64_t d) const { return (words_[d >> 6] >> (d & 63)) & 1; }
  void insert(uint64_t d) { words_[d >> 6] |= uint64_t(1) << (d & 63); }
  // The number of documents in the set.
  uint64_t count() const;

 private:
  uint64_t n_docs_;
  std::vector<uint64_t> words_;
};

}  // namespace orvanel
