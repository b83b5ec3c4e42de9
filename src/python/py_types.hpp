// Creation of the module's heap types.
#pragma once

#include "python/py_errors.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"

namespace orvanel::py {

// Creates a heap type from `spec` (whose name is "orvanel.<class_name>", so __module__ is
// "orvanel"); a failure is InternalFault "failed to create type object for {class_name}".
inline PyTypeObject* create_heap_type(PyType_Spec* spec, const char* class_name) {
  PyObject* type = PyType_FromSpec(spec);
  if (type == nullptr) {
    PyErr_Clear();
    throw InternalFault(format("failed to create type object for {}", class_name));
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace orvanel::py
