/*
 * Defines the Python class Orvanel as a heap type wrapping one shared, immutable index. Its tp_new
 * refuses every call, so instances come only from new_orvanel_object, which builds the
 * ThreadBinding and the shared_ptr in place inside the Python object's memory. Methods and
 * properties reach the index through bound_self, directly or via orvanel_index, which checks the
 * binding's thread first. The method table joins the build, search, document and file functions
 * defined elsewhere into one class. for_any_thread and the any_thread flag share a single index
 * between instances with different thread bindings.
 */
#include "python/py_orvanel.hpp"

#include <cstring>
#include <new>

#include "orvanel/index.hpp"
#include "orvanel/reconstruction.hpp"
#include "orvanel/space.hpp"
#include "python/py_args.hpp"
#include "python/py_arrays.hpp"
#include "python/py_build.hpp"
#include "python/py_documents.hpp"
#include "python/py_errors.hpp"
#include "python/py_index_file.hpp"
#include "python/py_search.hpp"
#include "python/py_types.hpp"
#include "support/text.hpp"

namespace orvanel::py {

namespace {

// Names the class by the part of tp_name after the last dot: "orvanel.Orvanel" gives "No
// constructor defined for Orvanel". Returning null with the error set makes the call raise
// TypeError.
PyObject* orvanel_new(PyTypeObject* type, PyObject*, PyObject*) {
  const char* dot = std::strrchr(type->tp_name, '.');
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", dot ? dot + 1 : type->tp_name);
  return nullptr;
}

constexpr char kForAnyThreadDoc[] =
    "for_any_thread($self)\n--\n\n"
    "Return a new index on the same data (nothing is copied) that every thread may use.\n"
    "\n"
    "An index belongs to the thread that created it, and other threads get an error; the\n"
    "returned one answers every method on every thread, and concurrent searches run in\n"
    "parallel (the interpreter lock is released) with the same results as one after\n"
    "another. What it derives (`with_documents`, `without_documents`) is usable from every\n"
    "thread too, as is an index loaded with `load(path, any_thread=True)`.";

// Counts are unsigned 64-bit, so PyLong_FromUnsignedLongLong never sees a negative value.
PyObject* new_int(uint64_t value) {
  return PyLong_FromUnsignedLongLong(value);
}

// Each getter goes through orvanel_index, so reading a property on a foreign thread fails like a
// method call; check turns a null from PyLong into an exception.
PyObject* get_len(PyObject* self, void*) {
  return guarded([&] { return check(new_int(orvanel_index(self).n_docs())); });
}
PyObject* get_dim(PyObject* self, void*) {
  return guarded([&] { return check(new_int(orvanel_index(self).dim())); });
}
PyObject* get_n_tokens(PyObject* self, void*) {
  return guarded([&] { return check(new_int(orvanel_index(self).n_tokens())); });
}
PyObject* get_n_centroids(PyObject* self, void*) {
  return guarded([&] { return check(new_int(orvanel_index(self).n_centroids())); });
}

// An index with 10 documents of dimension 128 and 64 centroids, made by for_any_thread, prints
// "<Orvanel: 10 docs, dim=128, 64 centroids, any thread>".
PyObject* orvanel_repr(PyObject* self) {
  return guarded([&] {
    const PyOrvanelObject& object = bound_self<PyOrvanelObject>(self);
    const Orvanel& index = *object.index;
    const std::string text =
        format("<Orvanel: {} docs, dim={}, {} centroids{}>", index.n_docs(), index.dim(),
               index.n_centroids(), object.binding.any_thread() ? ", any thread" : "");
    return check(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
  });
}

constexpr Param kDocumentEmbeddingsParams[] = {
    {"doc_id", ParamKind::positional_or_keyword, true},
};
constexpr Signature kDocumentEmbeddings{"get_document_embeddings", kDocumentEmbeddingsParams};

// Checked against n_docs before decoding. With 5 documents, doc_id 5 raises ValueError, and a
// negative doc_id already fails in to_u32.
PyObject* get_document_embeddings(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded([&] {
    const BoundArgs bound = bind(kDocumentEmbeddings, args, nargs, kwnames);
    const Orvanel& index = orvanel_index(self);
    const uint32_t doc_id = bound.required("doc_id", to_u32);
    if (doc_id >= index.n_docs()) {
      throw value_error(
          format("doc_id {} is out of range (index has {} documents)", doc_id, index.n_docs()));
    }
    OwnedMultiVector<float> rows = document_embeddings(index, doc_id);
    const size_t n = rows.size(), dim = rows.dim();
    // take_values moves the decoded buffer into the array, shaped (tokens of the document, dim).
    return new_array_2d(std::move(rows).take_values(), n, dim);
  });
}

PyObject* print_space_usage_method(PyObject* self, PyObject*) {
  return guarded([&] {
    print_space_usage(orvanel_index(self));
    return PyRef::borrow(Py_None);
  });
}

// The same data (nothing copied) behind a new instance that every thread may use.
PyObject* for_any_thread(PyObject* self, PyObject*) {
  // The new instance shares the caller's shared_ptr, so both see the same index; only its binding
  // differs, set to any thread.
  return guarded([&] { return new_orvanel_object(bound_self<PyOrvanelObject>(self).index, true); });
}

// Entries flagged METH_CLASS receive the type rather than an instance; the null entry ends the
// table.
PyMethodDef orvanel_methods[] = {
    {"build", as_method(orvanel_build), METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kBuildDoc},
    {"build_from_arrays", as_method(orvanel_build_from_arrays),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kBuildFromArraysDoc},
    {"build_from_tac", as_method(orvanel_build_from_tac),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kBuildFromTacDoc},
    {"load", as_method(orvanel_load), METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kLoadDoc},
    {"save", as_method(orvanel_save), METH_FASTCALL | METH_KEYWORDS, kSaveDoc},
    {"search", as_method(orvanel_search), METH_FASTCALL | METH_KEYWORDS, search_doc()},
    {"batch_search", as_method(orvanel_batch_search), METH_FASTCALL | METH_KEYWORDS,
     batch_search_doc()},
    {"search_many", as_method(orvanel_search_many), METH_FASTCALL | METH_KEYWORDS,
     search_many_doc()},
    {"with_documents", as_method(orvanel_with_documents), METH_FASTCALL | METH_KEYWORDS,
     kWithDocumentsDoc},
    {"without_documents", as_method(orvanel_without_documents), METH_FASTCALL | METH_KEYWORDS,
     kWithoutDocumentsDoc},
    {"for_any_thread", for_any_thread, METH_NOARGS, kForAnyThreadDoc},
    {"__reduce__", orvanel_reduce, METH_NOARGS, kReduceDoc},
    {"print_space_usage", print_space_usage_method, METH_NOARGS,
     "print_space_usage($self)\n--\n\nPrint a per-component size breakdown of the index."},
    {"get_document_embeddings", as_method(get_document_embeddings), METH_FASTCALL | METH_KEYWORDS,
     "get_document_embeddings($self, doc_id)\n--\n\n"
     "Reconstruct approximate token embeddings for a single document.\n\n"
     "Returns a 2D f32 array of shape `(n_tokens, dim)` obtained by decoding the\n"
     "stored PQ codes: `approx = coarse_centroid + norm * PQ_residual`.\n"
     "The result is approximate due to PQ lossy compression.\n\n"
     "Raises `ValueError` if `doc_id` is out of range."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef orvanel_properties[] = {
    {"len", get_len, nullptr, "Number of indexed documents.", nullptr},
    {"dim", get_dim, nullptr, "Token vector dimensionality (before quantization).", nullptr},
    {"n_tokens", get_n_tokens, nullptr, "Total number of tokens across all documents.", nullptr},
    {"n_centroids", get_n_centroids, nullptr, "Number of coarse centroids in the IVF.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Finalize and dealloc use the generic bound-object routines instantiated for PyOrvanelObject.
PyType_Slot orvanel_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_new, reinterpret_cast<void*>(orvanel_new)},
    {Py_tp_repr, reinterpret_cast<void*>(orvanel_repr)},
    {Py_tp_finalize, reinterpret_cast<void*>(finalize_bound_object<PyOrvanelObject>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_bound_object<PyOrvanelObject>)},
    {Py_tp_methods, orvanel_methods},
    {Py_tp_getset, orvanel_properties},
    {0, nullptr},
};

// basicsize is sizeof(PyOrvanelObject), so tp_alloc reserves room for the binding and the
// shared_ptr that new_orvanel_object constructs in place.
PyType_Spec orvanel_spec = {
    "orvanel.Orvanel",
    int(sizeof(PyOrvanelObject)),
    0,
    // Subclassable, so that class methods called through a subclass work (they return Orvanel).
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    orvanel_slots,
};

}  // namespace

// Created on first call and cached; a creation that fails leaves the pointer null, so a later call
// tries again.
PyTypeObject* orvanel_type() {
  // Guarded by the interpreter lock, not by a C++ static-initialisation lock.
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = create_heap_type(&orvanel_spec, "Orvanel");
  return type;
}

// Always uses orvanel_type, so load and the other class methods return the base class even when
// called through a subclass.
PyRef new_orvanel_object(std::shared_ptr<const Orvanel> index, bool any_thread) {
  PyTypeObject* type = orvanel_type();
  PyRef object = check(type->tp_alloc(type, 0));
  auto* wrapper = reinterpret_cast<PyOrvanelObject*>(object.get());
  // tp_alloc returns raw memory, so the C++ members must be constructed with placement new before
  // the object is used.
  new (&wrapper->binding) ThreadBinding(any_thread);
  new (&wrapper->index) std::shared_ptr<const Orvanel>(std::move(index));
  return object;
}

}  // namespace orvanel::py
