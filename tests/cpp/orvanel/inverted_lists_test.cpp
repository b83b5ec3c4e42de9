#include "orvanel/inverted_lists.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orvanel {
namespace {

std::vector<std::vector<uint32_t>> lists_of(const InvertedLists& lists) {
  std::vector<std::vector<uint32_t>> out;
  for (uint64_t c = 0; c < lists.n_lists(); ++c) {
    out.emplace_back(lists.list(c).begin(), lists.list(c).end());
  }
  return out;
}

// A document enters each list of its tokens' centroids once, after the documents already there;
// removing keeps the others in their order. Appending onto lists equals listing everything at once.
TEST(InvertedListsTest, AppendedAndWithout) {
  // Documents 0..2 with tokens on centroids {1, 1, 3}, {}, {0, 3, 0}; then documents 3..4.
  const std::vector<uint64_t> first_starts = {0, 3, 3, 6};
  const std::vector<uint64_t> first_centroids = {1, 1, 3, 0, 3, 0};
  const std::vector<uint64_t> more_starts = {0, 2, 3};
  const std::vector<uint64_t> more_centroids = {3, 2, 1};

  const InvertedLists first = InvertedLists(4).appended(0, first_starts, first_centroids);
  EXPECT_EQ(lists_of(first), (std::vector<std::vector<uint32_t>>{{2}, {0}, {}, {0, 2}}));
  const InvertedLists both = first.appended(3, more_starts, more_centroids);
  EXPECT_EQ(lists_of(both), (std::vector<std::vector<uint32_t>>{{2}, {0, 4}, {3}, {0, 2, 3}}));
  EXPECT_EQ(both.offsets(), (std::vector<uint64_t>{0, 1, 3, 4, 7}));

  const std::vector<uint64_t> all_starts = {0, 3, 3, 6, 8, 9};
  const std::vector<uint64_t> all_centroids = {1, 1, 3, 0, 3, 0, 3, 2, 1};
  EXPECT_EQ(lists_of(InvertedLists(4).appended(0, all_starts, all_centroids)), lists_of(both));

  DocumentSet removed(5);
  removed.insert(0);
  removed.insert(3);
  EXPECT_EQ(lists_of(both.without(removed)),
            (std::vector<std::vector<uint32_t>>{{2}, {4}, {}, {2}}));
  EXPECT_EQ(lists_of(both), lists_of(first.appended(3, more_starts, more_centroids)));
}

}  // namespace
}  // namespace orvanel
