// A hierarchical navigable small-world graph over the coarse centroids: it finds the centroids
// with the largest inner product with an f32 query without scanning all of them.
//
// Structure. `levels` holds the frozen levels top first, level 0 last. Level 0 holds every node
// under its row number in `node_vectors` (no id table) with at most 2 * m neighbours per node;
// upper level l holds the nodes drawn for level l or higher, numbered by insertion position, with
// at most m neighbours and an id table. `upper_ids_mapping` is the table of the level just above
// level 0 (empty with a single level): it turns the node reached by the descent into a level-0 id.
// `entry_point` is the top-level local id where every search starts (0 in every built graph).
//
// Construction is deterministic: levels come from a fixed-seed generator, and batches of nodes are
// searched in parallel against the graph as it was before the batch, their reverse links are
// applied per neighbour in batch order (none is lost when several nodes of a batch pick the same
// neighbour), and one writer links the batch in order; so the same vectors give the same graph
// whatever the thread count.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "graphs/graph.hpp"
#include "vectors/dense_dataset.hpp"
#include "vectors/f16.hpp"

namespace orvanel {

// One search result: a node (row of node_vectors) and its inner product with the query.
struct ScoredNode {
  uint64_t id;
  float similarity;
  friend bool operator==(const ScoredNode&, const ScoredNode&) = default;
};

// Where the beam of a search starts: a node of the bottom level, by its id on that level, and its
// similarity with the query.
struct BeamStart {
  uint32_t node;
  float similarity;
};

// Working memory of the searches on one graph, lent to one call at a time (see hnsw.cpp).
class HnswScratchPool;

class HNSW {
 public:
  // From the parts of the serialised form, as they are; call validate() before searching a
  // structure that did not come from build().
  HNSW(std::vector<Graph> levels, std::vector<uint64_t> upper_ids_mapping,
       DenseDatasetGeneric<f16> node_vectors, uint64_t m, uint64_t entry_point);

  // Builds the graph over node_vectors (row i is node i) with M = m neighbours per upper-level
  // node (2 * m on level 0) and beam width ef_construction; runs on the current worker pool.
  // Prints a progress bar while fd 1 is a terminal, then "HNSW build complete.".
  // Errors (kind value): fewer than 2 nodes, m < 2, or more nodes than 32-bit ids can name.
  static HNSW build(DenseDatasetGeneric<f16> node_vectors, uint64_t m, uint64_t ef_construction);

  // The at most ef nodes found most similar to `query`, highest similarity first (ties in no
  // particular order), each id once. eps >= 0 widens the level-0 beam: a node is kept while it is
  // at least w - |w| * eps, w being the worst kept similarity. ef = 0 returns nothing.
  // query.size() != dim is an InternalFault "Query vector length exceeds quantizer input
  // dimension.". Read-only and thread-safe; borrows its scratch buffers from the graph (one set
  // per search running at once, freed with the graph), so it allocates only while they grow.
  std::vector<ScoredNode> search(std::span<const float> query, uint64_t ef, float eps) const;
  // The same, into `out` (cleared first), so that a caller reusing `out` never allocates.
  void search(std::span<const float> query, uint64_t ef, float eps,
              std::vector<ScoredNode>& out) const;
  // search() in two halves: descend walks down the upper levels to where the beam of a search for
  // `query` starts; search_from(query, descend(query), ef, eps, out) then gives search()'s
  // result. A caller with many queries can descend for all of them first and run the beams in
  // the order of their starts, so that beams run one after another walk the same part of the
  // graph. A start that names no bottom-level node is an InternalFault.
  BeamStart descend(std::span<const float> query) const;
  void search_from(std::span<const float> query, BeamStart start, uint64_t ef, float eps,
                   std::vector<ScoredNode>& out) const;

  // Checks every relation search relies on (each level by Graph::validate, level sizes against
  // the node vectors and each other, upper_ids_mapping, entry_point), so that a structure read
  // from a file can be searched without out-of-bounds reads. Fails with an Error of kind value
  // naming the broken invariant. Linear in the size of the graph.
  void validate() const;

  // Bytes for the space report: the levels' memory_size + 2 per f16 element of node_vectors + 32.
  uint64_t memory_size() const;

  uint64_t n_nodes() const { return node_vectors_.n_vecs(); }
  uint64_t dim() const { return node_vectors_.dim(); }

  // The serialised fields, in order.
  const std::vector<Graph>& levels() const { return levels_; }
  const std::vector<uint64_t>& upper_ids_mapping() const { return upper_ids_mapping_; }
  const DenseDatasetGeneric<f16>& node_vectors() const { return node_vectors_; }
  uint64_t m() const { return m_; }
  uint64_t entry_point() const { return entry_point_; }

 private:
  std::vector<Graph> levels_;
  std::vector<uint64_t> upper_ids_mapping_;
  DenseDatasetGeneric<f16> node_vectors_;
  uint64_t m_;
  uint64_t entry_point_;
  // Shared by copies of the graph; never null but in a moved-from graph.
  std::shared_ptr<HnswScratchPool> scratch_;
};

// Error (kind value) "hnsw_m must be between 2 and 2147483648, got {}" for an M the graph
// cannot be built with; build() checks it, and callers may check it before costlier work.
void check_hnsw_m(uint64_t m);

namespace hnsw_detail {
// Probability of each level for n nodes and parameter m, in f32: p_l = exp(-l / mL) *
// (1 - exp(-1 / mL)) with mL = 1 / ln(m), while p_l >= 1 / n. Exposed for tests.
std::vector<float> level_probabilities(uint64_t n, uint64_t m);
}  // namespace hnsw_detail

}  // namespace orvanel
