// The count of forks that led to this process: 0 in the process that loaded the library, one more
// in each child, counted by a fork handler registered when the library is loaded.
//
// A child has only the thread that forked; a mutex that any other thread of the parent held at
// that moment stays locked in the child for ever. An object that may be locked by such a thread
// (one shared by every thread, such as the working memory an index lends to its searches)
// remembers the count it was made under and, on a later count, leaves its old state behind (a
// leak, in the child only) instead of waiting on it.
#pragma once

#include <cstdint>

namespace orvanel {

uint64_t fork_generation() noexcept;

}  // namespace orvanel
