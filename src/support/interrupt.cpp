/*
 * A thread-local pointer names the scope whose work the thread is doing. Scopes and bindings save
 * the pointer they replace and restore it when destroyed, so they must end in the reverse order of
 * their creation. Only the owning thread runs the poll, and the atomic flag carries its verdict to
 * other threads.
 */
#include "support/interrupt.hpp"

namespace orvanel {

namespace {

// Often enough for a prompt stop, rarely enough that the poll (which may wait for a lock) costs
// nothing measurable.
constexpr std::chrono::milliseconds kPollInterval{50};

thread_local InterruptScope* tls_scope = nullptr;

}  // namespace

InterruptScope::InterruptScope(Poll poll, void* context)
    : poll_(poll),
      context_(context),
      owner_(std::this_thread::get_id()),
      next_poll_(std::chrono::steady_clock::now() + kPollInterval),
      previous_(tls_scope) {
  tls_scope = this;
}

InterruptScope::~InterruptScope() {
  tls_scope = previous_;
}

bool InterruptScope::stop_requested(bool now) {
  if (stop_.load(std::memory_order_relaxed)) return true;
  // Other threads bound to this scope never call poll_, which runs only on the installing thread.
  // They see a stop only after the owner has stored it.
  if (std::this_thread::get_id() != owner_) return false;
  if (!now && std::chrono::steady_clock::now() < next_poll_) return false;
  const bool stop = poll_(context_);
  next_poll_ = std::chrono::steady_clock::now() + kPollInterval;
  if (stop) stop_.store(true, std::memory_order_relaxed);
  return stop;
}

bool interrupt_requested() {
  return tls_scope != nullptr && tls_scope->stop_requested();
}

void check_interrupt() {
  if (interrupt_requested()) throw Interrupted{};
}

void check_interrupt_now() {
  if (tls_scope != nullptr && tls_scope->stop_requested(true)) throw Interrupted{};
}

InterruptScope* current_interrupt_scope() {
  return tls_scope;
}

InterruptScopeBinding::InterruptScopeBinding(InterruptScope* scope) : previous_(tls_scope) {
  tls_scope = scope;
}

InterruptScopeBinding::~InterruptScopeBinding() {
  tls_scope = previous_;
}

}  // namespace orvanel
