// The class methods of Orvanel that build an index: build (three .npy files), build_from_arrays
// (the same corpus as NumPy arrays) and build_from_tac (corpus files plus precomputed centroids
// and assignments). Each converts and reads its inputs with the interpreter lock held, runs the
// pipeline without it, and returns a new Orvanel instance.
#pragma once

#include "python/py_numpy.hpp"

namespace orvanel::py {

PyObject* orvanel_build(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
PyObject* orvanel_build_from_arrays(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* orvanel_build_from_tac(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

extern const char kBuildDoc[];
extern const char kBuildFromArraysDoc[];
extern const char kBuildFromTacDoc[];

}  // namespace orvanel::py
