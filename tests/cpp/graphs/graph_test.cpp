/*
 * Tests the adjacency lists of one graph level in two forms. GrowableGraph is sized by reset to a
 * node count and filled by link or link_batch, each node holding at most the constructor's number
 * of slots. freeze turns it into a Graph that stores all lists back to back, with an offset table
 * one entry longer than the node count and an optional external-id table. The tests check what
 * carries over through freeze, which bad writes are refused before anything is stored, which
 * broken invariants validate rejects, and that lists borrowed from unaligned bytes behave like
 * owned ones.
 */
#include "graphs/graph.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/parallel.hpp"
#include "testing/faults.hpp"

namespace orvanel {
namespace {

using Ids = std::vector<uint32_t>;

TEST(GraphTest, FreezeKeepsListsInOrderAndCutsAtTheFirstEmptySlot) {
  // Degree 4 gives each node four slots. Node 0 fills two of them, so freeze keeps {1, 2}. Node 2,
  // linked with nothing, gets an empty list whose offsets 3 and 3 coincide.
  GrowableGraph g(4);
  g.reset(3);
  g.link(0, Ids{1, 2}, std::nullopt, {});
  g.link(1, Ids{0}, std::nullopt, {});
  g.link(2, Ids{}, std::nullopt, {});
  EXPECT_EQ(g.inserted(), 3u);

  const Graph frozen = g.freeze();
  EXPECT_EQ(Ids(frozen.all_neighbours().begin(), frozen.all_neighbours().end()), (Ids{1, 2, 0}));
  EXPECT_EQ(frozen.offsets(), (std::vector<uint64_t>{0, 2, 3, 3}));
  EXPECT_FALSE(frozen.ids_mapping().has_value());
  // max_degree reports the slot count given to the constructor, not the longest stored list, which
  // has 2 entries.
  EXPECT_EQ(frozen.max_degree(), 4u);
  EXPECT_EQ(frozen.n_nodes(), 3u);
  EXPECT_TRUE(frozen.neighbours(2).empty());
  EXPECT_EQ(Ids(frozen.neighbours(0).begin(), frozen.neighbours(0).end()), (Ids{1, 2}));
  // Without an id table, a node's external id is its local id.
  EXPECT_EQ(frozen.external_id(2), 2u);
  // Three 4-byte neighbour ids plus four 8-byte offsets: 12 + 32 = 44 bytes.
  EXPECT_EQ(frozen.memory_size(), 3u * 4 + 4u * 8);
  EXPECT_NO_THROW(frozen.validate(3));
  EXPECT_EQ(fault_of([&] { frozen.neighbours(3); }), "Index out of bounds.");
}

TEST(GraphTest, UpdatesRewriteWholeLists) {
  GrowableGraph g(4);
  g.reset(6);
  g.link(0, Ids{1, 2, 3}, std::nullopt, {});
  // Node 4 rewrites 0's three-entry list with two entries: the third slot becomes empty.
  const Ids shorter{4, 1};
  const ListUpdate updates[] = {{0, shorter}};
  g.link(4, Ids{0}, std::nullopt, updates);
  EXPECT_EQ(g.neighbours(0), shorter);
  EXPECT_EQ(g.neighbours(4), (Ids{0}));
  g.link_batch(5, Ids{4, 0, 1, 2}, {});
  EXPECT_EQ(g.neighbours(5), (Ids{4, 0, 1, 2}));
  // The lists hold 2, 0, 0, 0, 1 and 4 entries, and their running sums give these offsets. Node 0
  // keeps only the two entries of its update.
  EXPECT_EQ(g.freeze().offsets(), (std::vector<uint64_t>{0, 2, 2, 2, 2, 3, 7}));
}

TEST(GraphTest, IdMappingThroughLinkAndLookup) {
  GrowableGraph g(2);
  g.reset(3);
  // An external id may only be recorded once a table has been set.
  EXPECT_EQ(fault_of([&] { g.link(0, Ids{}, 7, {}); }),
            "Attempted to set external ID for a graph without an ID mapping.");
  g.set_mapping({10, 11, 12});
  g.link(0, Ids{}, 70, {});             // explicit external id
  g.link(1, Ids{0}, std::nullopt, {});  // no id: the table records the local id
  const Graph frozen = g.freeze();
  // Node 2 was never linked, so it keeps 12 from set_mapping. Node 1 shows its local id 1.
  EXPECT_EQ(*frozen.ids_mapping(), (std::vector<uint64_t>{70, 1, 12}));
  EXPECT_EQ(frozen.external_id(0), 70u);
  EXPECT_EQ(fault_of([&] { frozen.external_id(3); }), "ID out of bounds: 3");
  // One neighbour id, four offsets and three table entries: 4 + 32 + 24 = 60 bytes.
  EXPECT_EQ(frozen.memory_size(), 1u * 4 + 4u * 8 + 3u * 8);
  // reset drops the table.
  g.reset(3);
  EXPECT_FALSE(g.ids_mapping().has_value());
}

TEST(GraphTest, MappingLengthAndLookupMessages) {
  GrowableGraph g(4);
  g.reset(4);
  EXPECT_EQ(fault_of([&] { g.set_mapping({0, 1, 2, 3, 4}); }),
            "Mapping length mismatch: got 5, expected 4");
  // The arguments are neighbour ids, offsets, id table, max degree and node count. Eight offsets
  // and seven table entries make 7 the first id past the end.
  Graph seven({}, std::vector<uint64_t>(8, 0), std::vector<uint64_t>(7, 0), 4, 7);
  EXPECT_EQ(fault_of([&] { seven.external_id(7); }), "ID out of bounds: 7");
}

TEST(GraphTest, WritesOutsideTheTableAreRejectedWithoutWriting) {
  GrowableGraph g(2);
  g.reset(3);
  // Three separate refusals: node 3 lies past a three-node level, three entries exceed two slots,
  // and id 3 names no node.
  EXPECT_EQ(fault_of([&] { g.link(3, Ids{}, std::nullopt, {}); }), "Index out of bounds.");
  EXPECT_EQ(fault_of([&] { g.link(0, Ids{1, 2, 1}, std::nullopt, {}); }),
            "Neighbour list of 3 entries exceeds the 2 slots of a node");
  EXPECT_EQ(fault_of([&] { g.link(0, Ids{3}, std::nullopt, {}); }),
            "Neighbour id 3 is out of range for a level of 3 nodes");
  const Ids bad{1, 9};
  const ListUpdate updates[] = {{1, bad}};
  // The bad id sits only in the update for node 1, yet node 0's own list is not written and
  // inserted stays 0. So the whole batch is checked before any write.
  EXPECT_NE(fault_of([&] { g.link_batch(0, Ids{1}, updates); }), kNoFault);
  EXPECT_TRUE(g.neighbours(0).empty());  // nothing of the failed links was written
  EXPECT_EQ(g.inserted(), 0u);
  EXPECT_EQ(fault_of([&] { g.neighbours(3); }), "Index out of bounds.");
}

TEST(GraphTest, ZeroDegreeLevelFreezesToEmptyLists) {
  // With zero slots per node, an empty list still links, and every offset stays 0.
  GrowableGraph g(0);
  g.reset(3);
  g.link(1, Ids{}, std::nullopt, {});
  const Graph frozen = g.freeze();
  EXPECT_TRUE(frozen.all_neighbours().empty());
  EXPECT_EQ(frozen.offsets(), (std::vector<uint64_t>{0, 0, 0, 0}));
}

// Each case breaks one rule. The offset table must have n_nodes + 1 entries, start at 0, never
// decrease and end at the neighbour count. Ids must stay below n_nodes, and lists no longer than
// max degree. The id table must be n_nodes long with entries below validate's argument. n_nodes
// may not exceed that argument either.
TEST(GraphTest, ValidateRejectsEachBrokenInvariant) {
  using Map = std::optional<std::vector<uint64_t>>;
  struct Case {
    const char* what;
    Graph graph;
  };
  const Case cases[] = {
      {"too few offsets", Graph({1}, {0, 1}, std::nullopt, 4, 2)},
      {"first offset", Graph({1}, {1, 1, 1}, std::nullopt, 4, 2)},
      {"decreasing offsets", Graph({1, 0}, {0, 2, 1}, std::nullopt, 4, 2)},
      {"last offset", Graph({1, 0}, {0, 1, 1}, std::nullopt, 4, 2)},
      {"neighbour id", Graph({2}, {0, 1, 1}, std::nullopt, 4, 2)},
      {"list too long", Graph({1, 1}, {0, 2, 2}, std::nullopt, 1, 2)},
      {"table length", Graph({}, {0, 0, 0}, Map(std::vector<uint64_t>{0}), 4, 2)},
      {"table entry", Graph({}, {0, 0, 0}, Map(std::vector<uint64_t>{0, 5}), 4, 2)},
      {"more nodes than vectors", Graph({}, {0, 0, 0, 0, 0, 0}, std::nullopt, 4, 5)},
  };
  for (const Case& c : cases) {
    try {
      c.graph.validate(3);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::value) << c.what;
    }
  }
  // Offsets 0, 1, 2 give each node one entry within degree 1, and table entries 2 and 0 are both
  // below 3, so this graph passes.
  EXPECT_NO_THROW(Graph({1, 0}, {0, 1, 2}, Map(std::vector<uint64_t>{2, 0}), 1, 2).validate(3));
}

// The neighbour ids are checked in chunks by several threads; the report names the first bad id
// in order even when a later chunk holds one too.
TEST(GraphTest, ValidateReportsTheFirstBadNeighbour) {
  const uint64_t n_nodes = 300000;
  Buffer<uint32_t> ids(n_nodes);
  std::vector<uint64_t> offsets(n_nodes + 1);
  for (uint64_t v = 0; v < n_nodes; ++v) {
    // Each node's one neighbour is the next node, wrapping to 0, so every id is valid until the
    // two writes below.
    ids[v] = uint32_t((v + 1) % n_nodes);
    offsets[v + 1] = v + 1;
  }
  ids[250000] = 4000000;
  ids[70000] = 3000000;
  // The scope runs validate on this four-thread pool, so the 300000 ids are split into chunks.
  ThreadPool pool(4);
  PoolScope scope(pool);
  try {
    Graph(std::move(ids), std::move(offsets), std::nullopt, 1, n_nodes).validate(n_nodes);
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "graph level names neighbour 3000000 but has only 300000 nodes");
  }
}

// A level whose lists lie at any address (as in a mapped file without padding) reads, compares,
// validates and reports like the same level in memory of its own.
TEST(GraphTest, ListsBorrowedAtAnyAddressReadAsOwnedOnes) {
  GrowableGraph g(3);
  g.reset(5);
  g.link(0, Ids{1, 2, 3}, std::nullopt, {});
  g.link(1, Ids{0}, std::nullopt, {});
  g.link(2, Ids{}, std::nullopt, {});
  g.link(3, Ids{4, 0}, std::nullopt, {});
  g.link(4, Ids{3}, std::nullopt, {});
  const Graph owned = g.freeze();
  const Ids all(owned.all_neighbours().begin(), owned.all_neighbours().end());
  ASSERT_EQ(all, (Ids{1, 2, 3, 0, 4, 0, 3}));
  // Shifts 0 to 3 put the first id at every position within a 4-byte word, with 0xAB filler before
  // the copy and three spare bytes after it.
  for (size_t shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(::testing::Message() << "shift " << shift);
    auto bytes = std::make_shared<std::vector<uint8_t>>(shift + 4 * all.size() + 3, 0xAB);
    std::memcpy(bytes->data() + shift, all.data(), 4 * all.size());
    // Each call builds a fresh Graph over the same bytes, passing the shared vector as owner
    // alongside the span.
    const auto borrow = [&] {
      const std::span<const uint8_t> lists(bytes->data() + shift, 4 * all.size());
      return Graph(PackedArray<uint32_t>::borrowed(Buffer<uint8_t>::borrowed(lists, bytes)),
                   owned.offsets(), std::nullopt, 3, 5);
    };
    const Graph borrowed = borrow();
    EXPECT_TRUE(borrowed.all_neighbours().is_borrowed());
    EXPECT_EQ(borrowed, owned);
    for (uint64_t v = 0; v < 5; ++v) {
      const auto a = borrowed.neighbours(v), b = owned.neighbours(v);
      EXPECT_EQ(Ids(a.begin(), a.end()), Ids(b.begin(), b.end())) << "node " << v;
    }
    EXPECT_NO_THROW(borrowed.validate(5));
    const uint32_t bad = 9;
    // Byte offset 4 * 5 is list entry 5, node 3's neighbour 0, which now reads 9. A new borrow
    // must fail validation with the same text an owned list gives.
    std::memcpy(bytes->data() + shift + 4 * 5, &bad, 4);
    try {
      borrow().validate(5);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "graph level names neighbour 9 but has only 5 nodes");
    }
  }
}

}  // namespace
}  // namespace orvanel
