// One level of the HNSW graph, in its two forms.
//
// GrowableGraph is the construction form: max_degree u32 slots per node (fewer on a level too
// small to fill them), written in place. EMPTY_SLOT marks an unused slot, and a node's list is its
// slots up to the first empty one. During batch construction searches may read a level while its
// single writer links nodes, so every slot is loaded and stored as one relaxed atomic 32-bit unit:
// a reader sees each slot old or new, never torn, and stops at the first empty slot.
//
// Graph is the frozen form kept by the index: all lists concatenated (`neighbours`) with
// `n_nodes` + 1 boundaries (`offsets`), no padding. Fields are kept in serialisation order and
// exposed read-only so that the index file writer can emit them as they are. The lists are a
// PackedArray: an index opened from a mapped file reads them in place wherever they lie in it.
//
// Node numbers of a level are its `local_id`s. Upper levels number their nodes 0, 1, 2, ... in
// insertion order and carry `ids_mapping` (local_id -> external id, the row of the node vector
// dataset); level 0 holds every node under its external id and carries no table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/buffer.hpp"
#include "support/packed_array.hpp"

namespace orvanel {

// The mark of an unused slot (the largest u32), never a valid neighbour id.
inline constexpr uint32_t EMPTY_SLOT = 4294967295u;

// A rewritten neighbour list: `node`'s list becomes `neighbours` (local ids).
struct ListUpdate {
  uint32_t node;
  std::span<const uint32_t> neighbours;
};

class Graph;

class GrowableGraph {
 public:
  // An empty level (no slots, no table) whose nodes will hold at most `max_degree` neighbours.
  explicit GrowableGraph(uint64_t max_degree) : max_degree_(max_degree) {}

  // Sizes the table for n nodes with every slot empty, and drops any ids_mapping.
  void reset(uint64_t n);

  // ids (one external id per local id) become ids_mapping. A count other than n_nodes is an
  // InternalFault "Mapping length mismatch: got {}, expected {}".
  void set_mapping(std::vector<uint64_t> ids);

  // Writes the list of a node that was never linked, then the rewritten lists of its neighbours
  // (each replaces the whole list; slots after it become empty). With `external_id`, records it
  // in ids_mapping; without one, a level with a table records local_id itself. Messages:
  // "Attempted to set external ID for a graph without an ID mapping." and "Attempted to write to
  // local_id {} but ids_mapping len is {}". Any slot write outside the table (node >= n_nodes, or
  // a list longer than capacity()) and any neighbour id >= n_nodes is an InternalFault; nothing is
  // written when a check fails.
  void link(uint32_t local_id, std::span<const uint32_t> neighbours,
            std::optional<uint64_t> external_id, std::span<const ListUpdate> updates);
  // link without the table step: the batch builder fills ids_mapping before linking.
  void link_batch(uint32_t node, std::span<const uint32_t> neighbours,
                  std::span<const ListUpdate> updates);

  // The list of local_id (InternalFault "Index out of bounds." when local_id >= n_nodes).
  std::vector<uint32_t> neighbours(uint32_t local_id) const;
  // The same list copied into out[0 .. capacity()); returns its length. No bounds check: the
  // search loops call it with ids read from the graph itself.
  size_t read_neighbours(uint32_t local_id, uint32_t* out) const {
    const uint32_t* slots = slots_.data() + size_t(local_id) * capacity_;
    size_t n = 0;
    while (n < capacity_) {
      const uint32_t id = load_slot(slots + n);
      if (id == EMPTY_SLOT) break;
      out[n++] = id;
    }
    return n;
  }

  // A hint to start loading the slots of local_id (its first two cache lines, enough for a
  // typical list); no bounds check, no effect on results.
  void prefetch_neighbours(uint32_t local_id) const {
    const char* p = reinterpret_cast<const char*>(slots_.data() + size_t(local_id) * capacity_);
    __builtin_prefetch(p, 0, 3);
    if (capacity_ > 16) __builtin_prefetch(p + 64, 0, 3);
  }

  // The compact form: lists in local_id order, each cut at its first empty slot.
  Graph freeze() const;

  uint64_t max_degree() const { return max_degree_; }
  // Slots actually allocated per node: max_degree, or n_nodes - 1 when that is smaller, since a
  // list names distinct other nodes. Keeps a large degree on a small level from allocating slots
  // that can never be filled. Slot j of node v is at v * capacity() + j.
  uint64_t capacity() const { return capacity_; }
  uint64_t n_nodes() const { return n_nodes_; }
  // Nodes linked so far; the sequential builder uses it as the next free local_id.
  uint64_t inserted() const { return inserted_; }
  const std::optional<std::vector<uint64_t>>& ids_mapping() const { return ids_mapping_; }

 private:
  static uint32_t load_slot(const uint32_t* slot) {
    // atomic_ref needs a mutable object; the load itself does not write.
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(slot)).load(std::memory_order_relaxed);
  }
  void check_lists(uint32_t node, std::span<const uint32_t> neighbours,
                   std::span<const ListUpdate> updates) const;
  void write_list(uint32_t node, std::span<const uint32_t> neighbours);

  std::vector<uint32_t> slots_;  // n_nodes x capacity, accessed through std::atomic_ref
  std::optional<std::vector<uint64_t>> ids_mapping_;
  uint64_t max_degree_;
  uint64_t capacity_ = 0;
  uint64_t n_nodes_ = 0;
  uint64_t inserted_ = 0;
};

class Graph {
 public:
  // An empty level with no nodes.
  Graph() : offsets_{0} {}
  // From the parts of the serialised form, as they are (see validate()).
  Graph(PackedArray<uint32_t> neighbours, std::vector<uint64_t> offsets,
        std::optional<std::vector<uint64_t>> ids_mapping, uint64_t max_degree, uint64_t n_nodes);

  // The list of local_id; local_id >= n_nodes is an InternalFault "Index out of bounds.".
  // Without a successful validate() a damaged level may fail here on inconsistent offsets.
  UnalignedSpan<uint32_t> neighbours(uint64_t local_id) const;
  // ids_mapping[local_id] with a table, else local_id itself; "ID out of bounds: {}" (an
  // InternalFault) when local_id is outside the table.
  uint64_t external_id(uint64_t local_id) const;
  // Bytes for the space report: 4 per neighbours entry, 8 per offsets entry, 8 per table entry.
  uint64_t memory_size() const;

  // Checks the invariants a search relies on: offsets has n_nodes + 1 entries, starts at 0,
  // never decreases and ends at the length of `neighbours`; no list is longer than max_degree;
  // every neighbour id is below n_nodes; a table has n_nodes entries, each below
  // `n_external_ids`. Fails with an Error of kind value naming the broken invariant (a loader
  // wraps it in its own message). Linear in the size of the level.
  void validate(uint64_t n_external_ids) const;

  // The serialised fields, in order.
  const PackedArray<uint32_t>& all_neighbours() const { return neighbours_; }
  const std::vector<uint64_t>& offsets() const { return offsets_; }
  const std::optional<std::vector<uint64_t>>& ids_mapping() const { return ids_mapping_; }
  uint64_t max_degree() const { return max_degree_; }
  uint64_t n_nodes() const { return n_nodes_; }

  friend bool operator==(const Graph&, const Graph&) = default;

 private:
  PackedArray<uint32_t> neighbours_;
  std::vector<uint64_t> offsets_;
  std::optional<std::vector<uint64_t>> ids_mapping_;
  uint64_t max_degree_ = 0;
  uint64_t n_nodes_ = 0;
};

}  // namespace orvanel
