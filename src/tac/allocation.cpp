#include "tac/allocation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <string_view>
#include <vector>

#include "support/errors.hpp"
#include "support/ordering.hpp"
#include "support/output.hpp"
#include "support/parallel.hpp"
#include "support/text.hpp"
#include "vectors/kernels.hpp"

namespace orvanel {
namespace {

template <class... Args>
void say(std::string_view pattern, const Args&... args) {
  write_stdout(format(pattern, args...));
}

struct SpreadRecord {
  uint64_t token_id = 0;
  uint64_t count = 0;
  double spread = 0;
  double score = 0;
  double share = 0;  // of the budget left after the tail, before bounding
};

struct BoundedAllocation {
  uint64_t token_id = 0;
  uint64_t count = 0;
  uint64_t cap = 0;
  uint64_t alloc = 0;
  double frac = 0;
  bool capped = false;
};

// Indices 0 .. n-1 stably sorted by key(i), descending.
template <class Key>
std::vector<size_t> ranked(size_t n, Key key) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) > key(b); });
  return order;
}

// Indices 0 .. n-1 stably sorted by key(i), descending, NaN last.
template <class Key>
std::vector<size_t> ranked_nan_last(size_t n, Key key) {
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return descending_nan_last(key(a), key(b)); });
  return order;
}

// Mean squared distance of a type's vectors to their mean, summed over the components. The mean
// is accumulated in f32 in group order and scaled by the f32 reciprocal of the count; squared
// differences are summed in f32 within a row (eight lanes, then folded) and in f64 across rows.
double token_spread(const f16* vectors, size_t dim, uint64_t n_rows,
                    const std::vector<uint64_t>& positions) {
  const size_t m = positions.size();
  if (m == 0) return 0.0;
  const auto widen = kernels().widen_f16;
  std::vector<float> mean(dim, 0.0f);
  std::vector<float> row(dim);
  for (uint64_t p : positions) {
    check_invariant(p < n_rows, "token group position out of range");
    widen(vectors + p * dim, row.data(), dim);
    for (size_t d = 0; d < dim; ++d) mean[d] += row[d];
  }
  const float inv_m = 1.0f / float(m);
  for (float& v : mean) v *= inv_m;

  double total = 0.0;
  for (uint64_t p : positions) {
    widen(vectors + p * dim, row.data(), dim);
    float lanes[8] = {};
    size_t d = 0;
    for (; d + 8 <= dim; d += 8) {
      for (size_t j = 0; j < 8; ++j) {
        const float diff = row[d + j] - mean[d + j];
        lanes[j] += diff * diff;
      }
    }
    float row_total = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) +
                      ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
    for (; d < dim; ++d) {
      const float diff = row[d] - mean[d];
      row_total += diff * diff;
    }
    total += double(row_total);
  }
  return total / double(m);
}

// Moves up to `wanted` units one at a time, pass after pass over `order`: in each pass every
// record that still has room (room[i] units in all) takes one unit, and the pass stops the
// moment `wanted` units have moved; passes end once one moves nothing. Adds each record's units
// to taken[i] and returns the number moved. Computed directly rather than pass by pass, so a
// large imbalance costs O(records x log(room)) instead of one pass per unit.
uint64_t move_in_passes(const std::vector<size_t>& order, const std::vector<uint64_t>& room,
                        uint64_t wanted, std::vector<uint64_t>& taken) {
  uint64_t max_room = 0;
  for (size_t i : order) max_room = std::max(max_room, room[i]);
  // moved_after(k): units moved by k full passes.
  auto moved_after = [&](uint64_t k) {
    uint64_t sum = 0;
    for (size_t i : order) sum += std::min(k, room[i]);
    return sum;
  };
  // The largest number of full passes that does not overshoot.
  uint64_t lo = 0;
  uint64_t hi = max_room;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo + 1) / 2;
    if (moved_after(mid) <= wanted) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  uint64_t moved = 0;
  for (size_t i : order) {
    const uint64_t units = std::min(lo, room[i]);
    taken[i] += units;
    moved += units;
  }
  // A last, partial pass when the full passes fell short and room is left.
  for (size_t i : order) {
    if (moved == wanted) break;
    if (room[i] > lo) {
      ++taken[i];
      ++moved;
    }
  }
  return moved;
}

uint64_t saturating_u64(double rounded) {
  if (!(rounded < 18446744073709551616.0)) return UINT64_MAX;
  return rounded <= 0 ? 0 : uint64_t(rounded);
}

uint64_t total_of(const AllocationMap& allocation) {
  uint64_t total = 0;
  for (const auto& [id, k] : allocation) total += k;
  return total;
}

// The types of each class, as indices into the groups.
struct ClassifiedGroups {
  std::vector<size_t> micro;
  std::vector<size_t> small;
  std::vector<size_t> active;
  uint64_t tail() const { return TokenClassCounts{micro.size(), small.size(), 0}.tail(); }
};

// Phase 1: the tail gets fixed shares.
ClassifiedGroups classify(std::span<const TokenGroup> groups, uint64_t micro_threshold,
                          uint64_t small_threshold) {
  say("\n--- Phase 1: Tail Handling ---\n");
  ClassifiedGroups classes;
  for (size_t g = 0; g < groups.size(); ++g) {
    switch (token_class(groups[g].positions.size(), micro_threshold, small_threshold)) {
      case TokenClass::micro:
        classes.micro.push_back(g);
        break;
      case TokenClass::small:
        classes.small.push_back(g);
        break;
      case TokenClass::active:
        classes.active.push_back(g);
        break;
    }
  }
  const uint64_t n_micro = classes.micro.size();
  const uint64_t n_small = classes.small.size();
  say("Micro tokens (< {}): {} tokens \xE2\x86\x92 {} centroids\n", micro_threshold, n_micro,
      n_micro);
  say("Small tokens ({}-{}): {} tokens \xE2\x86\x92 {} centroids\n", micro_threshold,
      small_threshold, n_small, 2 * n_small);
  say("Active tokens (\xE2\x89\xA5 {}): {} tokens\n", small_threshold, classes.active.size());
  say("Tail budget used: {}\n", classes.tail());
  return classes;
}

// Phase 2: damped scores, spread x sqrt(count), and each active type's share of `remaining` in
// proportion to its score; with no usable score (all spreads 0, or NaN) every type gets the same.
std::vector<SpreadRecord> damped_scores(std::span<const TokenGroup> groups,
                                        const std::vector<size_t>& active_groups,
                                        std::span<const f16> vectors, size_t dim,
                                        uint64_t remaining, bool verbose) {
  say("\n--- Phase 2: Damped Scoring ---\n");
  say("Computing spread measures for {} active tokens...\n", active_groups.size());
  const uint64_t n_rows = vectors.size() / dim;
  const auto spread_start = std::chrono::steady_clock::now();
  std::vector<SpreadRecord> spreads(active_groups.size());
  parallel_for(
      active_groups.size(),
      [&](size_t a) {
        const TokenGroup& group = groups[active_groups[a]];
        spreads[a].token_id = group.token_id;
        spreads[a].count = group.positions.size();
        spreads[a].spread = token_spread(vectors.data(), dim, n_rows, group.positions);
      },
      1);
  say("\xE2\x9C\x93 Spread computation in {:.2}\n", Duration::since(spread_start));

  double score_sum = 0.0;
  for (SpreadRecord& record : spreads) {
    record.score = record.spread * std::sqrt(double(record.count));
    score_sum += record.score;
  }
  if (verbose) {
    say("\nTop 10 damped scores:\n");
    const auto order = ranked_nan_last(spreads.size(), [&](size_t i) { return spreads[i].score; });
    for (size_t rank = 0; rank < std::min<size_t>(10, order.size()); ++rank) {
      const SpreadRecord& r = spreads[order[rank]];
      say("  {}. Token {}: count={}, spread={:.4}, score={:.4}\n", rank + 1, r.token_id, r.count,
          r.spread, r.score);
    }
  }
  for (SpreadRecord& record : spreads) {
    record.share = score_sum > 0 ? (record.score / score_sum) * double(remaining)
                                 : double(remaining) / double(spreads.size());
  }
  return spreads;
}

// Phase 3: round, raise to the floor, cap at count / MIN_POINTS_PER_CENTROID.
std::vector<BoundedAllocation> bound(const std::vector<SpreadRecord>& spreads, bool verbose) {
  say("\n--- Phase 3: Bounding ---\n");
  std::vector<BoundedAllocation> records(spreads.size());
  for (size_t a = 0; a < spreads.size(); ++a) {
    BoundedAllocation& r = records[a];
    r.token_id = spreads[a].token_id;
    r.count = spreads[a].count;
    r.cap = std::max(r.count / MIN_POINTS_PER_CENTROID, ALLOC_FLOOR);
    const double share = spreads[a].share;
    const double floored =
        std::isnan(share) ? double(ALLOC_FLOOR) : std::max(share, double(ALLOC_FLOOR));
    const uint64_t rounded = saturating_u64(std::round(floored));
    r.alloc = std::min(r.cap, rounded);
    r.capped = rounded > r.cap;
    r.frac = floored - std::floor(floored);
  }
  uint64_t at_floor = 0;
  uint64_t at_cap = 0;
  for (const BoundedAllocation& r : records) {
    at_floor += r.alloc == ALLOC_FLOOR;
    at_cap += r.capped;
  }
  say("Tokens hitting floor ({}): {}\n", ALLOC_FLOOR, at_floor);
  say("Tokens hitting cap: {}\n", at_cap);
  if (verbose) {
    say("\nTop 5 provisional allocations:\n");
    const auto order = ranked(records.size(), [&](size_t i) { return records[i].alloc; });
    for (size_t rank = 0; rank < std::min<size_t>(5, order.size()); ++rank) {
      const BoundedAllocation& r = records[order[rank]];
      say("  {}. Token {}: {} vectors \xE2\x86\x92 {} centroids ({:.0} vecs/centroid){}\n",
          rank + 1, r.token_id, r.count, r.alloc, double(r.count) / double(r.alloc),
          r.capped ? " (CAPPED)" : "");
    }
  }
  return records;
}

// Phase 4 when over budget: takes centroids from the largest allocations first, never below
// the floor.
void remove_deficit(std::vector<BoundedAllocation>& records, uint64_t deficit) {
  const auto order = ranked(records.size(), [&](size_t i) { return records[i].alloc; });
  std::vector<uint64_t> room(records.size());
  for (size_t i = 0; i < records.size(); ++i) room[i] = records[i].alloc - ALLOC_FLOOR;
  std::vector<uint64_t> removed_from(records.size(), 0);
  const uint64_t removed = move_in_passes(order, room, deficit, removed_from);
  for (size_t i = 0; i < records.size(); ++i) records[i].alloc -= removed_from[i];
  if (removed < deficit) {
    say("Warning: cannot remove more centroids without going below floor\n");
  }
  say("Removed {} deficit centroids\n", removed);
}

// Phase 4 when under budget: first to uncapped types with the largest fractional parts, up to
// their caps; whatever is left goes round all types by fractional part, caps no longer applying.
void distribute_surplus(std::vector<BoundedAllocation>& records, uint64_t surplus) {
  std::vector<size_t> uncapped;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!records[i].capped) uncapped.push_back(i);
  }
  std::stable_sort(uncapped.begin(), uncapped.end(), [&](size_t a, size_t b) {
    return descending_nan_last(records[a].frac, records[b].frac);
  });
  std::vector<uint64_t> room(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    room[i] = records[i].alloc < records[i].cap ? records[i].cap - records[i].alloc : 0;
  }
  std::vector<uint64_t> added_to(records.size(), 0);
  const uint64_t added = move_in_passes(uncapped, room, surplus, added_to);
  for (size_t i = 0; i < records.size(); ++i) records[i].alloc += added_to[i];
  const uint64_t rest = surplus - added;
  if (rest > 0) {
    say("Still {} surplus after non-capped pass; distributing by fractional remainder\n", rest);
    const auto by_frac = ranked_nan_last(records.size(), [&](size_t i) { return records[i].frac; });
    // Walking the order cyclically hands every type rest / T, and one more to the first
    // rest % T.
    const uint64_t per_record = rest / records.size();
    const uint64_t extra = rest % records.size();
    for (size_t k = 0; k < by_frac.size(); ++k) {
      records[by_frac[k]].alloc += per_record + (k < extra ? 1 : 0);
    }
  }
  say("Distributed {} surplus centroids\n", added);
}

// Phase 4: make the total match the budget.
void reconcile(std::vector<BoundedAllocation>& records, uint64_t tail, uint64_t budget) {
  say("\n--- Phase 4: Budget Reconciliation ---\n");
  uint64_t active_total = 0;
  for (const BoundedAllocation& r : records) active_total += r.alloc;
  const uint64_t current = tail + active_total;
  const int64_t diff = int64_t(budget - current);
  say("Current: {} (tail: {}, active: {}), target: {}, diff: {}\n", current, tail, active_total,
      budget, diff);
  if (diff < 0) {
    remove_deficit(records, uint64_t(0) - uint64_t(diff));
  } else if (diff > 0) {
    distribute_surplus(records, uint64_t(diff));
  }
}

void report_summary(std::span<const TokenGroup> groups, const AllocationMap& allocation,
                    uint64_t budget, bool verbose) {
  say("\n=== Damped Spread Allocation Summary ===\n");
  const uint64_t allocated = total_of(allocation);
  say("Total allocated: {}\n", allocated);
  if (allocated == budget) {
    say("\xE2\x9C\x93 Budget exactly matched\n");
  } else {
    say("\xE2\x9A\xA0 Mismatch by {} centroids\n",
        allocated > budget ? allocated - budget : budget - allocated);
  }
  if (!verbose) return;
  say("\nTop 20 allocations:\n");
  // Groups are in ascending id, the map's own order, and every group has an entry here.
  std::vector<uint64_t> values(groups.size());
  for (size_t g = 0; g < groups.size(); ++g) values[g] = allocation.at(groups[g].token_id);
  const auto order = ranked(groups.size(), [&](size_t g) { return values[g]; });
  for (size_t rank = 0; rank < std::min<size_t>(20, order.size()); ++rank) {
    const TokenGroup& group = groups[order[rank]];
    const uint64_t count = group.positions.size();
    say("  {}. Token {}: {} vectors \xE2\x86\x92 {} centroids ({:.2} vecs/centroid)\n", rank + 1,
        group.token_id, count, values[order[rank]], double(count) / double(values[order[rank]]));
  }
}

}  // namespace

AllocationMap allocate_damped_spread(std::span<const TokenGroup> groups,
                                     std::span<const f16> vectors, size_t dim, uint64_t budget,
                                     uint64_t micro_threshold, uint64_t small_threshold,
                                     bool verbose) {
  check_invariant(dim > 0, "allocate_damped_spread: dim must be positive");
  for (size_t g = 1; g < groups.size(); ++g) {
    check_invariant(groups[g - 1].token_id < groups[g].token_id,
                    "allocate_damped_spread: token groups must be in ascending token id order");
  }
  uint64_t total_vectors = 0;
  for (const TokenGroup& group : groups) total_vectors += group.positions.size();

  say("\n=== Damped Spread Centroid Allocation ===\n");
  say("Total vectors: {}\n", total_vectors);
  say("Budget: {} centroids\n", budget);
  say("Thresholds: Micro < {}, Small < {}\n", micro_threshold, small_threshold);
  say("Bounds: Floor = {}, Min points/centroid = {}\n", ALLOC_FLOOR, MIN_POINTS_PER_CENTROID);

  const ClassifiedGroups classes = classify(groups, micro_threshold, small_threshold);
  const uint64_t tail = classes.tail();
  const uint64_t remaining = budget > tail ? budget - tail : 0;
  say("Remaining budget for active tokens: {}\n", remaining);

  AllocationMap allocation;
  for (size_t g : classes.micro) allocation[groups[g].token_id] = 1;
  for (size_t g : classes.small) allocation[groups[g].token_id] = 2;
  if (classes.active.empty() || remaining == 0) {
    say("\n=== Allocation Complete (no active tokens or budget) ===\n");
    say("Total allocated: {}\n", total_of(allocation));
    return allocation;
  }

  const std::vector<SpreadRecord> spreads =
      damped_scores(groups, classes.active, vectors, dim, remaining, verbose);
  std::vector<BoundedAllocation> records = bound(spreads, verbose);
  reconcile(records, tail, budget);
  for (const BoundedAllocation& r : records) allocation[r.token_id] = r.alloc;
  report_summary(groups, allocation, budget, verbose);
  return allocation;
}

}  // namespace orvanel
