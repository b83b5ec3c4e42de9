#include "graphs/hnsw.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include "support/errors.hpp"
#include "support/interrupt.hpp"
#include "support/output.hpp"
#include "support/parallel.hpp"
#include "support/progress.hpp"
#include "support/random.hpp"
#include "support/scratch_pool.hpp"
#include "support/text.hpp"
#include "vectors/kernels.hpp"

namespace orvanel {

namespace {

// The level generator's seed: the graph's structure depends only on the vectors.
constexpr uint64_t LEVEL_SEED = 0x484e5357'6c76656cull;
// Segments up to this many nodes are inserted one node at a time.
constexpr size_t SEQUENTIAL_SEGMENT_MAX = 512;
constexpr size_t FIRST_BATCH = 4;
constexpr size_t BATCH_CAP_FLOOR = 320;
constexpr size_t BATCH_CAP_CEILING = 32768;

// A node with its similarity to the current base (the query, or the node being linked).
struct Cand {
  float sim;
  uint32_t id;
};
// Heap orders: with BetterFirst the heap root is the most similar (the candidate queue), with
// WorseFirst the least similar (the result set, whose root is the one to evict).
struct BetterFirst {
  bool operator()(const Cand& a, const Cand& b) const { return a.sim < b.sim; }
};
struct WorseFirst {
  bool operator()(const Cand& a, const Cand& b) const { return a.sim > b.sim; }
};

// Row access and similarity over the f16 node vectors, with the kernel table fetched once.
struct Vectors {
  const f16* base;
  size_t dim;
  size_t prefetch_lines;
  const KernelTable* k;

  explicit Vectors(const DenseDatasetGeneric<f16>& data)
      : base(data.data().data()),
        dim(size_t(data.dim())),
        prefetch_lines(std::min<size_t>((size_t(data.dim()) * sizeof(f16) + 63) / 64, 4)),
        k(&kernels()) {}

  const f16* row(uint64_t i) const { return base + size_t(i) * dim; }
  float score(const float* q, uint64_t i) const { return k->dot_f32_f16(q, row(i), dim); }
  // out[j] = the similarity of q and rows[j], for j < n; the same bits as score().
  void score_rows(const float* q, const f16* const* rows, size_t n, float* out) const {
    k->dot_f32_f16_gathered(q, rows, n, dim, out);
  }
  float dot16(const f16* a, const f16* b) const { return k->dot_f16_f16(a, b, dim); }
  // The same hint as DenseDatasetGeneric::prefetch, without its bounds check: ids come from a
  // graph whose ids are known to be in range.
  void prefetch(uint64_t i) const {
    const char* p = reinterpret_cast<const char*>(row(i));
    for (size_t line = 0; line < prefetch_lines; ++line) __builtin_prefetch(p + line * 64, 0, 3);
  }
};

// A frozen level as the search loops see it. Its lists are read in place, at whatever address
// a mapped file put them.
struct FrozenView {
  UnalignedSpan<uint32_t> neighbours;
  const uint64_t* offsets;
  const uint64_t* mapping;  // nullptr: local ids are rows
  size_t n_nodes;

  explicit FrozenView(const Graph& g)
      : neighbours(g.all_neighbours().view()),
        offsets(g.offsets().data()),
        mapping(g.ids_mapping() ? g.ids_mapping()->data() : nullptr),
        n_nodes(size_t(g.n_nodes())) {}
  UnalignedSpan<uint32_t> list(uint32_t v, uint32_t*) const {
    return neighbours.subspan(size_t(offsets[v]), size_t(offsets[v + 1] - offsets[v]));
  }
  uint64_t row(uint32_t v) const { return mapping ? mapping[v] : v; }
  // The load of offsets[v] may miss too, but nothing waits for it: the list is then on its way.
  void prefetch_list(uint32_t v) const {
    __builtin_prefetch(neighbours.bytes() + offsets[v] * sizeof(uint32_t), 0, 3);
  }
};

// A level under construction: lists are copied out slot by slot (atomically) into `buf`, which
// must hold capacity() entries.
struct GrowingView {
  const GrowableGraph* graph;
  const uint64_t* mapping;
  size_t n_nodes;

  explicit GrowingView(const GrowableGraph& g)
      : graph(&g),
        mapping(g.ids_mapping() ? g.ids_mapping()->data() : nullptr),
        n_nodes(size_t(g.n_nodes())) {}
  std::span<const uint32_t> list(uint32_t v, uint32_t* buf) const {
    return {buf, graph->read_neighbours(v, buf)};
  }
  uint64_t row(uint32_t v) const { return mapping ? mapping[v] : v; }
  void prefetch_list(uint32_t v) const { graph->prefetch_neighbours(v); }
};

// Working memory of one search or insertion, reused through a ScratchPool so that a steady
// stream of searches allocates nothing. The visited set is a dense array of generation stamps: a
// node is visited when its stamp equals the current generation, so starting a search costs one
// increment (and a clear every 65535 searches) instead of a fresh hash set.
struct Scratch {
  std::vector<uint16_t> visited;
  uint16_t generation = 0;
  std::vector<Cand> candidates;
  std::vector<Cand> results;
  std::vector<uint32_t> list_buf;
  std::vector<uint32_t> fresh;
  std::vector<const f16*> fresh_rows;
  std::vector<float> fresh_sims;
  // Construction only.
  std::vector<float> query;
  std::vector<Cand> selected, pool, reverse_candidates, reverse_selected;
  std::vector<const f16*> selected_rows;

  void start_visit(size_t n_nodes) {
    if (visited.size() < n_nodes) {
      visited.assign(n_nodes, 0);
      generation = 0;
    }
    if (++generation == 0) {
      std::fill(visited.begin(), visited.end(), uint16_t(0));
      generation = 1;
    }
  }
};

}  // namespace

// The graph's (or the builder's) scratch: one per search or insertion running at once, freed with
// its owner.
class HnswScratchPool : public ScratchPool<Scratch> {};

namespace {

inline float lower_bound_of(float worst, float eps) {
  // With eps = 0 the bound is the worst similarity itself, even when that is infinite.
  return eps == 0.0f ? worst : worst - std::fabs(worst) * eps;
}

// Moves from `c` to the most similar neighbour while that improves the similarity.
template <class View>
Cand greedy_walk(const View& level, const Vectors& vecs, const float* q, Cand c, Scratch& s) {
  for (;;) {
    const auto list = level.list(c.id, s.list_buf.data());
    for (uint32_t x : list) vecs.prefetch(level.row(x));
    Cand best = c;
    bool moved = false;
    for (uint32_t x : list) {
      const float v = vecs.score(q, level.row(x));
      if (v > best.sim) {
        best = {v, x};
        moved = true;
      }
    }
    if (!moved) return c;
    c = best;
  }
}

// Beam search of width ef from `entry`; leaves the results in s.results as a WorseFirst heap
// (root = least similar). ef >= 1.
template <class View>
void beam_search(const View& level, const Vectors& vecs, const float* q, Cand entry, size_t ef,
                 float eps, Scratch& s) {
  s.start_visit(level.n_nodes);
  const uint16_t stamp = s.generation;
  uint16_t* const visited = s.visited.data();
  std::vector<Cand>& candidates = s.candidates;
  std::vector<Cand>& results = s.results;
  candidates.clear();
  results.clear();
  visited[entry.id] = stamp;
  candidates.push_back(entry);
  results.push_back(entry);

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), BetterFirst{});
    const Cand c = candidates.back();
    candidates.pop_back();
    if (results.size() >= ef && !(c.sim >= lower_bound_of(results.front().sim, eps))) break;

    const auto list = level.list(c.id, s.list_buf.data());
    // The best remaining candidate is likely the next one expanded: load its list meanwhile.
    if (!candidates.empty()) level.prefetch_list(candidates.front().id);
    if (s.fresh.size() < list.size()) {
      s.fresh.resize(list.size());
      s.fresh_rows.resize(list.size());
      s.fresh_sims.resize(list.size());
    }
    // Claim the unvisited neighbours in list order, start loading their rows, then score them
    // together (the gathered row kernel keeps several rows in flight); the outcome is that of
    // visiting them one by one.
    size_t n_fresh = 0;
    for (uint32_t x : list) {
      if (visited[x] != stamp) {
        visited[x] = stamp;
        s.fresh[n_fresh++] = x;
      }
    }
    for (size_t i = 0; i < n_fresh; ++i) {
      const uint64_t row = level.row(s.fresh[i]);
      vecs.prefetch(row);
      s.fresh_rows[i] = vecs.row(row);
    }
    vecs.score_rows(q, s.fresh_rows.data(), n_fresh, s.fresh_sims.data());

    for (size_t i = 0; i < n_fresh; ++i) {
      const float v = s.fresh_sims[i];
      if (results.size() < ef || v >= lower_bound_of(results.front().sim, eps)) {
        const Cand x{v, s.fresh[i]};
        candidates.push_back(x);
        std::push_heap(candidates.begin(), candidates.end(), BetterFirst{});
        // A push, then the eviction of the worst when the set overflows; even when x itself is
        // evicted (eps > 0) the pair leaves the heap array rearranged. Construction reads that
        // array: its order is the order of a short neighbour list and its root the entry of the
        // level below.
        results.push_back(x);
        std::push_heap(results.begin(), results.end(), WorseFirst{});
        if (results.size() > ef) {
          std::pop_heap(results.begin(), results.end(), WorseFirst{});
          results.pop_back();
        }
      }
    }
  }
}

// Neighbour selection: up to k of `cands` (similarities to the base node), most similar first,
// dropping a candidate that is more similar to an already selected node than to the base.
// With at most k candidates all are kept in their given order; otherwise `out` is the selected
// nodes as a WorseFirst heap array. `work` is scratch.
template <class View>
void select_neighbours(std::span<const Cand> cands, size_t k, const View& level,
                       const Vectors& vecs, std::vector<Cand>& work, std::vector<const f16*>& rows,
                       std::vector<Cand>& out) {
  out.clear();
  if (cands.size() <= k) {
    out.assign(cands.begin(), cands.end());
    return;
  }
  // Most similar first. One sort costs far less than popping a heap of ef_construction entries
  // one by one; the order among equal similarities is unspecified either way.
  work.assign(cands.begin(), cands.end());
  std::sort(work.begin(), work.end(), [](const Cand& a, const Cand& b) { return a.sim > b.sim; });
  // A candidate is dropped if any selected node beats the base node, whichever is found first,
  // so the selected nodes are tried in move-to-front order of their drops: candidates come in
  // runs from a few directions, and most drops then cost one or two similarities instead of a
  // scan of the selection.
  rows.clear();
  for (size_t next = 0; out.size() < k && next < work.size(); ++next) {
    const Cand x = work[next];
    const f16* x_row = vecs.row(level.row(x.id));
    bool keep = true;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (x.sim < vecs.dot16(x_row, rows[i])) {
        keep = false;
        std::rotate(rows.begin(), rows.begin() + ptrdiff_t(i), rows.begin() + ptrdiff_t(i) + 1);
        break;
      }
    }
    if (keep) {
      rows.push_back(x_row);
      out.push_back(x);
      std::push_heap(out.begin(), out.end(), WorseFirst{});
    }
  }
}

// What inserting one node writes into one level: its own list, with each entry's similarity to
// the node (the same value serves the entry's reverse link to the node).
struct LevelPlan {
  uint32_t node = 0;
  std::vector<uint32_t> list;
  std::vector<float> list_sims;

  void clear() {
    list.clear();
    list_sims.clear();
  }
};

struct NodePlan {
  uint64_t external = 0;  // row of the node vectors
  size_t top = 0;         // highest level the node is linked on
  std::vector<LevelPlan> levels;
};

// A reverse link of a batch: node `from` (a local id of `level`) enters the list of `target`.
struct ReverseLink {
  uint32_t level;
  uint32_t target;
  uint32_t batch_index;  // position of `from` in its batch
  uint32_t from;
  float sim;  // similarity of `from` and `target`

  // Per target, in batch order; a plan names a target at most once per level, so the order is
  // total and the sort deterministic.
  friend bool operator<(const ReverseLink& a, const ReverseLink& b) {
    if (a.level != b.level) return a.level < b.level;
    if (a.target != b.target) return a.target < b.target;
    return a.batch_index < b.batch_index;
  }
};

// The construction state: the growable levels (index = level number), a cache of the similarity
// of every stored neighbour to its list's owner (so that rewriting a neighbour's list does not
// recompute them), and the insertion order.
//
// Nodes are inserted in batches (of one node in small segments). The searches of a batch run in
// parallel against the graph as the previous batches left it, so nodes of a batch never see each
// other. The reverse links are then applied per target node in batch order, each rewrite starting
// from the list the previous one left: several nodes of a batch that pick the same neighbour all
// get their link considered, as they would one node at a time. (Letting the last rewrite of a
// list overwrite the others drops the earlier nodes' reverse links; with batches of hundreds of
// nodes that leaves many nodes with no incoming edge at all, unreachable by any search.) Finally
// one writer links the batch in order. The graph therefore depends only on the vectors.
class Builder {
 public:
  Builder(const DenseDatasetGeneric<f16>& data, uint64_t m, uint64_t ef_construction)
      : vecs_(data), m_(m), ef_(size_t(std::max<uint64_t>(ef_construction, 1))) {
    const uint64_t n = data.n_vecs();
    assign_levels(n);
    // Levels top first; every upper level maps its local ids to the first nodes of the order.
    graphs_.reserve(max_level_ + 1);
    for (size_t l = 0; l <= max_level_; ++l) graphs_.emplace_back(l == 0 ? 2 * m : m);
    for (size_t l = max_level_; l >= 1; --l) {
      graphs_[l].reset(count_at_least_[l]);
      std::vector<uint64_t> ids(order_.begin(), order_.begin() + ptrdiff_t(count_at_least_[l]));
      try {
        graphs_[l].set_mapping(std::move(ids));
      } catch (const InternalFault&) {
        throw InternalFault("Graph mapping size validation should have passed");
      }
    }
    graphs_[0].reset(n);
    if (max_level_ > 0) {
      upper_ids_mapping_.assign(order_.begin(), order_.begin() + ptrdiff_t(count_at_least_[1]));
    }
    slot_sims_.resize(max_level_ + 1);
    for (size_t l = 0; l <= max_level_; ++l) {
      slot_sims_[l].assign(size_t(graphs_[l].n_nodes() * graphs_[l].capacity()), 0.0f);
    }
  }

  HNSW run(DenseDatasetGeneric<f16> node_vectors) {
    const uint64_t n = node_vectors.n_vecs();
    ProgressBar progress(n, "Building HNSW");

    // The entry node starts every level with an empty list.
    for (size_t l = max_level_; l >= 1; --l) graphs_[l].link(0, {}, order_[0], {});
    graphs_[0].link(order_[0], {}, std::nullopt, {});
    progress.advance(1);

    for (size_t l = max_level_ + 1; l-- > 0;) {
      const size_t begin = l == max_level_ ? 1 : size_t(count_at_least_[l + 1]);
      const size_t end = size_t(count_at_least_[l]);
      const size_t segment = end - begin;
      if (segment <= SEQUENTIAL_SEGMENT_MAX) {
        for (size_t pos = begin; pos < end; ++pos) {
          check_interrupt();
          insert_batch(pos, 1, false);
          progress.advance(1);
        }
        continue;
      }
      size_t batch = FIRST_BATCH;
      size_t done = 0;
      while (done < segment) {
        const size_t len = std::min(batch, segment - done);
        check_interrupt();
        insert_batch(begin + done, len, true);
        done += len;
        progress.advance(len);
        const size_t cap = std::min(std::max(done / 1000, BATCH_CAP_FLOOR), BATCH_CAP_CEILING);
        if (batch < cap) batch = std::min(cap, 2 * batch);
      }
    }

    std::vector<Graph> levels;
    levels.reserve(max_level_ + 1);
    for (size_t l = max_level_ + 1; l-- > 0;) levels.push_back(graphs_[l].freeze());
    progress.finish();
    write_stdout("HNSW build complete.\n");
    return HNSW(std::move(levels), std::move(upper_ids_mapping_), std::move(node_vectors), m_, 0);
  }

 private:
  // The insertions' working memory, one per insertion running at once; freed with the builder.
  mutable HnswScratchPool scratch_pool_;

  // Shuffles the nodes, draws a level for each, and orders them top level first.
  void assign_levels(uint64_t n) {
    const std::vector<float> p = hnsw_detail::level_probabilities(n, m_);
    check_invariant(!p.empty(), "HNSW level table is empty");
    std::vector<uint32_t> shuffled(static_cast<size_t>(n));
    std::iota(shuffled.begin(), shuffled.end(), 0u);
    Rng rng(LEVEL_SEED);
    rng.shuffle(std::span<uint32_t>(shuffled));
    std::vector<std::vector<uint32_t>> buckets(p.size());
    for (uint32_t id : shuffled) {
      float u = rng.uniform_f32_23bit();
      size_t level = p.size() - 1;
      for (size_t l = 0; l < p.size(); ++l) {
        if (u < p[l]) {
          level = l;
          break;
        }
        u -= p[l];
      }
      buckets[level].push_back(id);
    }
    max_level_ = 0;
    for (size_t l = 0; l < buckets.size(); ++l) {
      if (!buckets[l].empty()) max_level_ = l;
    }
    order_.reserve(size_t(n));
    node_level_.reserve(size_t(n));
    count_at_least_.assign(max_level_ + 2, 0);
    for (size_t l = max_level_ + 1; l-- > 0;) {
      order_.insert(order_.end(), buckets[l].begin(), buckets[l].end());
      node_level_.insert(node_level_.end(), buckets[l].size(), uint8_t(l));
      count_at_least_[l] = order_.size();
    }
  }

  // Inserts the nodes at insertion positions [first, first + len): searches, reverse links,
  // then the single writer.
  void insert_batch(size_t first, size_t len, bool batch) {
    if (plans_.size() < len) plans_.resize(len);
    if (len == 1) {
      plan(first, plans_[0]);
    } else {
      parallel_for(len, [&](size_t i) { plan(first + i, plans_[i]); }, 1);
    }

    links_.clear();
    for (size_t i = 0; i < len; ++i) {
      for (size_t l = 0; l <= plans_[i].top; ++l) {
        const LevelPlan& lp = plans_[i].levels[l];
        for (size_t j = 0; j < lp.list.size(); ++j) {
          links_.push_back({uint32_t(l), lp.list[j], uint32_t(i), lp.node, lp.list_sims[j]});
        }
      }
    }
    if (len > 1) std::sort(links_.begin(), links_.end());

    // One group per (level, target): links_[group_begin_[g] .. group_begin_[g + 1]).
    group_begin_.clear();
    merged_begin_.clear();
    size_t merged_size = 0;
    for (size_t i = 0; i < links_.size(); ++i) {
      if (i == 0 || links_[i].level != links_[i - 1].level ||
          links_[i].target != links_[i - 1].target) {
        group_begin_.push_back(i);
        merged_begin_.push_back(merged_size);
        merged_size += size_t(graphs_[links_[i].level].capacity());
      }
    }
    const size_t n_groups = group_begin_.size();
    group_begin_.push_back(links_.size());
    if (merged_ids_.size() < merged_size) {
      merged_ids_.resize(merged_size);
      merged_sims_.resize(merged_size);
    }
    merged_len_.resize(n_groups);
    if (len == 1) {
      for (size_t g = 0; g < n_groups; ++g) merge_group(g);
    } else {
      parallel_for(n_groups, [&](size_t g) { merge_group(g); });
    }

    // A group's list is written with the link of its last contributor.
    writes_.resize(n_groups);
    for (size_t g = 0; g < n_groups; ++g) {
      const ReverseLink& last = links_[group_begin_[g + 1] - 1];
      writes_[g] = {last.batch_index, last.level, uint32_t(g)};
    }
    if (len > 1) std::sort(writes_.begin(), writes_.end());
    size_t next_write = 0;
    for (size_t i = 0; i < len; ++i) {
      const NodePlan& p = plans_[i];
      for (size_t l = 0; l <= p.top; ++l) {
        updates_.clear();
        for (; next_write < n_groups && writes_[next_write][0] == i && writes_[next_write][1] == l;
             ++next_write) {
          const size_t g = writes_[next_write][2];
          updates_.push_back({links_[group_begin_[g]].target,
                              {merged_ids_.data() + merged_begin_[g], merged_len_[g]}});
        }
        link(p, l, batch);
      }
    }
    check_invariant(next_write == n_groups, "HNSW batch left reverse links unwritten");
  }

  // The search half of inserting the node at insertion position `pos`: descends the levels and
  // selects its list on each level it belongs to. Reads the graph only.
  void plan(size_t pos, NodePlan& out) const {
    HnswScratchPool::Lease lease(scratch_pool_);
    Scratch& s = *lease;
    const uint64_t external = order_[pos];
    const size_t node_level = node_level_[pos];
    const size_t dim = vecs_.dim;
    s.query.resize(dim);
    vecs_.k->widen_f16(vecs_.row(external), s.query.data(), dim);
    const float* q = s.query.data();
    size_t widest = 0;
    for (const GrowableGraph& g : graphs_) widest = std::max<size_t>(widest, g.capacity());
    if (s.list_buf.size() < widest) s.list_buf.resize(widest);

    out.external = external;
    out.top = std::min(node_level, max_level_);
    if (out.levels.size() < out.top + 1) out.levels.resize(out.top + 1);

    // The entry node is local id 0 of the top level; with a single level, its row number.
    const uint32_t entry = max_level_ > 0 ? 0u : order_[0];
    Cand c{vecs_.score(q, GrowingView(graphs_[max_level_]).row(entry)), entry};
    for (size_t l = max_level_; l > node_level; --l) {
      c = greedy_walk(GrowingView(graphs_[l]), vecs_, q, c, s);
    }
    for (size_t l = out.top; l >= 1; --l) {
      c = insert_at_level(l, uint32_t(pos), q, c, s, out.levels[l]);
    }
    if (max_level_ > 0) {
      c.id = uint32_t(upper_ids_mapping_[c.id]);
      c.sim = vecs_.score(q, c.id);
    }
    insert_at_level(0, uint32_t(external), q, c, s, out.levels[0]);
  }

  // Search and list selection of `node` (local id) at level l from `entry`; returns the entry for
  // the level below: the least similar of the beam's results.
  Cand insert_at_level(size_t l, uint32_t node, const float* q, Cand entry, Scratch& s,
                       LevelPlan& out) const {
    const GrowingView level(graphs_[l]);
    beam_search(level, vecs_, q, entry, ef_, 0.0f, s);
    const Cand next_entry = s.results.front();
    select_neighbours(std::span<const Cand>(s.results), size_t(graphs_[l].max_degree()), level,
                      vecs_, s.pool, s.selected_rows, s.selected);
    out.clear();
    out.node = node;
    const f16* node_row = vecs_.row(level.row(node));
    for (const Cand& x : s.selected) {
      out.list.push_back(x.id);
      out.list_sims.push_back(vecs_.dot16(node_row, vecs_.row(level.row(x.id))));
    }
    return next_entry;
  }

  // The reverse links of group g in batch order: each rewrite selects from the target's list as
  // the previous one left it (its current list for the first), gathered into a WorseFirst heap
  // array, plus the new node.
  void merge_group(size_t g) {
    HnswScratchPool::Lease lease(scratch_pool_);
    Scratch& s = *lease;
    const ReverseLink* const first = links_.data() + group_begin_[g];
    const ReverseLink* const last = links_.data() + group_begin_[g + 1];
    const GrowableGraph& graph = graphs_[first->level];
    const GrowingView level(graph);
    const size_t k = size_t(graph.max_degree());
    const size_t capacity = size_t(graph.capacity());
    const uint32_t u = first->target;
    const float* cached = slot_sims_[first->level].data() + size_t(u) * capacity;

    if (s.list_buf.size() < capacity) s.list_buf.resize(capacity);
    std::vector<Cand>& current = s.reverse_selected;
    current.clear();
    const size_t n_current = graph.read_neighbours(u, s.list_buf.data());
    for (size_t i = 0; i < n_current; ++i) current.push_back({cached[i], s.list_buf[i]});
    std::vector<Cand>& gathered = s.reverse_candidates;
    for (const ReverseLink* r = first; r != last; ++r) {
      gathered.clear();
      for (const Cand& x : current) {
        gathered.push_back(x);
        std::push_heap(gathered.begin(), gathered.end(), WorseFirst{});
      }
      gathered.push_back({r->sim, r->from});
      std::push_heap(gathered.begin(), gathered.end(), WorseFirst{});
      select_neighbours(std::span<const Cand>(gathered), k, level, vecs_, s.pool, s.selected_rows,
                        current);
    }
    uint32_t* ids = merged_ids_.data() + merged_begin_[g];
    float* sims = merged_sims_.data() + merged_begin_[g];
    for (size_t i = 0; i < current.size(); ++i) {
      ids[i] = current[i].id;
      sims[i] = current[i].sim;
    }
    merged_len_[g] = current.size();
  }

  // The single writer: links a planned node on level l with the rewrites in updates_.
  void link(const NodePlan& p, size_t l, bool batch) {
    const LevelPlan& lp = p.levels[l];
    if (batch) {
      graphs_[l].link_batch(lp.node, lp.list, updates_);
    } else {
      const std::optional<uint64_t> external =
          l > 0 ? std::optional<uint64_t>(p.external) : std::nullopt;
      graphs_[l].link(lp.node, lp.list, external, updates_);
    }
    float* sims = slot_sims_[l].data();
    const size_t capacity = size_t(graphs_[l].capacity());
    std::copy(lp.list_sims.begin(), lp.list_sims.end(), sims + size_t(lp.node) * capacity);
    for (const ListUpdate& update : updates_) {
      const size_t offset = size_t(update.neighbours.data() - merged_ids_.data());
      std::copy(merged_sims_.begin() + ptrdiff_t(offset),
                merged_sims_.begin() + ptrdiff_t(offset + update.neighbours.size()),
                sims + size_t(update.node) * capacity);
    }
  }

  Vectors vecs_;
  uint64_t m_;
  size_t ef_;
  size_t max_level_ = 0;
  std::vector<uint32_t> order_;           // insertion order (rows), top level first
  std::vector<uint8_t> node_level_;       // level of order_[pos]
  std::vector<uint64_t> count_at_least_;  // [l] = nodes of level l or higher
  std::vector<GrowableGraph> graphs_;     // [l] = level l
  std::vector<std::vector<float>> slot_sims_;
  std::vector<uint64_t> upper_ids_mapping_;
  // Per-batch working memory, reused.
  std::vector<NodePlan> plans_;
  std::vector<ReverseLink> links_;
  std::vector<size_t> group_begin_;   // group g is links_[group_begin_[g] .. [g + 1])
  std::vector<size_t> merged_begin_;  // group g's new list starts at merged_*_[merged_begin_[g]]
  std::vector<uint32_t> merged_ids_;
  std::vector<float> merged_sims_;
  std::vector<size_t> merged_len_;
  std::vector<std::array<uint32_t, 3>> writes_;  // (batch index, level, group), in write order
  std::vector<ListUpdate> updates_;
};

}  // namespace

namespace hnsw_detail {

std::vector<float> level_probabilities(uint64_t n, uint64_t m) {
  const float ml = 1.0f / std::log(float(m));
  const float threshold = 1.0f / float(n);
  std::vector<float> p;
  for (size_t l = 0;; ++l) {
    const float pl = std::exp(-float(l) / ml) * (1.0f - std::exp(-1.0f / ml));
    // The negated test also stops on NaN, which a degenerate m would produce.
    if (!(pl >= threshold)) break;
    p.push_back(pl);
  }
  return p;
}

}  // namespace hnsw_detail

HNSW::HNSW(std::vector<Graph> levels, std::vector<uint64_t> upper_ids_mapping,
           DenseDatasetGeneric<f16> node_vectors, uint64_t m, uint64_t entry_point)
    : levels_(std::move(levels)),
      upper_ids_mapping_(std::move(upper_ids_mapping)),
      node_vectors_(std::move(node_vectors)),
      m_(m),
      entry_point_(entry_point),
      scratch_(std::make_shared<HnswScratchPool>()) {}

void check_hnsw_m(uint64_t m) {
  // m = 1 gives an empty level table (every node would be on no level) and m = 0 a meaningless
  // one; a degree beyond 2^31 cannot be stored in any case.
  if (m < 2 || m > (uint64_t(1) << 31)) {
    throw value_error(format("hnsw_m must be between 2 and 2147483648, got {}", m));
  }
}

HNSW HNSW::build(DenseDatasetGeneric<f16> node_vectors, uint64_t m, uint64_t ef_construction) {
  const uint64_t n = node_vectors.n_vecs();
  if (n < 2) {
    throw value_error(
        format("Cannot build an HNSW graph over {} centroid(s): at least 2 are needed", n));
  }
  if (n >= uint64_t(EMPTY_SLOT)) {
    throw value_error(
        format("Cannot build an HNSW graph over {} centroids: at most {} are "
               "supported",
               n, uint64_t(EMPTY_SLOT) - 1));
  }
  check_hnsw_m(m);
  Builder builder(node_vectors, m, ef_construction);
  return builder.run(std::move(node_vectors));
}

std::vector<ScoredNode> HNSW::search(std::span<const float> query, uint64_t ef, float eps) const {
  std::vector<ScoredNode> out;
  search(query, ef, eps, out);
  return out;
}

void HNSW::search(std::span<const float> query, uint64_t ef, float eps,
                  std::vector<ScoredNode>& out) const {
  check_invariant(query.size() == node_vectors_.dim(),
                  "Query vector length exceeds quantizer input dimension.");
  check_invariant(!levels_.empty(), "HNSW has no levels");
  out.clear();
  if (ef == 0) return;
  search_from(query, descend(query), ef, eps, out);
}

BeamStart HNSW::descend(std::span<const float> query) const {
  check_invariant(query.size() == node_vectors_.dim(),
                  "Query vector length exceeds quantizer input dimension.");
  check_invariant(!levels_.empty(), "HNSW has no levels");
  HnswScratchPool::Lease lease(*scratch_);
  Scratch& s = *lease;
  const Vectors vecs(node_vectors_);
  const float* q = query.data();

  const FrozenView top(levels_.front());
  Cand c{vecs.score(q, top.row(uint32_t(entry_point_))), uint32_t(entry_point_)};
  for (size_t i = 0; i + 1 < levels_.size(); ++i) {
    c = greedy_walk(FrozenView(levels_[i]), vecs, q, c, s);
  }
  if (levels_.size() > 1) c.id = uint32_t(upper_ids_mapping_[c.id]);
  return {c.id, c.sim};
}

void HNSW::search_from(std::span<const float> query, BeamStart start, uint64_t ef, float eps,
                       std::vector<ScoredNode>& out) const {
  check_invariant(query.size() == node_vectors_.dim(),
                  "Query vector length exceeds quantizer input dimension.");
  check_invariant(!levels_.empty(), "HNSW has no levels");
  check_invariant(start.node < levels_.back().n_nodes(), "HNSW beam start is not a node");
  out.clear();
  if (ef == 0) return;
  HnswScratchPool::Lease lease(*scratch_);
  Scratch& s = *lease;
  const Vectors vecs(node_vectors_);
  const float* q = query.data();

  const FrozenView bottom(levels_.back());
  beam_search(bottom, vecs, q, Cand{start.similarity, start.node}, size_t(ef), eps, s);
  // The result heap sorted by its own order is most similar first.
  std::sort_heap(s.results.begin(), s.results.end(), WorseFirst{});
  out.reserve(s.results.size());
  for (const Cand& r : s.results) out.push_back({bottom.row(r.id), r.sim});
}

void HNSW::validate() const {
  const uint64_t n = node_vectors_.n_vecs();
  if (levels_.empty()) throw value_error("HNSW has no levels");
  if (n >= uint64_t(EMPTY_SLOT)) {
    throw value_error(format("HNSW has {} node vectors, more than 32-bit ids can name", n));
  }
  for (size_t i = 0; i < levels_.size(); ++i) {
    try {
      levels_[i].validate(n);
    } catch (const Error& e) {
      throw value_error(format("HNSW level {} (from the top): {}", i, e.what()));
    }
  }
  const Graph& bottom = levels_.back();
  if (!bottom.ids_mapping() && bottom.n_nodes() != n) {
    throw value_error(
        format("HNSW level 0 has {} nodes but there are {} node vectors", bottom.n_nodes(), n));
  }
  // A descent carries a local id from each upper level to the one below it.
  for (size_t i = 0; i + 2 < levels_.size(); ++i) {
    if (levels_[i].n_nodes() > levels_[i + 1].n_nodes()) {
      throw value_error(
          format("HNSW level {} (from the top) has more nodes than the level below", i));
    }
  }
  if (levels_.front().n_nodes() == 0 || entry_point_ >= levels_.front().n_nodes()) {
    throw value_error(format("HNSW entry point {} is not a node of the top level ({} nodes)",
                             entry_point_, levels_.front().n_nodes()));
  }
  if (levels_.size() > 1) {
    const uint64_t expected = levels_[levels_.size() - 2].n_nodes();
    if (upper_ids_mapping_.size() != expected) {
      throw value_error(format("HNSW upper_ids_mapping has {} entries, expected {}",
                               upper_ids_mapping_.size(), expected));
    }
    for (uint64_t id : upper_ids_mapping_) {
      if (id >= bottom.n_nodes()) {
        throw value_error(
            format("HNSW upper_ids_mapping names node {} of only {}", id, bottom.n_nodes()));
      }
    }
  } else if (!upper_ids_mapping_.empty()) {
    throw value_error("HNSW with a single level has a non-empty upper_ids_mapping");
  }
}

uint64_t HNSW::memory_size() const {
  uint64_t bytes = 32 + 2 * uint64_t(node_vectors_.data().size());
  for (const Graph& level : levels_) bytes += level.memory_size();
  return bytes;
}

}  // namespace orvanel
