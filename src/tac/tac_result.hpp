// The output of Token-Aware Clustering.
#pragma once

#include <cstdint>
#include <vector>

#include "vectors/f16.hpp"

namespace orvanel {

struct TacResult {
  // n_centroids x dim values, row-major; rows grouped by token id in ascending order.
  std::vector<f16> centroids;
  // One centroid id per input token, in input order; every id is below n_centroids.
  std::vector<uint32_t> assignments;
  uint64_t dim = 0;
  uint64_t n_centroids = 0;
};

}  // namespace orvanel
