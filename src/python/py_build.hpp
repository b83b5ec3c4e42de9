// The class methods of Orvanel that build an index: build (three .npy files), build_from_arrays
// (the same corpus as NumPy arrays) and build_from_tac (corpus files plus precomputed centroids
// and assignments). Each converts and reads its inputs with the interpreter lock held, runs the
// pipeline without it, and returns a new Orvanel instance.
#pragma once

#include <cstdint>
#include <span>

#include "python/py_arrays.hpp"
#include "python/py_numpy.hpp"
#include "support/buffer.hpp"
#include "vectors/f16.hpp"

namespace orvanel::py {

PyObject* orvanel_build(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* orvanel_build_from_arrays(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);
PyObject* orvanel_build_from_tac(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

// The corpus arrays of build_from_arrays after its checks, read in place.
struct CorpusArrayViews {
  std::span<const uint16_t> vectors;  // n_tokens x dim binary16 bit patterns
  uint64_t n_tokens = 0;
  uint64_t dim = 0;
  std::span<const uint32_t> token_ids;
  std::span<const int32_t> doclens;  // non-negative, summing to n_tokens
};

// Checks vectors, token_ids and doclens in build_from_arrays' order, each failure a ValueError
// with its message: contiguity and slices, the token-id count, negative lengths, their sum.
CorpusArrayViews check_corpus_arrays(const ArrayRef<uint16_t, 2>& vectors,
                                     const ArrayRef<uint32_t, 1>& token_ids,
                                     const ArrayRef<int32_t, 1>& doclens);
// A copy of binary16 bit patterns as f16 values.
Buffer<f16> copy_f16(std::span<const uint16_t> bits);

extern const char kBuildDoc[];
extern const char kBuildFromArraysDoc[];
extern const char kBuildFromTacDoc[];

}  // namespace orvanel::py
