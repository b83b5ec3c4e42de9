#include "tac/token_groups.hpp"

#include <algorithm>
#include <unordered_map>

#include "support/errors.hpp"

namespace orvanel {

std::vector<TokenGroup> group_by_token_id(std::span<const uint64_t> token_ids) {
  const size_t n = token_ids.size();
  if (n == 0) return {};
  // Give every distinct id a slot in first-seen order, counting its tokens, so that each group's
  // positions are allocated once. Small id ranges (the usual vocabulary ids) index a flat table;
  // anything sparser goes through a hash map.
  const uint64_t max_id = *std::max_element(token_ids.begin(), token_ids.end());
  constexpr uint32_t kNoSlot = UINT32_MAX;
  std::vector<uint32_t> dense_slot;
  std::unordered_map<uint64_t, uint32_t> sparse_slot;
  const bool dense = max_id < uint64_t(4) * n + 65536;
  if (dense) {
    dense_slot.assign(size_t(max_id) + 1, kNoSlot);
  } else {
    sparse_slot.reserve(std::min<size_t>(n, size_t(1) << 20));
  }
  auto slot_of = [&](uint64_t id) -> uint32_t& {
    if (dense) return dense_slot[size_t(id)];
    return sparse_slot.try_emplace(id, kNoSlot).first->second;
  };
  std::vector<TokenGroup> groups;
  std::vector<uint64_t> counts;
  for (size_t i = 0; i < n; ++i) {
    uint32_t& slot = slot_of(token_ids[i]);
    if (slot == kNoSlot) {
      // Centroid ids are 32-bit, so more types than that could not be indexed anyway.
      if (groups.size() == kNoSlot) throw value_error("too many distinct token ids");
      slot = uint32_t(groups.size());
      groups.push_back(TokenGroup{token_ids[i], {}});
      counts.push_back(0);
    }
    ++counts[slot];
  }
  for (size_t g = 0; g < groups.size(); ++g) groups[g].positions.reserve(size_t(counts[g]));
  for (size_t i = 0; i < n; ++i) groups[slot_of(token_ids[i])].positions.push_back(i);
  std::sort(groups.begin(), groups.end(),
            [](const TokenGroup& a, const TokenGroup& b) { return a.token_id < b.token_id; });
  return groups;
}

}  // namespace orvanel
