// Thread binding of the module's objects and release of the interpreter lock.
//
// Every instance of Orvanel and Tac belongs to the thread that created it, unless it was made for
// every thread (Orvanel.for_any_thread, load(any_thread=True) and what such an index derives).
// Calls to a bound instance from any other thread fail with the internal-fault exception, and a
// bound instance whose last reference goes away on another thread is leaked rather than destroyed
// there (the report goes through the unraisable hook, see report_foreign_drop). An instance for
// every thread answers on any thread and is destroyed wherever its last reference goes: its
// contents are immutable and read by searches through shared ownership of their own.
#pragma once

#include <thread>

#include "python/py_ref.hpp"
#include "support/interrupt.hpp"

namespace orvanel::py {

class ThreadBinding {
 public:
  // Binds to the calling thread.
  ThreadBinding() noexcept : owner_(std::this_thread::get_id()) {}
  // Binds to the calling thread, or to none (usable from every thread) with `any_thread`.
  explicit ThreadBinding(bool any_thread) noexcept
      : owner_(any_thread ? std::thread::id() : std::this_thread::get_id()),
        any_thread_(any_thread) {}

  bool any_thread() const noexcept { return any_thread_; }
  bool on_owner_thread() const noexcept {
    return any_thread_ || std::this_thread::get_id() == owner_;
  }

  // Throws InternalFault "{type_name} is unsendable, but sent to another thread" when called on
  // a thread other than the owner.
  void check(const char* type_name) const;

 private:
  std::thread::id owner_;
  bool any_thread_ = false;
};

// For tp_finalize: when the object is being released on a foreign thread, reports RuntimeError
// "{type_name} is unsendable, but is being dropped on another thread" through the unraisable
// hook, keeping any exception that was pending. Returns whether the caller may destroy the
// object's contents (true on the owner thread).
bool report_foreign_drop(const ThreadBinding& binding, const char* type_name) noexcept;

// Slots shared by the module's object types. `Object` is a PyObject layout with members
// `ThreadBinding binding`, `static constexpr const char* kTypeName` (the name in the thread
// messages) and `void destroy_contents()`.

// The instance behind `self`, after checking that the calling thread owns it.
template <class Object>
Object& bound_self(PyObject* self) {
  Object& object = *reinterpret_cast<Object*>(self);
  object.binding.check(Object::kTypeName);
  return object;
}

// tp_finalize: runs before tp_dealloc, while the object is still intact, so that the report can
// run arbitrary Python code (the unraisable hook) safely.
template <class Object>
void finalize_bound_object(PyObject* self) {
  report_foreign_drop(reinterpret_cast<Object*>(self)->binding, Object::kTypeName);
}

// tp_dealloc: destroys the contents on the owner thread (on every thread for an instance made for
// every thread) and leaks them on any other thread, then frees the Python object itself.
template <class Object>
void dealloc_bound_object(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected by the finalizer
  Object& object = *reinterpret_cast<Object*>(self);
  if (object.binding.on_owner_thread()) object.destroy_contents();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// Releases the interpreter lock for the lifetime of the guard. Code inside must not touch any
// Python object; C++ exceptions pass through and the lock is taken back on the way out. Holders
// of Python references (PyRef, ArrayRef) must be declared before the guard, so that they are
// released after the lock is back.
class AllowThreads {
 public:
  AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// AllowThreads for the long calls that Ctrl-C may stop (builds, Tac.train, load, batch_search):
// while the lock is released, the core's interrupt checks take it back now and then to run the
// pending signal handlers. When one raises (KeyboardInterrupt for Ctrl-C), the work unwinds with
// Interrupted and `guarded` hands on the exception the handler raised.
class AllowThreadsInterruptible {
 public:
  AllowThreadsInterruptible() noexcept
      : state_(PyEval_SaveThread()), scope_(&signal_raised, this) {}
  ~AllowThreadsInterruptible() { PyEval_RestoreThread(state_); }
  AllowThreadsInterruptible(const AllowThreadsInterruptible&) = delete;
  AllowThreadsInterruptible& operator=(const AllowThreadsInterruptible&) = delete;

 private:
  static bool signal_raised(void* self);

  PyThreadState* state_;
  InterruptScope scope_;
};

}  // namespace orvanel::py
