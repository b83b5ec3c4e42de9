// Orvanel.save and Orvanel.load: the index file, written and read with the interpreter lock
// released.
#pragma once

#include "python/py_numpy.hpp"

namespace orvanel::py {

PyObject* orvanel_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* orvanel_load(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char kSaveDoc[];
extern const char kLoadDoc[];

}  // namespace orvanel::py
