/*
 * Exposes auto_build_params to Python. It binds a token-id array and three optional overrides, and
 * reads the ids as a C-contiguous uint32 slice. It passes them to compute_build_params, emits that
 * result's warning if there is one, and returns the five resulting numbers in a new dict.
 */
#include "python/py_build_params.hpp"

#include <cstdint>
#include <span>

#include "python/py_args.hpp"
#include "python/py_arrays.hpp"
#include "tac/build_params.hpp"

namespace orvanel::py {

namespace {

// token_ids is the only required parameter; the three keyword-only overrides may be left out, and
// each reaches compute_build_params as an optional built by to_u64.
constexpr Param kAutoBuildParamsParams[] = {
    {"token_ids", ParamKind::positional_or_keyword, true},
    {"total_centroids", ParamKind::keyword_only},
    {"tac_micro_threshold", ParamKind::keyword_only},
    {"tac_small_threshold", ParamKind::keyword_only},
};
constexpr Signature kAutoBuildParams{"auto_build_params", kAutoBuildParamsParams};

PyObject* auto_build_params(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyRef {
    const BoundArgs bound = bind(kAutoBuildParams, args, nargs, kwnames);
    const auto token_ids = bound.required("token_ids", array_arg<uint32_t, 1>("token_ids"));
    const auto total = bound.optional("total_centroids", to_u64);
    const auto micro = bound.optional("tac_micro_threshold", to_u64);
    const auto small = bound.optional("tac_small_threshold", to_u64);
    // Contiguity is checked before as_slice, so that a strided array fails with its own message
    // rather than the slice message.
    token_ids.require_c_contiguous(
        c_contiguous_message("token_ids must be C-contiguous", "token_ids"));
    const std::span<const uint32_t> ids = token_ids.as_slice(slice_message("token_ids"));

    const AutoBuildParams params = compute_build_params(ids, total, micro, small);
    // A warning turned into an error by a filter aborts the call: no dict is returned.
    if (params.warning) warn(*params.warning);

    // Each put converts one value to a Python int and stores it under its key. check and
    // check_status throw on a failed allocation or insertion, and guarded then reports the pending
    // error instead of a partial dict.
    PyRef result = check(PyDict_New());
    const auto put = [&](const char* key, uint64_t value) {
      PyRef number = check(PyLong_FromUnsignedLongLong(value));
      check_status(PyDict_SetItemString(result.get(), key, number.get()));
    };
    put("total_centroids", params.total_centroids);
    put("tac_micro_threshold", params.micro_threshold);
    put("tac_small_threshold", params.small_threshold);
    put("sat_cap", params.sat_cap);
    put("formula", params.formula);
    return result;
  });
}

}  // namespace

// METH_FASTCALL | METH_KEYWORDS makes the interpreter pass positional arguments as a C array and
// keyword names as a tuple, the form bind takes. The text before "--" is the signature CPython
// shows through __text_signature__.
PyMethodDef auto_build_params_method = {
    "auto_build_params",
    as_method(auto_build_params),
    METH_FASTCALL | METH_KEYWORDS,
    "auto_build_params(token_ids, *, total_centroids=None, tac_micro_threshold=None, "
    "tac_small_threshold=None)\n--\n\n"
    "Compute recommended TAC build parameters from a flat token-ID array.\n\n"
    "Returns a dict with keys ``total_centroids``, ``tac_micro_threshold``,\n"
    "``tac_small_threshold``, ``sat_cap``, and ``formula``.\n\n"
    "Any kwarg set to a non-``None`` value overrides the heuristic for that\n"
    "parameter; ``None`` (default) triggers full auto-computation.\n\n"
    "A ``UserWarning`` is emitted when an explicit ``total_centroids`` exceeds\n"
    "the saturation cap.",
};

}  // namespace orvanel::py
