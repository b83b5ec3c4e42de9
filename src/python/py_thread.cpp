#include "python/py_thread.hpp"

#include "python/py_errors.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"

namespace orvanel::py {

void ThreadBinding::check(const char* type_name) const {
  if (!on_owner_thread()) {
    throw InternalFault(format("{} is unsendable, but sent to another thread", type_name));
  }
}

bool report_foreign_drop(const ThreadBinding& binding, const char* type_name) noexcept {
  if (binding.on_owner_thread()) return true;
  PyRef pending = fetch_error();
  try {
    set_error(PyExc_RuntimeError,
              format("{} is unsendable, but is being dropped on another thread", type_name));
  } catch (...) {
    set_error_from_current_exception();
  }
  // The object itself is not handed to the hook: the default hook would print its repr, which
  // fails on this thread, and a hook keeping the object would resurrect it.
  PyErr_WriteUnraisable(nullptr);
  restore_error(std::move(pending));
  return false;
}

bool AllowThreadsInterruptible::signal_raised(void* self) {
  auto& region = *static_cast<AllowThreadsInterruptible*>(self);
  PyEval_RestoreThread(region.state_);
  // Signal handlers run only on the main thread; elsewhere this returns 0 at once. The exception
  // of a handler that raised stays pending until `guarded` reports it.
  const bool raised = PyErr_CheckSignals() < 0;
  region.state_ = PyEval_SaveThread();
  return raised;
}

}  // namespace orvanel::py
