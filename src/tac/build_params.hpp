// Automatic TAC budget and thresholds, derived from the token-id stream alone.
//
// Used by the module function auto_build_params, the index build entry points and Tac.train
// whenever the caller leaves a parameter unset. Pure: prints nothing and cannot fail; the
// saturation warning is handed back for the caller to issue as a Python UserWarning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orvanel {

struct AutoBuildParams {
  // The budget to use: an explicit total lowered to sat_cap, else the automatic estimate.
  uint64_t total_centroids = 0;
  // The explicit thresholds when given, else the automatic ones.
  uint64_t micro_threshold = 0;
  uint64_t small_threshold = 0;
  // The largest budget the allocation's per-type caps and fixed tail shares can absorb:
  // (sum of active counts) / MIN_POINTS_PER_CENTROID + micro types + 2 x small types.
  uint64_t sat_cap = 0;
  // The power-of-two size term, 2^round(log2(max(n, 128) / 128)).
  uint64_t formula = 0;
  // An explicit total was above sat_cap (and was lowered to it).
  bool exceeds_saturation = false;
  // Set exactly when exceeds_saturation is: the text of the UserWarning the caller issues
  // ("total_centroids=... exceeds the saturation point (...). Capping to ...").
  std::optional<std::string> warning;
};

// ids: the token id of every token vector. total / micro / small: explicit values, or nullopt
// for the automatic ones. The automatic small threshold is twice the automatic micro threshold,
// even when an explicit micro is given.
AutoBuildParams compute_build_params(std::span<const uint32_t> ids, std::optional<uint64_t> total,
                                     std::optional<uint64_t> micro, std::optional<uint64_t> small);

// The same over 64-bit ids, each reduced to its low 32 bits (as the index build entry points
// and Tac.train do), without copying them.
AutoBuildParams compute_build_params(std::span<const uint64_t> ids, std::optional<uint64_t> total,
                                     std::optional<uint64_t> micro, std::optional<uint64_t> small);

// The two terms that depend on the number of tokens alone (n is raised to 128 first):
// the size term 2^round(log2(n / 128)), and the automatic micro threshold
// 2^round(log2(n^0.25)) kept within 32 .. 128.
uint64_t build_params_formula(uint64_t n_tokens);
uint64_t auto_micro_threshold(uint64_t n_tokens);

}  // namespace orvanel
