/*
 * Implements both forms of a graph level. A GrowableGraph is sized by reset(), which empties every
 * slot and drops the table, so set_mapping(), which checks against the new node count, must come
 * after it. link() and link_batch() run check_lists over the node and every update before
 * write_list touches any slot, so a failed check leaves the level unchanged. freeze() compacts the
 * slots into a Graph of concatenated lists plus offsets, and Graph::validate() checks a loaded
 * level before searches index it without bounds checks.
 */
#include "graphs/graph.hpp"

#include <algorithm>
#include <utility>

#include "support/errors.hpp"
#include "support/parallel.hpp"
#include "support/text.hpp"

namespace orvanel {

// ---------------------------------------------------------------------------------------------
// GrowableGraph

void GrowableGraph::reset(uint64_t n) {
  // A list names distinct other nodes, so n - 1 caps it: max_degree 32 with n = 10 gives 9 slots;
  // n = 0 gives 0 instead of wrapping n - 1.
  capacity_ = std::min<uint64_t>(max_degree_, n == 0 ? 0 : n - 1);
  uint64_t n_slots = 0;
  // n times capacity can overflow 64 bits, and even an unwrapped product may exceed what a vector
  // can hold; either case is refused before allocating.
  if (__builtin_mul_overflow(n, capacity_, &n_slots) || n_slots > slots_.max_size()) {
    throw InternalFault(format("Graph of {} nodes x {} slots is too large", n, capacity_));
  }
  // Every list starts empty, because a reader stops at the first EMPTY_SLOT.
  slots_.assign(size_t(n_slots), EMPTY_SLOT);
  n_nodes_ = n;
  inserted_ = 0;
  // A table from an earlier size would no longer match n_nodes_.
  ids_mapping_.reset();
}

void GrowableGraph::set_mapping(std::vector<uint64_t> ids) {
  if (ids.size() != n_nodes_) {
    throw InternalFault(
        format("Mapping length mismatch: got {}, expected {}", ids.size(), n_nodes_));
  }
  ids_mapping_ = std::move(ids);
}

void GrowableGraph::check_lists(uint32_t node, std::span<const uint32_t> neighbours,
                                std::span<const ListUpdate> updates) const {
  // Checks one owner and its list; it runs for every list before any is written.
  auto check_one = [&](uint32_t owner, std::span<const uint32_t> list) {
    check_invariant(owner < n_nodes_, "Index out of bounds.");
    if (list.size() > capacity_) {
      throw InternalFault(format("Neighbour list of {} entries exceeds the {} slots of a node",
                                 list.size(), capacity_));
    }
    for (uint32_t id : list) {
      if (id >= n_nodes_) {
        throw InternalFault(
            format("Neighbour id {} is out of range for a level of {} nodes", id, n_nodes_));
      }
    }
  };
  check_one(node, neighbours);
  for (const ListUpdate& update : updates) check_one(update.node, update.neighbours);
}

void GrowableGraph::write_list(uint32_t node, std::span<const uint32_t> neighbours) {
  // Pads with EMPTY_SLOT up to capacity, so a shorter rewrite also clears the tail of the old
  // list.
  uint32_t* slots = slots_.data() + size_t(node) * capacity_;
  for (size_t j = 0; j < capacity_; ++j) {
    const uint32_t value = j < neighbours.size() ? neighbours[j] : EMPTY_SLOT;
    // Relaxed atomic stores let a concurrent read_neighbours see each slot old or new, never torn.
    std::atomic_ref<uint32_t>(slots[j]).store(value, std::memory_order_relaxed);
  }
}

void GrowableGraph::link(uint32_t local_id, std::span<const uint32_t> neighbours,
                         std::optional<uint64_t> external_id, std::span<const ListUpdate> updates) {
  check_lists(local_id, neighbours, updates);
  // Both table checks run before the first write, keeping a failed link free of side effects.
  if (external_id && !ids_mapping_) {
    throw InternalFault("Attempted to set external ID for a graph without an ID mapping.");
  }
  if (ids_mapping_ && local_id >= ids_mapping_->size()) {
    throw InternalFault(format("Attempted to write to local_id {} but ids_mapping len is {}",
                               local_id, ids_mapping_->size()));
  }
  write_list(local_id, neighbours);
  // With a table and no external id, the node maps to its own local id.
  if (ids_mapping_) (*ids_mapping_)[local_id] = external_id ? *external_id : uint64_t(local_id);
  for (const ListUpdate& update : updates) write_list(update.node, update.neighbours);
  // Counts the node linked, not the lists rewritten by updates.
  ++inserted_;
}

void GrowableGraph::link_batch(uint32_t node, std::span<const uint32_t> neighbours,
                               std::span<const ListUpdate> updates) {
  check_lists(node, neighbours, updates);
  write_list(node, neighbours);
  for (const ListUpdate& update : updates) write_list(update.node, update.neighbours);
  ++inserted_;
}

std::vector<uint32_t> GrowableGraph::neighbours(uint32_t local_id) const {
  check_invariant(local_id < n_nodes_, "Index out of bounds.");
  // Sized for the longest possible list, then shrunk to the length actually read.
  std::vector<uint32_t> out(capacity_);
  out.resize(read_neighbours(local_id, out.data()));
  return out;
}

Graph GrowableGraph::freeze() const {
  Buffer<uint32_t> neighbours;
  std::vector<uint64_t> offsets;
  offsets.reserve(size_t(n_nodes_) + 1);
  offsets.push_back(0);
  // One pass to size the edge array exactly, one to fill it.
  size_t n_edges = 0;
  for (uint64_t v = 0; v < n_nodes_; ++v) {
    const uint32_t* slots = slots_.data() + size_t(v) * capacity_;
    size_t len = 0;
    while (len < capacity_ && load_slot(slots + len) != EMPTY_SLOT) ++len;
    n_edges += len;
  }
  neighbours.resize(n_edges);
  size_t filled = 0;
  for (uint64_t v = 0; v < n_nodes_; ++v) {
    filled += read_neighbours(uint32_t(v), neighbours.data() + filled);
    // Offsets accumulate: lists of lengths 2, 0 and 3 give 0, 2, 2, 5.
    offsets.push_back(filled);
  }
  // The table is passed by copy, since freeze() is const and leaves the growable level usable.
  return Graph(std::move(neighbours), std::move(offsets), ids_mapping_, max_degree_, n_nodes_);
}

// ---------------------------------------------------------------------------------------------
// Graph

Graph::Graph(PackedArray<uint32_t> neighbours, std::vector<uint64_t> offsets,
             std::optional<std::vector<uint64_t>> ids_mapping, uint64_t max_degree,
             uint64_t n_nodes)
    : neighbours_(std::move(neighbours)),
      offsets_(std::move(offsets)),
      ids_mapping_(std::move(ids_mapping)),
      max_degree_(max_degree),
      n_nodes_(n_nodes) {}

UnalignedSpan<uint32_t> Graph::neighbours(uint64_t local_id) const {
  // The second test also covers a damaged level whose offsets are too short for n_nodes_.
  check_invariant(local_id < n_nodes_ && local_id + 1 < offsets_.size(), "Index out of bounds.");
  const uint64_t begin = offsets_[local_id], end = offsets_[local_id + 1];
  check_invariant(begin <= end && end <= neighbours_.size(), "Index out of bounds.");
  return neighbours_.view().subspan(size_t(begin), size_t(end - begin));
}

uint64_t Graph::external_id(uint64_t local_id) const {
  if (!ids_mapping_) return local_id;
  if (local_id >= ids_mapping_->size())
    throw InternalFault(format("ID out of bounds: {}", local_id));
  return (*ids_mapping_)[local_id];
}

uint64_t Graph::memory_size() const {
  const uint64_t table = ids_mapping_ ? ids_mapping_->size() : 0;
  // Example: 5 neighbour ids, 4 offsets and no table give 4 * 5 + 8 * 4 = 52 bytes.
  return 4 * uint64_t(neighbours_.size()) + 8 * uint64_t(offsets_.size()) + 8 * table;
}

void Graph::validate(uint64_t n_external_ids) const {
  // With that many nodes a valid id could equal EMPTY_SLOT.
  if (n_nodes_ >= uint64_t(EMPTY_SLOT)) {
    throw value_error(format("graph level has {} nodes, more than 32-bit ids can name", n_nodes_));
  }
  // The size is checked first, so offsets_[0], offsets_[v + 1] and back() below stay in range.
  if (offsets_.size() != n_nodes_ + 1) {
    throw value_error(format("graph level of {} nodes has {} offsets, expected {}", n_nodes_,
                             offsets_.size(), n_nodes_ + 1));
  }
  if (offsets_[0] != 0) throw value_error("graph level offsets do not start at 0");
  for (uint64_t v = 0; v < n_nodes_; ++v) {
    if (offsets_[v + 1] < offsets_[v]) {
      throw value_error(format("graph level offsets decrease at node {}", v));
    }
    // Safe from wraparound because the decrease test just above has already passed for this node.
    if (offsets_[v + 1] - offsets_[v] > max_degree_) {
      throw value_error(format("graph level node {} has {} neighbours, more than max_degree {}", v,
                               offsets_[v + 1] - offsets_[v], max_degree_));
    }
  }
  if (offsets_.back() != neighbours_.size()) {
    throw value_error(format("graph level offsets end at {} but it holds {} neighbours",
                             offsets_.back(), neighbours_.size()));
  }
  // The neighbour ids are the bulk of a loaded graph: all threads check them.
  const UnalignedSpan<uint32_t> ids = neighbours_.view();
  // Each task scans blocks of 65536 ids; a result equal to ids.size() means every id is below
  // n_nodes_.
  const size_t bad = parallel_find_first(ids.size(), size_t(1) << 16,
                                         [&](size_t i) { return ids[i] >= n_nodes_; });
  if (bad != ids.size()) {
    throw value_error(
        format("graph level names neighbour {} but has only {} nodes", ids[bad], n_nodes_));
  }
  if (ids_mapping_) {
    if (ids_mapping_->size() != n_nodes_) {
      throw value_error(format("graph level of {} nodes has an id table of {} entries", n_nodes_,
                               ids_mapping_->size()));
    }
    for (uint64_t id : *ids_mapping_) {
      if (id >= n_external_ids) {
        throw value_error(
            format("graph level maps a node to vector {} of only {}", id, n_external_ids));
      }
    }
  } else if (n_nodes_ > n_external_ids) {
    throw value_error(format("graph level of {} nodes has no id table but only {} vectors",
                             n_nodes_, n_external_ids));
  }
}

}  // namespace orvanel
