/*
 * Turns C++ failures into pending Python exceptions and saves and restores a pending exception,
 * using the single-object API from 3.12 on and the type/value/traceback triple before it. The
 * internal-fault type is created once and kept in a process-wide pointer; until it exists, faults
 * are reported as SystemError. set_error_from_current_exception rethrows the exception in flight
 * and maps it by the order of its catch clauses.
 */
#include "python/py_errors.hpp"

#include <new>

#include "support/errors.hpp"
#include "support/interrupt.hpp"

namespace orvanel::py {

namespace {
// Lives as long as the process: single-phase initialisation keeps one module per process.
PyObject* g_internal_fault_type = nullptr;

// Maps each ErrorKind to a built-in exception type; a value outside the enumeration falls back to
// RuntimeError.
PyObject* python_type_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::type:
      return PyExc_TypeError;
    case ErrorKind::value:
      return PyExc_ValueError;
    case ErrorKind::os:
      return PyExc_OSError;
    case ErrorKind::overflow:
      return PyExc_OverflowError;
    case ErrorKind::runtime:
      return PyExc_RuntimeError;
    case ErrorKind::memory:
      return PyExc_MemoryError;
  }
  return PyExc_RuntimeError;
}
}  // namespace

PyRef fetch_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return PyRef();
  // Before 3.12 the fetched triple may be unnormalised. Normalising makes value an instance, and
  // attaching the traceback lets that one object carry all three.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  // Only value is returned, so the type and traceback references taken from PyErr_Fetch are
  // dropped here.
  Py_DECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
#endif
}

void restore_error(PyRef exception) noexcept {
  if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  // PyErr_Restore steals all three references. The type gets a new one here, and
  // PyException_GetTraceback already returns a new reference, or null.
  PyObject* value = exception.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

PyObject* internal_fault_type() {
  // Before the type exists (early in module initialisation) a fault still has to surface.
  return g_internal_fault_type != nullptr ? g_internal_fault_type : PyExc_SystemError;
}

bool create_internal_fault_type() {
  // A second call keeps the type created first.
  if (g_internal_fault_type != nullptr) return true;
  g_internal_fault_type = PyErr_NewExceptionWithDoc(
      "orvanel.InternalError",
      "Raised when an internal invariant of orvanel is broken; valid input cannot cause it.",
      PyExc_BaseException, nullptr);
  return g_internal_fault_type != nullptr;
}

void set_error(PyObject* type, const std::string& message) {
  PyRef text =
      PyRef::steal(PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace"));
  if (!text) return;  // MemoryError is pending
  PyErr_SetObject(type, text.get());
}

void set_error_from_current_exception() noexcept {
  try {
    // Rethrowing the active exception lets the catch clauses do the matching. Error and
    // InternalFault are listed before the std::exception clause, so they are matched there first.
    throw;
  } catch (const PythonErrorSet&) {
    // A null result with no exception set would be reported by the interpreter as a SystemError,
    // so an internal fault is set instead.
    if (PyErr_Occurred() == nullptr) {
      set_error(internal_fault_type(), "a Python error was signalled but none is set");
    }
  } catch (const Interrupted&) {
    // Normally the signal handler's exception is pending already.
    if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const Error& e) {
    set_error(python_type_for(e.kind()), e.what());
  } catch (const InternalFault& e) {
    set_error(internal_fault_type(), e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_error(internal_fault_type(), e.what());
  } catch (...) {
    set_error(internal_fault_type(), "unknown C++ exception");
  }
}

void warn(const std::string& message) {
  PyRef warnings = check(PyImport_ImportModule("warnings"));
  PyRef warn_function = check(PyObject_GetAttrString(warnings.get(), "warn"));
  PyRef text = check(PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace"));
  // The call's return value is discarded; only a raise from the warnings machinery matters, and it
  // surfaces as PythonErrorSet through check.
  check(PyObject_CallOneArg(warn_function.get(), text.get()));
}

}  // namespace orvanel::py
