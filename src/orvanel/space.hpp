// The memory-size report of an index, by component.
#pragma once

#include <cstdint>
#include <string>

#include "orvanel/index.hpp"

namespace orvanel {

struct SpaceUsage {
  uint64_t centroids_hnsw = 0;
  uint64_t inverted_lists = 0;
  uint64_t offsets = 0;
  uint64_t residuals = 0;
  uint64_t total() const { return centroids_hnsw + inverted_lists + offsets + residuals; }
};

// Bytes held by each component, from the lengths (and, for the two lists, the reserved
// capacity) of the stored sequences plus fixed allowances for their headers.
SpaceUsage space_usage(const Orvanel& index);

// The seven-line report: header, the four components in GB with their share, a rule, the total.
std::string space_report(const SpaceUsage& usage);

// Writes the report of the index to standard output.
void print_space_usage(const Orvanel& index);

}  // namespace orvanel
