// The message of the internal fault a piece of code raises, for tables of expected faults.
#pragma once

#include <string>

#include "support/errors.hpp"

namespace orvanel {

inline constexpr const char* kNoFault = "<none>";

// The InternalFault message `fn` throws, or kNoFault.
template <class Fn>
std::string fault_of(Fn&& fn) {
  try {
    fn();
  } catch (const InternalFault& e) {
    return e.what();
  }
  return kNoFault;
}

}  // namespace orvanel
