// Token groups: the positions of the token vectors that share one token-type id.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvanel {

struct TokenGroup {
  uint64_t token_id = 0;
  // Row numbers of this type's vectors in the corpus, ascending; never empty.
  std::vector<uint64_t> positions;
};

// Groups the positions 0 .. n-1 of `token_ids` by id: one group per distinct id, groups in
// ascending id order, positions ascending within a group. A fixed order (rather than a hash
// map's) keeps every tie broken by the allocation and the centroid table layout reproducible.
// More than 2^32 - 1 distinct ids is an Error (centroid ids are 32-bit).
std::vector<TokenGroup> group_by_token_id(std::span<const uint64_t> token_ids);

}  // namespace orvanel
