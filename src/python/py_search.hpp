// The search methods of Orvanel: search (one query), batch_search (many queries in one flat
// token matrix) and search_many (a list of query matrices). Both read the caller's arrays in place
// with the interpreter lock released and return fixed-width result arrays padded with sentinels.
#pragma once

#include "python/py_numpy.hpp"

namespace orvanel::py {

PyObject* orvanel_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);
PyObject* orvanel_batch_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

PyObject* orvanel_search_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);

// Docstrings, made once, whose signature lines state the defaults of SearchParams.
const char* search_doc();
const char* batch_search_doc();
const char* search_many_doc();

}  // namespace orvanel::py
