/*
 * Builds new InvertedLists from existing ones instead of changing them: appended puts new
 * documents' ids after each list's old entries, and without drops the ids in a removed set. Both
 * count each list's new size first, turn the counts into offsets by prefix sum, allocate the
 * entries once and then fill each list's slice.
 */
#include "orvanel/inverted_lists.hpp"

#include <algorithm>
#include <utility>

#include "support/errors.hpp"
#include "support/parallel.hpp"

namespace orvanel {

// Every list starts empty: n_centroids + 1 offsets, all zero.
InvertedLists::InvertedLists(uint64_t n_centroids) : offsets_(n_centroids + 1, 0) {}

InvertedLists::InvertedLists(Buffer<uint32_t> entries, std::vector<uint64_t> offsets)
    : entries_(std::move(entries)), offsets_(std::move(offsets)) {
  // The last offset must equal the entry count, so that list c is entries [offsets[c],
  // offsets[c+1]).
  check_invariant(!offsets_.empty() && offsets_.back() == entries_.size(),
                  "inverted list offsets do not cover the entries");
}

// Two passes over the new documents: one counts what each list gains, the other writes it after
// the list's old entries. A document is added to a list only when it differs from the last one
// added there.
InvertedLists InvertedLists::appended(uint32_t first_id, std::span<const uint64_t> token_start,
                                      std::span<const uint64_t> assignments) const {
  const uint64_t n_centroids = n_lists();
  const size_t new_docs = token_start.size() - 1;
  constexpr uint32_t kNone = UINT32_MAX;
  // last[c] is the index of the new document most recently recorded in list c. Tokens are scanned
  // document by document, so a document lands in a list once; for example, tokens of document 0
  // assigned to 3, 3, 5 add one id each to lists 3 and 5.
  std::vector<uint32_t> last(n_centroids, kNone);
  std::vector<uint64_t> added(n_centroids, 0);
  for (size_t d = 0; d < new_docs; ++d) {
    for (uint64_t t = token_start[d]; t < token_start[d + 1]; ++t) {
      const uint64_t c = assignments[t];
      if (last[c] != uint32_t(d)) {
        last[c] = uint32_t(d);
        ++added[c];
      }
    }
  }
  std::vector<uint64_t> offsets(n_centroids + 1, 0);
  for (size_t c = 0; c < n_centroids; ++c) {
    // Old length plus gains: a list with 4 old entries that gains 2 spans 6 slots.
    offsets[c + 1] = offsets[c] + (offsets_[c + 1] - offsets_[c]) + added[c];
  }
  Buffer<uint32_t> entries(offsets[n_centroids]);
  std::vector<uint64_t> fill(n_centroids);
  parallel_for_ranges(n_centroids, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      const std::span<const uint32_t> old = list(c);
      std::copy(old.begin(), old.end(), entries.data() + offsets[c]);
      // fill[c] is the next free slot after the copied old entries.
      fill[c] = offsets[c] + old.size();
    }
  });
  // Resetting makes this pass deduplicate exactly as the counting pass did, so each list writes
  // exactly added[c] ids.
  std::fill(last.begin(), last.end(), kNone);
  for (size_t d = 0; d < new_docs; ++d) {
    const uint32_t id = first_id + uint32_t(d);
    for (uint64_t t = token_start[d]; t < token_start[d + 1]; ++t) {
      const uint64_t c = assignments[t];
      if (last[c] != uint32_t(d)) {
        last[c] = uint32_t(d);
        entries[fill[c]++] = id;
      }
    }
  }
  return InvertedLists(std::move(entries), std::move(offsets));
}

InvertedLists InvertedLists::without(const DocumentSet& removed) const {
  const uint64_t n_centroids = n_lists();
  std::vector<uint64_t> kept(n_centroids, 0);
  parallel_for_ranges(n_centroids, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      for (const uint32_t d : list(c)) kept[c] += !removed.contains(d);
    }
  });
  std::vector<uint64_t> offsets(n_centroids + 1, 0);
  for (size_t c = 0; c < n_centroids; ++c) offsets[c + 1] = offsets[c] + kept[c];
  Buffer<uint32_t> entries(offsets[n_centroids]);
  parallel_for_ranges(n_centroids, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c) {
      // Each list writes only its own slice, whose size kept[c] was counted in the first pass.
      uint32_t* out = entries.data() + offsets[c];
      for (const uint32_t d : list(c)) {
        if (!removed.contains(d)) *out++ = d;
      }
    }
  });
  return InvertedLists(std::move(entries), std::move(offsets));
}

}  // namespace orvanel
