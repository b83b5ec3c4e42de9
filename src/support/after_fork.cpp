#include "support/after_fork.hpp"

#include <pthread.h>

#include <atomic>

namespace orvanel {

namespace {

std::atomic<uint64_t> g_fork_generation{0};

void count_fork_in_child() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Registered when the library is loaded, before any of its threads exist (see parallel.cpp for
// why a registration on first use leaves a window).
[[maybe_unused]] const int g_atfork_registration =
    pthread_atfork(nullptr, nullptr, count_fork_in_child);

}  // namespace

uint64_t fork_generation() noexcept {
  return g_fork_generation.load(std::memory_order_relaxed);
}

}  // namespace orvanel
