// The Python class Orvanel: one immutable index per instance.
//
// The index type is only declared here; code that builds or reads an index includes its
// definition and hands it over as a shared_ptr, whose deleter is fixed where the index was
// created. Instances come only from C++ (class methods such as build and load): the class
// itself refuses to be called.
#pragma once

#include <memory>

#include "python/py_thread.hpp"

namespace orvanel {
struct Orvanel;
}

namespace orvanel::py {

struct PyOrvanelObject {
  PyObject_HEAD ThreadBinding binding;
  // Never modified after creation; leaked when a bound object dies on a foreign thread.
  std::shared_ptr<const Orvanel> index;

  static constexpr const char* kTypeName = "PyOrvanel";
  void destroy_contents() { index.~shared_ptr(); }
};

// The class object, created on first use (InternalFault when that fails). Borrowed.
PyTypeObject* orvanel_type();

// A new instance of Orvanel wrapping `index`, bound to the calling thread, or usable from every
// thread with `any_thread`.
PyRef new_orvanel_object(std::shared_ptr<const Orvanel> index, bool any_thread = false);

// The index of the instance `self`, after the thread check.
inline const Orvanel& orvanel_index(PyObject* self) {
  return *bound_self<PyOrvanelObject>(self).index;
}

}  // namespace orvanel::py
