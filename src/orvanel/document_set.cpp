/*
 * Makes DocumentSet bitsets (bit d & 63 of word d >> 6 stands for document d) from id lists or
 * byte masks, and counts their members. Both from_ids overloads share one template, which
 * validates the whole list and only then allocates and fills the set; from_mask checks the length
 * before allocating.
 */
#include "orvanel/document_set.hpp"

#include <bit>
#include <type_traits>

#include "support/errors.hpp"
#include "support/text.hpp"

namespace orvanel {

namespace {

template <class Id>
DocumentSet set_of_ids(std::span<const Id> ids, uint64_t n_docs, std::string_view name) {
  // Every id is checked before the set is sized, so a bad list costs no allocation.
  for (const Id id : ids) {
    bool negative = false;
    // A negative signed id is caught here by its sign, so it is refused whatever the unsigned cast
    // below makes of it.
    if constexpr (std::is_signed_v<Id>) negative = id < 0;
    if (negative || uint64_t(id) >= n_docs) {
      throw value_error(
          format("{}: doc_id {} is out of range (index has {} documents)", name, id, n_docs));
    }
  }
  // Duplicate ids just set the same bit again.
  DocumentSet set(n_docs);
  for (const Id id : ids) set.insert(uint64_t(id));
  return set;
}

}  // namespace

// Rounds up to whole 64-bit words: 65 documents take 2 words, 0 documents take none. Bits past
// n_docs - 1 are never set, so count() sees only real documents.
DocumentSet::DocumentSet(uint64_t n_docs) : n_docs_(n_docs), words_((n_docs + 63) / 64, 0) {}

DocumentSet DocumentSet::from_ids(std::span<const int64_t> ids, uint64_t n_docs,
                                  std::string_view name) {
  return set_of_ids(ids, n_docs, name);
}

DocumentSet DocumentSet::from_ids(std::span<const uint64_t> ids, uint64_t n_docs,
                                  std::string_view name) {
  return set_of_ids(ids, n_docs, name);
}

DocumentSet DocumentSet::from_mask(std::span<const uint8_t> mask, uint64_t n_docs,
                                   std::string_view name) {
  if (mask.size() != n_docs) {
    throw value_error(format("{}: a mask has one entry per document; got {} for {} documents", name,
                             mask.size(), n_docs));
  }
  DocumentSet set(n_docs);
  for (uint64_t d = 0; d < n_docs; ++d) {
    if (mask[d] != 0) set.insert(d);
  }
  return set;
}

uint64_t DocumentSet::count() const {
  uint64_t n = 0;
  // Summing the set bits of every word gives the size without visiting documents one by one.
  for (const uint64_t word : words_) n += uint64_t(std::popcount(word));
  return n;
}

}  // namespace orvanel
