/*
 * Implements the Python class Tac, which runs Token-Aware Clustering on two .npy files and exposes
 * the result. tac_new binds the constructor arguments into TacSettings inside a heap-allocated
 * TacState owned by the object. train validates those settings, reads and cross-checks the files
 * with the interpreter lock released, and stores a TacResult only when the run completes. The
 * getters and repr reach the state through tac_state, which first checks that the calling thread
 * owns the instance. The getters raise RuntimeError until a training run has succeeded, while repr
 * then reports the budget instead.
 */
#include "python/py_tac.hpp"

#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/npy_reader.hpp"
#include "python/py_args.hpp"
#include "python/py_arrays.hpp"
#include "python/py_types.hpp"
#include "support/output.hpp"
#include "tac/build_params.hpp"
#include "tac/tac.hpp"
#include "vectors/kernels.hpp"

namespace orvanel::py {

namespace {

// n_centroids is the only parameter that may be passed positionally; the others must be given by
// keyword.
constexpr Param kTacNewParams[] = {
    {"n_centroids"},
    {"n_iter", ParamKind::keyword_only},
    {"verbose", ParamKind::keyword_only},
    {"max_sample_size", ParamKind::keyword_only},
    {"micro_threshold", ParamKind::keyword_only},
    {"small_threshold", ParamKind::keyword_only},
};
constexpr Signature kTacNew{"Tac", kTacNewParams};

// The state lives in a unique_ptr until tp_alloc succeeds, so a binding error or a failed
// allocation frees it; afterwards destroy_contents owns it.
PyObject* tac_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    const BoundArgs bound = bind(kTacNew, args, kwargs);
    auto state = std::make_unique<TacState>();
    TacSettings& settings = state->settings;
    settings.n_centroids = bound.optional("n_centroids", to_u64);
    // An absent n_iter or verbose keeps the TacConfig default copied into TacSettings, while
    // absent sizes and thresholds stay nullopt so that training can tell them apart.
    settings.n_iter = bound.optional("n_iter", to_u64).value_or(settings.n_iter);
    settings.verbose = bound.or_default("verbose", to_bool, settings.verbose);
    settings.max_sample_size = bound.optional("max_sample_size", to_u64);
    settings.micro_threshold = bound.optional("micro_threshold", to_u64);
    settings.small_threshold = bound.optional("small_threshold", to_u64);

    PyRef object = check(type->tp_alloc(type, 0));
    auto* tac = reinterpret_cast<PyTacObject*>(object.get());
    // tp_alloc returns raw memory, so ThreadBinding is built in place; its default constructor
    // binds the instance to the creating thread.
    new (&tac->binding) ThreadBinding();
    tac->state = state.release();
    return object;
  });
}

// The thread check inside tac_state comes first, so a foreign thread gets InternalFault even on an
// untrained object.
const TacResult& trained_result(PyObject* self) {
  const TacState& state = tac_state(self);
  if (!state.result) throw runtime_error("Tac has not been trained yet; call train() first");
  return *state.result;
}

// Throws RuntimeError "{what} reshape: ..." unless the centroid table holds exactly
// n_centroids x dim values.
void check_centroid_shape(const TacResult& result, const char* what) {
  const uint64_t rows = result.n_centroids, cols = result.dim;
  const size_t count = result.centroids.size();
  // With 4 centroids of dim 3, 12 values fit (12 % 3 == 0 and 12 / 3 == 4), but 13 or 9 do not;
  // when dim is 0 only an empty table fits, which also avoids dividing by zero.
  const bool fits = cols == 0 ? count == 0 : count % cols == 0 && count / cols == rows;
  if (!fits) {
    throw runtime_error(format("{} reshape: incompatible shapes: {} values cannot form [{}, {}]",
                               what, count, rows, cols));
  }
}

PyObject* get_centroids(PyObject* self, void*) {
  return guarded([&] {
    const TacResult& result = trained_result(self);
    check_centroid_shape(result, "centroids");
    // The f16 table is widened into a new f32 buffer, which is then moved into the array.
    std::vector<float> widened(result.centroids.size());
    kernels().widen_f16(result.centroids.data(), widened.data(), widened.size());
    return new_array_2d(std::move(widened), result.n_centroids, result.dim);
  });
}

PyObject* get_centroids_f16(PyObject* self, void*) {
  return guarded([&] {
    const TacResult& result = trained_result(self);
    check_centroid_shape(result, "centroids_f16");
    return new_array_2d(result.centroids, result.n_centroids, result.dim);
  });
}

// Unlike the centroid getters, this one applies no shape check; the array has whatever length
// assignments holds.
PyObject* get_assignments(PyObject* self, void*) {
  return guarded([&] { return new_array_1d(trained_result(self).assignments); });
}

PyObject* get_n_centroids(PyObject* self, void*) {
  return guarded(
      [&] { return check(PyLong_FromUnsignedLongLong(trained_result(self).n_centroids)); });
}

PyObject* get_dim(PyObject* self, void*) {
  return guarded([&] { return check(PyLong_FromUnsignedLongLong(trained_result(self).dim)); });
}

// The repr has three forms: trained shows the real shape, untrained shows the fixed budget, or
// "auto" when the budget will come from the token ids.
PyObject* tac_repr(PyObject* self) {
  return guarded([&] {
    const TacState& state = tac_state(self);
    std::string text;
    if (state.result) {
      text = format("<Tac: n_centroids={}, dim={}>", state.result->n_centroids, state.result->dim);
    } else if (state.settings.n_centroids) {
      text = format("<Tac: budget={}, not yet trained>", *state.settings.n_centroids);
    } else {
      text = "<Tac: budget=auto, not yet trained>";
    }
    return check(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
  });
}

constexpr Param kTrainParams[] = {
    {"vectors_path", ParamKind::positional_or_keyword, true},
    {"token_ids_path", ParamKind::positional_or_keyword, true},
    {"quiet", ParamKind::keyword_only},
};
constexpr Signature kTrain{"train", kTrainParams};

// Reads both files, checks them against each other and runs TAC. Touches no Python object, so
// it runs with the interpreter lock released.
TacResult train_from_files(const std::string& vectors_path, const std::string& token_ids_path,
                           const TacSettings& settings) {
  const F16Matrix vectors = read_f16_npy(vectors_path);
  const std::vector<uint64_t> token_ids = read_token_ids_npy(token_ids_path);
  // A file with 0 columns has no rows to count; TAC itself treats dim 0 as a broken invariant.
  if (vectors.dim == 0) throw value_error("vectors must have at least one column");
  // Rows come from the flat value count: 1280 values at dim 128 give 10 tokens, so token_ids must
  // hold 10 entries.
  const uint64_t n_tokens = vectors.values.size() / vectors.dim;
  if (token_ids.size() != n_tokens) {
    throw value_error(format("token_ids length ({}) != n_tokens ({})", token_ids.size(), n_tokens));
  }

  // Only the budget comes from the heuristic: absent thresholds stay TAC's own defaults.
  const uint64_t budget =
      settings.n_centroids
          ? *settings.n_centroids
          : compute_build_params(std::span<const uint64_t>(token_ids), std::nullopt,
                                 settings.micro_threshold, settings.small_threshold)
                .total_centroids;

  TacConfig config;
  config.max_sample_size = settings.max_sample_size;
  config.micro_threshold = settings.micro_threshold;
  config.small_threshold = settings.small_threshold;
  config.n_iter = settings.n_iter;
  config.verbose = settings.verbose;
  // Progress output is tied to verbose as well, so verbose=False silences both.
  config.progress = settings.verbose;
  return train_tac(vectors.values, vectors.dim, token_ids, budget, config);
}

PyObject* tac_train(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    TacState& state = tac_state(self);
    // tac_state runs before binding, so a call from the wrong thread fails before its arguments
    // are examined.
    const BoundArgs bound = bind(kTrain, args, nargs, kwnames);
    const std::string vectors_path = bound.required("vectors_path", to_path);
    const std::string token_ids_path = bound.required("token_ids_path", to_path);
    const QuietOutput quiet(bound.or_default("quiet", to_bool, false));
    // Settings that leave k-means without centres or rows are refused before reading anything.
    if (state.settings.n_iter == 0) throw value_error("n_iter must be at least 1");
    // max_sample_size is optional: an absent value passes this test, and only an explicit 0 is
    // refused.
    if (state.settings.max_sample_size == uint64_t(0))
      throw value_error("max_sample_size must be at least 1");

    // The settings are copied while the lock is still held, so the unlocked block reads only
    // locals.
    const TacSettings settings = state.settings;
    std::optional<TacResult> result;
    {
      // Reading the files is part of the long work too. The object stays alive (the caller
      // holds `self`) and cannot be used meanwhile: it is bound to this thread, which is here.
      AllowThreadsInterruptible unlocked;
      // Any exception, Interrupted included, leaves this block with the lock taken back by the
      // guard's destructor and with state.result untouched.
      result = train_from_files(vectors_path, token_ids_path, settings);
    }
    // Only a complete run replaces the previous result.
    state.result = std::move(result);
    return PyRef::borrow(Py_None);
  });
}

// The text before "--" is the signature CPython shows for train.
PyMethodDef tac_methods[] = {
    {"train", as_method(tac_train), METH_FASTCALL | METH_KEYWORDS,
     "train($self, vectors_path, token_ids_path, *, quiet=False)\n--\n\n"
     "Run Token-Aware Clustering on the given .npy inputs.\n\n"
     "May be called multiple times; each call overwrites the previous result.\n\n"
     "`quiet=True` writes nothing to file descriptors 1 and 2, whatever `verbose` says\n"
     "(errors still raise)."},
    {nullptr, nullptr, 0, nullptr},
};

// Every property is read-only, with a null setter, and raises RuntimeError before the first
// successful train.
PyGetSetDef tac_properties[] = {
    {"centroids", get_centroids, nullptr, "Coarse centroids as f32, shape `[n_centroids, dim]`.",
     nullptr},
    {"centroids_f16", get_centroids_f16, nullptr,
     "Coarse centroids as f16 (raw), shape `[n_centroids, dim]`.", nullptr},
    {"assignments", get_assignments, nullptr, "Per-token centroid assignment, shape `[n_tokens]`.",
     nullptr},
    {"n_centroids", get_n_centroids, nullptr,
     "Actual number of centroids produced (equals the budget after reconciliation).", nullptr},
    {"dim", get_dim, nullptr, "Token-vector dimensionality.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython takes a type's text signature from a tp_doc that starts with the type's name; the
// class has no description beyond it.
constexpr char kTacDoc[] =
    "Tac(n_centroids=None, *, n_iter=None, verbose=False, max_sample_size=None, "
    "micro_threshold=None, small_threshold=None)\n--\n\n";

// Finalize reports a drop on a foreign thread; dealloc then destroys the state on the owner thread
// or leaks it elsewhere.
PyType_Slot tac_slots[] = {
    {Py_tp_doc, const_cast<char*>(kTacDoc)},
    {Py_tp_new, reinterpret_cast<void*>(tac_new)},
    {Py_tp_finalize, reinterpret_cast<void*>(finalize_bound_object<PyTacObject>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_bound_object<PyTacObject>)},
    {Py_tp_repr, reinterpret_cast<void*>(tac_repr)},
    {Py_tp_methods, tac_methods},
    {Py_tp_getset, tac_properties},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass Tac.
PyType_Spec tac_spec = {
    "orvanel.Tac", int(sizeof(PyTacObject)), 0, Py_TPFLAGS_DEFAULT, tac_slots,
};

}  // namespace

PyTypeObject* tac_type() {
  // Guarded by the interpreter lock, not by a C++ static-initialisation lock.
  static PyTypeObject* type = nullptr;
  // If creation throws, type stays null and the next call tries again.
  if (type == nullptr) type = create_heap_type(&tac_spec, "Tac");
  return type;
}

}  // namespace orvanel::py
