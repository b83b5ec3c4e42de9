// Orderings shared by the sorts and selections of every layer.
#pragma once

#include <cmath>

namespace orvanel {

// Descending order with NaN after every number: a strict weak ordering even on values made from
// NaN or infinite inputs, so that sorts and selections stay well defined (and stable sorts
// reproducible) whatever the data.
template <class T>
bool descending_nan_last(T a, T b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace orvanel
