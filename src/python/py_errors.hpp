// How failures cross the boundary between C++ and Python.
//
// Inside an entry point everything is C++: a failure is a thrown exception. Exactly one place,
// `guarded`, turns the exception in flight into the pending Python exception:
//   orvanel::Error            -> TypeError / ValueError / OSError / OverflowError / RuntimeError /
//                                MemoryError
//   orvanel::InternalFault    -> the internal-fault exception (derives from BaseException)
//   std::bad_alloc            -> MemoryError
//   other std::exception      -> the internal-fault exception
//   PythonErrorSet            -> nothing: the Python error it stands for is already pending
//   orvanel::Interrupted      -> the exception a signal handler raised (KeyboardInterrupt for
//                                Ctrl-C), pending already, or else KeyboardInterrupt
// C API calls that fail leave a Python error pending; `check` and `check_status` turn that into
// a PythonErrorSet throw so that the C++ code above them unwinds normally.
#pragma once

#include <exception>
#include <string>

#include "python/py_ref.hpp"

namespace orvanel::py {

// Thrown when a Python exception is already pending (set by the C API or by code of ours).
struct PythonErrorSet {};

// Returns `object` as an owned reference; throws PythonErrorSet when it is null (the C API's
// failure signal, with the error pending).
inline PyRef check(PyObject* object) {
  if (object == nullptr) throw PythonErrorSet{};
  return PyRef::steal(object);
}
// Throws PythonErrorSet when a C API status is negative.
inline void check_status(int status) {
  if (status < 0) throw PythonErrorSet{};
}
// Throws PythonErrorSet when a Python error is pending (for C API calls whose failure value is
// also a valid result, such as PyLong_AsUnsignedLongLong's -1).
inline void check_pending() {
  if (PyErr_Occurred() != nullptr) throw PythonErrorSet{};
}

// Takes the pending exception out of the interpreter as a normalised exception instance (with
// its traceback attached); empty when no exception is pending.
PyRef fetch_error() noexcept;
// Makes `exception` (an exception instance, or empty for none) the pending exception again.
void restore_error(PyRef exception) noexcept;

// The internal-fault exception type ("orvanel.InternalError", a direct subclass of
// BaseException). Created once at module initialisation; borrowed reference.
PyObject* internal_fault_type();
// Creates the type; returns false with a Python error pending on failure.
bool create_internal_fault_type();

// Sets `type` as the pending exception with a message taken as UTF-8 (invalid bytes replaced).
void set_error(PyObject* type, const std::string& message);

// Sets the Python exception matching the exception currently being handled. Call only from a
// catch block.
void set_error_from_current_exception() noexcept;

// Runs `body` (returning a PyRef) and hands its result to the interpreter; any exception is
// turned into the pending Python exception and the result is null. Every entry point called
// by the interpreter goes through this.
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Emits `message` as a UserWarning through warnings.warn (stack level 1). The warnings module is
// imported anew each time so that filters installed meanwhile apply. When the warning machinery
// raises (a filter turning warnings into errors), throws PythonErrorSet with that exception
// pending, which aborts the calling method.
void warn(const std::string& message);

}  // namespace orvanel::py
