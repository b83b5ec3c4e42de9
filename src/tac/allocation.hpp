// Damped Spread Centroid Allocation: divides the TAC centroid budget among token types.
//
// Rare types get a fixed share (1 centroid below the micro threshold, 2 below the small one);
// the rest of the budget goes to the frequent ("active") types in proportion to
// spread x sqrt(count), where spread is the mean squared distance of the type's vectors to their
// mean. The shares are rounded, raised to ALLOC_FLOOR, capped at count / MIN_POINTS_PER_CENTROID
// (at least ALLOC_FLOOR), and reconciled so that the total equals the budget whenever the budget
// is at least the minimum TAC budget (tail + ALLOC_FLOOR per active type).
//
// The report of every phase goes to standard output; the three ranked listings only when
// `verbose` is set.
//
// Vectors with NaN or infinite values make the score sum unusable: every active type then gets
// the same share, and NaN scores and fractions rank after all numbers (in the listings too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

#include "tac/token_groups.hpp"
#include "vectors/f16.hpp"

namespace orvanel {

// Least number of centroids of an active token type.
inline constexpr uint64_t ALLOC_FLOOR = 4;
// An active type gets at most count / MIN_POINTS_PER_CENTROID centroids (but at least the floor)
// before the final surplus distribution.
inline constexpr uint64_t MIN_POINTS_PER_CENTROID = 39;

// The class of a token type by its number of vectors: micro below micro_threshold (1 centroid),
// else active from small_threshold on, else small (2 centroids).
enum class TokenClass { micro, small, active };
inline TokenClass token_class(uint64_t count, uint64_t micro_threshold, uint64_t small_threshold) {
  if (count < micro_threshold) return TokenClass::micro;
  return count >= small_threshold ? TokenClass::active : TokenClass::small;
}

// How many token types fall in each class.
struct TokenClassCounts {
  uint64_t micro = 0;
  uint64_t small = 0;
  uint64_t active = 0;

  void add(TokenClass c) {
    micro += c == TokenClass::micro;
    small += c == TokenClass::small;
    active += c == TokenClass::active;
  }
  // The centroids of the fixed shares.
  uint64_t tail() const { return micro + 2 * small; }
  // The least budget with which every active type reaches the floor: the minimum TAC budget.
  uint64_t minimum_budget() const { return tail() + ALLOC_FLOOR * active; }
};

// Token id -> number of centroids, in ascending token id.
using AllocationMap = std::map<uint64_t, uint64_t>;

// groups: as made by group_by_token_id (strictly ascending ids, positions below the number of
//         rows); a violation is an InternalFault.
// vectors: the corpus, row-major f16 with `dim` (> 0) columns; only the rows of active types are
//          read.
// budget: the total number of centroids; micro_threshold / small_threshold: a type with fewer
//         vectors than micro is "micro" (1 centroid), else with fewer than small is "small"
//         (2 centroids), else active.
// Returns an entry for every token id, except when there is no active type or no budget left
// after the tail: then only micro and small types have entries.
AllocationMap allocate_damped_spread(std::span<const TokenGroup> groups,
                                     std::span<const f16> vectors, size_t dim, uint64_t budget,
                                     uint64_t micro_threshold, uint64_t small_threshold,
                                     bool verbose);

}  // namespace orvanel
