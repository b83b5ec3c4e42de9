// Argument binding and conversion for every function and method of the module.
//
// A function declares its parameters once, in signature order:
//
//   constexpr Param kSearchParams[] = {
//       {"query", ParamKind::positional_or_keyword, true},
//       {"k"},
//       {"k_centroids", ParamKind::keyword_only},
//       ...};
//   constexpr Signature kSearch{"search", kSearchParams};
//
// and its entry point (registered as {"search", as_method(search), METH_FASTCALL |
// METH_KEYWORDS, doc}) binds the call against it, then converts each argument in that order:
//
//   const BoundArgs bound = bind(kSearch, args, nargs, kwnames);
//   auto query = bound.required("query", array_arg<float, 2>("query"));
//   uint64_t k = bound.or_default("k", to_u64, uint64_t{10});
//   std::optional<uint64_t> beta = bound.optional("beta", to_u64);
//
// Binding raises TypeError in CPython's wording, naming the function. A conversion failure that
// is a TypeError becomes TypeError "argument '{name}': {message}" with the original exception as
// its __cause__; other conversion failures (OverflowError, ...) propagate unchanged.
//
// Converters take a non-null object and throw on failure (orvanel::Error or PythonErrorSet).
// How omission and None map to values:
//   required(name, conv)          the argument is present after binding
//   or_default(name, conv, value) omitted -> value; None is given to `conv`, which refuses it
//                                 (parameters with a concrete default do not accept None)
//   optional(name, conv)          omitted or None -> std::nullopt
//   omitted(name)                 true only when the caller left the argument out, for the
//                                 parameters where omitting and passing None differ
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "python/py_errors.hpp"

namespace orvanel::py {

enum class ParamKind { positional_or_keyword, keyword_only };

struct Param {
  const char* name;
  ParamKind kind = ParamKind::positional_or_keyword;
  bool required = false;
};

// Parameters in declaration order, positional-or-keyword ones first.
struct Signature {
  const char* function;  // shown in binding errors as "{function}()"
  std::span<const Param> params;
};

class BoundArgs {
 public:
  static constexpr size_t kMaxParams = 24;

  // The object passed for `name` (borrowed), or null when it was omitted.
  PyObject* raw(const char* name) const { return values_[index_of(name)]; }
  bool omitted(const char* name) const { return raw(name) == nullptr; }

  template <class Convert>
  auto required(const char* name, Convert convert) const {
    PyObject* object = raw(name);
    check_required_present(name, object);
    return converting(name, [&] { return convert(object); });
  }

  template <class Convert, class T>
  T or_default(const char* name, Convert convert, T default_value) const {
    PyObject* object = raw(name);
    if (object == nullptr) return default_value;
    return converting(name, [&] { return T(convert(object)); });
  }

  template <class Convert>
  auto optional(const char* name, Convert convert) const
      -> std::optional<std::invoke_result_t<Convert, PyObject*>> {
    PyObject* object = raw(name);
    if (object == nullptr || object == Py_None) return std::nullopt;
    return converting(name, [&] { return convert(object); });
  }

  // Runs `body` (a conversion of argument `name`) and re-raises a TypeError from it as
  // TypeError "argument '{name}': {message}" caused by the original one.
  template <class Body>
  static auto converting(const char* name, Body&& body) -> decltype(body()) {
    try {
      return body();
    } catch (...) {
      rethrow_as_argument_error(name);
    }
  }

 private:
  friend BoundArgs bind(const Signature&, PyObject* const*, Py_ssize_t, PyObject*);
  friend BoundArgs bind(const Signature&, PyObject*, PyObject*);

  explicit BoundArgs(const Signature& signature);
  size_t index_of(const char* name) const;
  void check_required_present(const char* name, PyObject* object) const;
  void assign_positional(PyObject* const* args, size_t count);
  void assign_keyword(PyObject* key, PyObject* value);
  void check_complete() const;
  [[noreturn]] static void rethrow_as_argument_error(const char* name);

  const Signature* signature_;
  PyObject* values_[kMaxParams] = {};
};

// Binds a vectorcall-style call (METH_FASTCALL | METH_KEYWORDS): `nargs` positional arguments
// followed by one value per name in `kwnames` (a tuple of str, or null).
BoundArgs bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames);
// Binds a tuple-and-dict call (tp_new); `kwargs` may be null.
BoundArgs bind(const Signature& signature, PyObject* args, PyObject* kwargs);

// The C type of a METH_FASTCALL | METH_KEYWORDS function (instance method: `self`; class method
// (METH_CLASS): the class; module function: the module).
using FastcallFunction = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames);
// The form PyMethodDef stores it in.
inline PyCFunction as_method(FastcallFunction function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Converters. Each takes a non-null object.

// A `str` only (bytes and path objects are refused with TypeError, which for a path object ends
// with the fix "; pass str(path)"); returned as UTF-8. A string
// with an embedded NUL is refused with ValueError: no file of that name can exist, and the C
// file functions would otherwise open the shorter name.
std::string to_path(PyObject* object);
// Any object with __index__: negative or above 2^64-1 -> OverflowError; a float or any other
// non-integer -> TypeError.
uint64_t to_u64(PyObject* object);
// As to_u64, above 2^32-1 -> OverflowError.
uint32_t to_u32(PyObject* object);
// A Python bool or a NumPy boolean scalar; anything else (None, int) -> TypeError.
bool to_bool(PyObject* object);
// Any object with __float__ or __index__ (as PyFloat_AsDouble takes it); otherwise TypeError.
// Strings are not parsed.
double to_f64(PyObject* object);

// "'{qualname}' object", for conversion messages.
std::string describe_type(PyObject* object);

}  // namespace orvanel::py
