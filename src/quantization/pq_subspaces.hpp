// The number of PQ subspaces M (code bytes per vector): its default and the rule for which values
// a build can use; and the number of codewords of each subspace. Every other place that needs M
// takes it from a quantizer (its number of codebooks) or from the build configuration; nothing else
// fixes it.
//
// Constants only, so that the per-instruction-set kernel files can include it.
#pragma once

#include <cstdint>

namespace orvanel {

// Codewords per subspace: a code is one byte.
inline constexpr uint64_t PQ_N_CODEWORDS = 256;

// The number of subspaces of a build that asks for no other.
inline constexpr uint64_t kDefaultPqSubspaces = 32;
// The fewest subspaces a build accepts: fewer would spend more than 16 dimensions per code byte
// at the usual widths, too coarse to rank by.
inline constexpr uint64_t kMinPqSubspaces = 8;

// Whether a build can use n_subspaces on vectors of `dim` elements: every n_subspaces from
// kMinPqSubspaces up to dim that divides dim (sub-vectors of dim / n_subspaces elements, at least
// one). A build asked for another value warns and uses the default.
constexpr bool pq_subspaces_supported(uint64_t dim, uint64_t n_subspaces) {
  return n_subspaces >= kMinPqSubspaces && n_subspaces <= dim && dim % n_subspaces == 0;
}

}  // namespace orvanel
