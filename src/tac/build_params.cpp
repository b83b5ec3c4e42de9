/*
 * Derives the automatic TAC budget and thresholds from the token-id stream. It counts the tokens
 * of each distinct id, classifies each count with token_class, and sums the active counts into the
 * saturation cap sat_cap. An explicit total is then lowered to that cap; without one, a total is
 * estimated. The two terms that depend only on the token count are powers of two whose exponent is
 * a rounded log2 of the count, with the count raised to at least 128.
 */
#include "tac/build_params.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "support/text.hpp"
#include "tac/allocation.hpp"

namespace orvanel {
namespace {

// round(x), halves away from zero, clamped to 0 .. 2^32 - 1.
uint64_t rounded_exponent(double x) {
  const double r = std::round(x);
  // Negatives, zero and NaN all fail this test and give exponent 0.
  if (!(r > 0)) return 0;
  return r > 4294967295.0 ? 4294967295u : uint64_t(r);
}

uint64_t pow2_saturating(uint64_t e) {
  // A shift of 64 or more bits is undefined in C++, so such exponents saturate instead.
  return e >= 64 ? UINT64_MAX : uint64_t(1) << e;
}

double corpus_size(uint64_t n_tokens) {
  // The floor of 128 keeps log2(n / 128) at zero or above. For example, n = 1000 gives
  // log2(7.8125) ≈ 2.97, which rounds to 3, so the formula is 8.
  return double(std::max<uint64_t>(n_tokens, 128));
}

// Calls visit(count) once per distinct id. Ids from a small range (the usual vocabulary ids)
// are counted in a flat table; sparse ones in a hash map.
template <class Id, class Visit>
void for_each_id_count(std::span<const Id> ids, Visit visit) {
  if (ids.empty()) return;
  uint32_t max_id = 0;
  for (Id id : ids) max_id = std::max(max_id, uint32_t(id));
  // The flat table is used only while max_id < 4n + 65536. For example, 10 ids with a maximum of
  // 70000 exceed 65576 and go to the hash map.
  if (uint64_t(max_id) < uint64_t(4) * ids.size() + 65536) {
    std::vector<uint64_t> counts(size_t(max_id) + 1, 0);
    for (Id id : ids) ++counts[uint32_t(id)];
    for (uint64_t c : counts) {
      if (c > 0) visit(c);
    }
    return;
  }
  std::unordered_map<uint32_t, uint64_t> counts;
  for (Id id : ids) ++counts[uint32_t(id)];
  // The hash map's order is unspecified, but visit only accumulates, so order does not matter.
  for (const auto& [id, c] : counts) visit(c);
}

template <class Id>
AutoBuildParams compute(std::span<const Id> ids, std::optional<uint64_t> total,
                        std::optional<uint64_t> micro, std::optional<uint64_t> small) {
  AutoBuildParams params;
  params.formula = build_params_formula(ids.size());
  const uint64_t micro_auto = auto_micro_threshold(ids.size());
  params.micro_threshold = micro.value_or(micro_auto);
  params.small_threshold = small.value_or(2 * micro_auto);

  TokenClassCounts classes;
  uint64_t active_sum = 0;
  for_each_id_count(ids, [&](uint64_t count) {
    const TokenClass c = token_class(count, params.micro_threshold, params.small_threshold);
    classes.add(c);
    if (c == TokenClass::active) active_sum += count;
  });
  // For example, active counts summing to 3900 give 3900 / 39 = 100, plus one per micro type and
  // two per small type.
  params.sat_cap = active_sum / MIN_POINTS_PER_CENTROID + classes.tail();

  if (total) {
    params.exceeds_saturation = *total > params.sat_cap;
    params.total_centroids = std::min(*total, params.sat_cap);
    if (params.exceeds_saturation) {
      params.warning = format(
          "total_centroids={} exceeds the saturation point ({}). Capping to {}. Extra centroids "
          "beyond this point would be empty.",
          *total, params.sat_cap, params.sat_cap);
    }
  } else {
    // 10 % above the minimum TAC budget for these thresholds.
    const double estimate = std::ceil(1.1 * double(classes.minimum_budget()));
    // 2^64 and above would overflow the conversion to uint64_t, so the estimate saturates.
    const uint64_t estimate_u64 =
        estimate < 18446744073709551616.0 ? uint64_t(estimate) : UINT64_MAX;
    // The size term acts as a floor even above sat_cap. With a minimum budget of 1000 (estimate
    // 1100), sat_cap 900 and formula 1024, the total is max(1024, 900) = 1024.
    params.total_centroids = std::max(params.formula, std::min(params.sat_cap, estimate_u64));
  }
  return params;
}

}  // namespace

uint64_t build_params_formula(uint64_t n_tokens) {
  // Multiplying by 0.0078125 divides by 128. For n = 1,000,000: 7812.5 has log2 ≈ 12.93, which
  // rounds to 13, giving 8192.
  return pow2_saturating(rounded_exponent(std::log2(corpus_size(n_tokens) * 0.0078125)));
}

uint64_t auto_micro_threshold(uint64_t n_tokens) {
  // The fourth root first, then its logarithm (not log2(n) / 4): the rounding of the two
  // steps decides the thresholds at the boundaries 2^22 and 2^26.
  const double root = std::pow(corpus_size(n_tokens), 0.25);
  // For n = 1,000,000 the root is ≈ 31.6 with log2 ≈ 4.98, giving 32. For n at the floor of 128
  // the result is 4, which the clamp raises to 32.
  const uint64_t m = pow2_saturating(rounded_exponent(std::log2(root)));
  return std::clamp<uint64_t>(m, 32, 128);
}

AutoBuildParams compute_build_params(std::span<const uint32_t> ids, std::optional<uint64_t> total,
                                     std::optional<uint64_t> micro, std::optional<uint64_t> small) {
  return compute(ids, total, micro, small);
}

AutoBuildParams compute_build_params(std::span<const uint64_t> ids, std::optional<uint64_t> total,
                                     std::optional<uint64_t> micro, std::optional<uint64_t> small) {
  return compute(ids, total, micro, small);
}

}  // namespace orvanel
