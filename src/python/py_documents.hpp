// The methods of Orvanel that derive a new index by adding documents (with_documents) or removing
// them (without_documents), and the conversion of document selections (a list of ids or a
// boolean mask) that they and the search methods' `subset` take.
#pragma once

#include <cstdint>
#include <optional>

#include "orvanel/document_set.hpp"
#include "python/py_numpy.hpp"

namespace orvanel::py {

// A converted selection of documents: a 1-D array of ids (any integer dtype, held as int64 or
// uint64) or, where allowed, a boolean mask; held contiguous and aligned.
class DocumentSelection {
 public:
  enum class Kind { signed_ids, unsigned_ids, mask };
  DocumentSelection(PyRef array, Kind kind) : array_(std::move(array)), kind_(kind) {}

  // The set over an index of n_docs documents; ValueErrors naming `name` for an id out of range
  // or a mask of another length.
  DocumentSet to_set(uint64_t n_docs, const char* name) const;

 private:
  PyRef array_;
  Kind kind_;
};

// Argument converters: any object NumPy turns into a 1-D array of integers (or, for the subset,
// of booleans); an empty sequence is an empty selection. Anything else is a TypeError.
DocumentSelection to_document_ids(PyObject* object);
DocumentSelection to_document_subset(PyObject* object);

PyObject* orvanel_with_documents(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);
PyObject* orvanel_without_documents(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames);

extern const char kWithDocumentsDoc[];
extern const char kWithoutDocumentsDoc[];

}  // namespace orvanel::py
