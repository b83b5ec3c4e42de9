// Orvanel.save and Orvanel.load: the index file, written and read with the interpreter lock
// released; and pickling, which carries an index as the bytes of its file: __reduce__ returns
// (orvanel._orvanel._index_from_bytes, (bytes, any_thread)).
#pragma once

#include "python/py_numpy.hpp"

namespace orvanel::py {

PyObject* orvanel_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* orvanel_load(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* orvanel_reduce(PyObject* self, PyObject*);
// The module function _index_from_bytes(data, any_thread), the inverse of __reduce__.
extern PyMethodDef index_from_bytes_method;
extern const char kReduceDoc[];

extern const char kSaveDoc[];
extern const char kLoadDoc[];

}  // namespace orvanel::py
