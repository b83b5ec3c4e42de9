/*
 * Converts Python document selections into DocumentSet and implements with_documents and
 * without_documents. Both methods bind and convert their arguments with the interpreter lock held
 * and copy what the core call needs. They release the lock only for that call, then wrap the
 * resulting index in a new Python object that carries the source's any-thread binding. A
 * DocumentSelection holds a converted NumPy array until to_set reads it against an index's
 * document count.
 */
#include "python/py_documents.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvanel/documents.hpp"
#include "orvanel/index.hpp"
#include "python/py_args.hpp"
#include "python/py_arrays.hpp"
#include "python/py_build.hpp"
#include "python/py_errors.hpp"
#include "python/py_orvanel.hpp"
#include "python/py_thread.hpp"
#include "support/errors.hpp"
#include "support/output.hpp"
#include "support/text.hpp"

namespace orvanel::py {

namespace {

// `array` as a new C-contiguous, aligned, native-order 1-D array of `type_number`, converting
// the elements when needed (only safe casts are asked for).
PyRef contiguous_as(PyObject* array, int type_number) {
  PyArray_Descr* descr = PyArray_DescrFromType(type_number);  // stolen by PyArray_FromAny
  // An empty array of any dtype converts: it has no element to lose.
  const int cast =
      PyArray_SIZE(reinterpret_cast<PyArrayObject*>(array)) == 0 ? NPY_ARRAY_FORCECAST : 0;
  // Asking for exactly one dimension with NPY_ARRAY_CARRAY_RO yields memory that to_set can read
  // as a plain C array of the requested type.
  return check(PyArray_FromAny(array, descr, 1, 1, NPY_ARRAY_CARRAY_RO | cast, nullptr));
}

// Both converters share this. A non-array object first goes through NumPy's own conversion, so
// lists and tuples are accepted. The dimension is checked before the dtype.
DocumentSelection to_selection(PyObject* object, bool allow_mask) {
  const char* wanted = allow_mask ? "a 1-dimensional array of document ids or a boolean mask"
                                  : "a 1-dimensional array of document ids";
  PyRef array = PyArray_Check(object) ? PyRef::borrow(object) : check(PyArray_FROM_O(object));
  auto* view = reinterpret_cast<PyArrayObject*>(array.get());
  if (PyArray_NDIM(view) != 1) {
    throw type_error(format("{} cannot be converted to {}", describe_type(object), wanted));
  }
  // Booleans are tested before integers so that a mask is never read as ids. Without allow_mask, a
  // non-empty boolean array falls through to the dtype TypeError below.
  if (allow_mask && PyArray_ISBOOL(view)) {
    return DocumentSelection(contiguous_as(array.get(), NPY_BOOL), DocumentSelection::Kind::mask);
  }
  // PyArray_ISINTEGER excludes booleans; an empty list comes out as float64 and selects nothing.
  if (PyArray_ISINTEGER(view) || PyArray_SIZE(view) == 0) {
    // Unsigned dtypes become uint64 and every other integer dtype becomes int64. Both are safe
    // casts, so no id changes value: a uint64 id above the int64 range keeps its value.
    if (PyArray_ISUNSIGNED(view)) {
      return DocumentSelection(contiguous_as(array.get(), NPY_UINT64),
                               DocumentSelection::Kind::unsigned_ids);
    }
    return DocumentSelection(contiguous_as(array.get(), NPY_INT64),
                             DocumentSelection::Kind::signed_ids);
  }
  // The error names the dtype through its str(). If PyUnicode_AsUTF8 fails, a Python error is
  // already pending, so PythonErrorSet is thrown instead of the TypeError.
  PyRef dtype_text = check(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(view))));
  const char* dtype = PyUnicode_AsUTF8(dtype_text.get());
  if (dtype == nullptr) throw PythonErrorSet{};
  throw type_error(format("array of dtype {} cannot be converted to {}", dtype, wanted));
}

constexpr Param kWithDocumentsParams[] = {
    {"vectors", ParamKind::positional_or_keyword, true},
    {"token_ids", ParamKind::positional_or_keyword, true},
    {"doclens", ParamKind::positional_or_keyword, true},
    {"quiet", ParamKind::keyword_only},
};
constexpr Signature kWithDocuments{"with_documents", kWithDocumentsParams};

constexpr Param kWithoutDocumentsParams[] = {
    {"doc_ids", ParamKind::positional_or_keyword, true},
};
constexpr Signature kWithoutDocuments{"without_documents", kWithoutDocumentsParams};

// The derived index, usable from the same threads as the one it comes from.
PyRef wrap(Orvanel index, const PyOrvanelObject& source) {
  return new_orvanel_object(std::make_shared<const Orvanel>(std::move(index)),
                            source.binding.any_thread());
}

}  // namespace

// Reads the held array according to its kind. Ids of either signedness go to
// DocumentSet::from_ids, and the mask's NPY_BOOL bytes (one per element) go to from_mask, each
// with n_docs for the range or length check.
DocumentSet DocumentSelection::to_set(uint64_t n_docs, const char* name) const {
  auto* view = reinterpret_cast<PyArrayObject*>(array_.get());
  const size_t size = size_t(PyArray_SIZE(view));
  const void* data = PyArray_DATA(view);
  switch (kind_) {
    case Kind::signed_ids:
      return DocumentSet::from_ids(std::span(static_cast<const int64_t*>(data), size), n_docs,
                                   name);
    case Kind::unsigned_ids:
      return DocumentSet::from_ids(std::span(static_cast<const uint64_t*>(data), size), n_docs,
                                   name);
    case Kind::mask:
      return DocumentSet::from_mask(std::span(static_cast<const uint8_t*>(data), size), n_docs,
                                    name);
  }
  // Reached only when kind_ holds a value outside the enumeration; it surfaces as
  // orvanel.InternalError.
  throw InternalFault("unknown document selection");
}

DocumentSelection to_document_ids(PyObject* object) {
  return to_selection(object, false);
}
DocumentSelection to_document_subset(PyObject* object) {
  return to_selection(object, true);
}

PyObject* orvanel_with_documents(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&] {
    const BoundArgs bound = bind(kWithDocuments, args, nargs, kwnames);
    const PyOrvanelObject& source = bound_self<PyOrvanelObject>(self);
    // This local shared_ptr keeps the index alive across the unlocked section below.
    const std::shared_ptr<const Orvanel> index = source.index;
    const auto vectors = bound.required(
        "vectors", [](PyObject* object) { return to_f16_bits_array(object, "vectors"); });
    const auto token_ids = bound.required("token_ids", array_arg<uint32_t, 1>("token_ids"));
    const auto doclens = bound.required("doclens", array_arg<int32_t, 1>("doclens"));
    // The QuietOutput object lives until the method returns, so it covers the unlocked build as
    // well; quiet defaults to false.
    const QuietOutput quiet(bound.or_default("quiet", to_bool, false));

    const CorpusArrayViews arrays = check_corpus_arrays(vectors, token_ids, doclens);
    const uint64_t dim = index->dim();
    // check_corpus_arrays only reads dim from the array's shape, and it must also match the index.
    // For example, 96 columns against a 128-dim index raise ValueError here, before anything is
    // copied.
    if (arrays.dim != dim) {
      throw value_error(
          format("vectors must have shape (n_tokens, {}); got {}", dim, vectors.shape_text()));
    }
    // The vectors and lengths are copied while the lock is held, because other Python threads may
    // run and change the arrays once it is released. The lengths widen from int32 to uint64 after
    // check_corpus_arrays has rejected negatives.
    Buffer<f16> values = copy_f16(arrays.vectors);
    const std::vector<uint64_t> lengths(arrays.doclens.begin(), arrays.doclens.end());

    // The result is built into an optional inside the unlocked block, so wrap, which creates a
    // Python object, runs only after AllowThreads has taken the lock back.
    std::optional<Orvanel> added;
    {
      AllowThreads unlocked;
      added.emplace(with_documents(*index, std::move(values), lengths));
    }
    return wrap(std::move(*added), source);
  });
}

PyObject* orvanel_without_documents(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return guarded([&] {
    const BoundArgs bound = bind(kWithoutDocuments, args, nargs, kwnames);
    const PyOrvanelObject& source = bound_self<PyOrvanelObject>(self);
    const std::shared_ptr<const Orvanel> index = source.index;
    // to_document_ids rejects a boolean mask here. to_set then checks every id against n_docs
    // while the lock is still held, before the removal runs unlocked.
    const DocumentSelection ids = bound.required("doc_ids", to_document_ids);
    const DocumentSet removed = ids.to_set(index->n_docs(), "doc_ids");

    std::optional<Orvanel> remaining;
    {
      AllowThreads unlocked;
      remaining.emplace(without_documents(*index, removed));
    }
    return wrap(std::move(*remaining), source);
  });
}

// Like the other docstrings, this one starts with a signature line ending in "--", which CPython
// reads as the method's __text_signature__.
const char kWithDocumentsDoc[] =
    "with_documents($self, vectors, token_ids, doclens, *, quiet=False)\n--\n\n"
    "Return a new index holding every document of this one, followed by new documents.\n"
    "\n"
    "The arrays are those of `build_from_arrays` (f16 `vectors` as uint16, uint32 `token_ids`,\n"
    "int32 `doclens`), with the same checks and messages; `vectors` must have this index's\n"
    "`dim` columns. The new documents get the ids `len`, `len + 1`, ... in input order.\n"
    "Nothing is trained: every token is centred like the index's own (when it was built\n"
    "centred), placed on its nearest coarse centroid and encoded with the index's codebooks.\n"
    "This index is left unchanged.\n"
    "\n"
    "`quiet=True` writes nothing to file descriptors 1 and 2 (errors still raise).\n"
    "The new index is usable from every thread when this one is (see `for_any_thread`).";

const char kWithoutDocumentsDoc[] =
    "without_documents($self, doc_ids)\n--\n\n"
    "Return a new index in which the documents `doc_ids` have no tokens.\n"
    "\n"
    "`doc_ids` is a 1D array of document ids of any integer dtype; duplicates are allowed.\n"
    "Every document keeps its id: searches never return the removed ones, their\n"
    "`get_document_embeddings` is a `(0, dim)` array, `len` is unchanged and `n_tokens`\n"
    "drops. An id out of range raises `ValueError`. This index is left unchanged.\n"
    "\n"
    "The new index is usable from every thread when this one is (see `for_any_thread`).";

}  // namespace orvanel::py
