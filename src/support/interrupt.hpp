// Stopping a long call part-way, at known points.
//
// The caller of a long operation that can be interrupted (the Python layer, for Ctrl-C) installs
// an InterruptScope on its thread around the work, with a poll function that tells whether the
// work should stop. The work calls check_interrupt() between its steps; the worker pool checks
// before every chunk and hands the scope to the chunks it runs for the call, also on its workers.
// On the installing thread a check runs the poll (at most every 50 ms); on every thread it sees a
// stop already decided. A stop unwinds the work with the exception Interrupted; RAII frees what
// it held, and the pool skips the chunks not yet started. Without a scope the checks do nothing,
// so results never depend on them.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace orvanel {

// Thrown by check_interrupt. Not a std::exception: no handler of errors mistakes it for one.
struct Interrupted {};

class InterruptScope {
 public:
  // `poll(context)` returns whether the work should stop; it runs only on the installing thread.
  using Poll = bool (*)(void* context);
  InterruptScope(Poll poll, void* context);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Whether the work should stop; polls when called on the installing thread and the last poll is
  // 50 ms old (or at once with `now`). Once true, stays true.
  bool stop_requested(bool now = false);

 private:
  Poll poll_;
  void* context_;
  std::thread::id owner_;
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::time_point next_poll_;
  InterruptScope* previous_;
};

// Whether the work this thread does should stop (false outside any scope). Never throws.
bool interrupt_requested();
// Throws Interrupted when interrupt_requested().
void check_interrupt();
// The same, polling at once: for a system call that a signal has just interrupted (EINTR).
void check_interrupt_now();

// The scope whose work this thread is doing (null outside any), and a guard that makes `scope`
// that scope for a while: the worker pool runs each chunk under the scope of the call it belongs
// to.
InterruptScope* current_interrupt_scope();
class InterruptScopeBinding {
 public:
  explicit InterruptScopeBinding(InterruptScope* scope);
  ~InterruptScopeBinding();
  InterruptScopeBinding(const InterruptScopeBinding&) = delete;
  InterruptScopeBinding& operator=(const InterruptScopeBinding&) = delete;

 private:
  InterruptScope* previous_;
};

}  // namespace orvanel
