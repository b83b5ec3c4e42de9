// The search methods of Orvanel: search (one query) and batch_search (many queries in one flat
// token matrix). Both read the caller's arrays in place with the interpreter lock released and
// return fixed-width result arrays padded with sentinels.
#pragma once

#include "python/py_numpy.hpp"

namespace orvanel::py {

PyObject* orvanel_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* orvanel_batch_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

extern const char kSearchDoc[];
extern const char kBatchSearchDoc[];

}  // namespace orvanel::py
