/*
 * Binds the arguments of a CPython call to a declared Signature and converts single argument
 * objects to C++ values. bind() creates a BoundArgs, fills its slots by position and then by
 * keyword, and finally has check_complete report missing required parameters, each time raising
 * TypeError in CPython's wording. values_ holds borrowed pointers indexed by parameter position,
 * with null meaning omitted, so later lookups by name go through index_of.
 * rethrow_as_argument_error adds the argument name to a TypeError raised while converting. The
 * converters at the end turn one object into a path, an unsigned integer, a boolean or a double.
 */
#include "python/py_args.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "python/py_numpy.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"

namespace orvanel::py {

namespace {

// The length comes from size, so embedded NULs are kept. If encoding fails, the Python error stays
// set and PythonErrorSet is thrown.
std::string utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) throw PythonErrorSet{};
  return std::string(data, size_t(size));
}

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'", as CPython lists missing arguments.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Every name after the first gets ", " before it, except the last, which gets " and ". Three
    // names give 'a', then ", 'b'", then " and 'c'".
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

BoundArgs::BoundArgs(const Signature& signature) : signature_(&signature) {
  // values_ has exactly kMaxParams slots, so a longer signature would index past the array.
  check_invariant(signature.params.size() <= kMaxParams, "too many parameters in a signature");
}

size_t BoundArgs::index_of(const char* name) const {
  for (size_t i = 0; i < signature_->params.size(); ++i) {
    if (std::strcmp(signature_->params[i].name, name) == 0) return i;
  }
  // An unknown name is a mistake in the calling C++ code, not in the user's call, so this is an
  // InternalFault and not a TypeError.
  throw InternalFault(format("{}() has no parameter '{}'", signature_->function, name));
}

void BoundArgs::check_required_present(const char* name, PyObject* object) const {
  // Binding already rejects calls that omit a required parameter, so a null here means the
  // signature does not mark this parameter as required.
  check_invariant(object != nullptr,
                  format("argument '{}' of {}() is not required but read as if it were", name,
                         signature_->function));
}

void BoundArgs::assign_positional(PyObject* const* args, size_t count) {
  size_t positional = 0;
  bool all_required = true;
  // Counts the leading positional-or-keyword parameters. Signature lists them first, so the first
  // keyword-only parameter ends the run. For query (required) and k (optional) followed by
  // keyword-only ones, positional is 2 and all_required is false, so three arguments give "takes
  // at most 2 positional arguments (3 given)".
  for (const Param& param : signature_->params) {
    if (param.kind != ParamKind::positional_or_keyword) break;
    ++positional;
    all_required = all_required && param.required;
  }
  if (count > positional) {
    if (positional == 0) {
      throw type_error(
          format("{}() takes no positional arguments ({} given)", signature_->function, count));
    }
    throw type_error(format("{}() takes {} {} positional argument{} ({} given)",
                            signature_->function, all_required ? "exactly" : "at most", positional,
                            positional == 1 ? "" : "s", count));
  }
  // Slot i takes the i-th positional argument. Keyword assignment comes afterwards, so it can see
  // these slots.
  for (size_t i = 0; i < count; ++i) values_[i] = args[i];
}

void BoundArgs::assign_keyword(PyObject* key, PyObject* value) {
  if (!PyUnicode_Check(key)) throw type_error("keywords must be strings");
  const auto& params = signature_->params;
  for (size_t i = 0; i < params.size(); ++i) {
    // All parameters are compared, including positional-or-keyword ones, so a keyword can name a
    // slot that was already filled by position.
    if (PyUnicode_CompareWithASCIIString(key, params[i].name) != 0) continue;
    // The position in the message is 1-based, matching CPython's wording.
    if (values_[i] != nullptr) {
      throw type_error(format("argument for {}() given by name ('{}') and position ({})",
                              signature_->function, params[i].name, i + 1));
    }
    values_[i] = value;
    return;
  }
  // Reached only when no parameter name matches the key.
  throw type_error(
      format("{}() got an unexpected keyword argument '{}'", signature_->function, utf8(key)));
}

void BoundArgs::check_complete() const {
  std::vector<const char*> missing_positional, missing_keyword;
  const auto& params = signature_->params;
  for (size_t i = 0; i < params.size(); ++i) {
    // Optional parameters, and required ones that received a value, are skipped.
    if (!params[i].required || values_[i] != nullptr) continue;
    (params[i].kind == ParamKind::keyword_only ? missing_keyword : missing_positional)
        .push_back(params[i].name);
  }
  const auto report = [&](const std::vector<const char*>& names, const char* kind) {
    throw type_error(format("{}() missing {} required {} argument{}: {}", signature_->function,
                            names.size(), kind, names.size() == 1 ? "" : "s", quoted_list(names)));
  };
  // report throws, so when both kinds are missing only the positional ones are reported.
  if (!missing_positional.empty()) report(missing_positional, "positional");
  if (!missing_keyword.empty()) report(missing_keyword, "keyword-only");
}

// Called from the catch block in converting. The in-flight C++ exception is first made the pending
// Python error, and any type other than TypeError is rethrown unchanged.
void BoundArgs::rethrow_as_argument_error(const char* name) {
  set_error_from_current_exception();
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonErrorSet{};
  // Takes the pending exception off the indicator so it can become the cause of the new one.
  PyRef cause = fetch_error();
  PyRef cause_text = PyRef::steal(PyObject_Str(cause.get()));
  if (!cause_text) throw PythonErrorSet{};
  PyRef message = check(PyUnicode_FromFormat("argument '%s': %U", name, cause_text.get()));
  PyRef error = check(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  // SetCause steals its argument; the context is what `raise ... from` would also record.
  PyException_SetContext(error.get(), PyRef::borrow(cause.get()).release());
  PyException_SetCause(error.get(), cause.release());
  // The new TypeError becomes the pending error, and PythonErrorSet tells callers that it is set.
  restore_error(std::move(error));
  throw PythonErrorSet{};
}

BoundArgs bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  BoundArgs bound(signature);
  // PyVectorcall_NARGS masks off the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit before nargs is used
  // as a count.
  const size_t positional = size_t(PyVectorcall_NARGS(nargs));
  bound.assign_positional(args, positional);
  if (kwnames != nullptr) {
    const Py_ssize_t n_keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n_keywords; ++i) {
      // Keyword values follow the positional ones in args, in the order of kwnames.
      bound.assign_keyword(PyTuple_GET_ITEM(kwnames, i), args[positional + size_t(i)]);
    }
  }
  bound.check_complete();
  return bound;
}

BoundArgs bind(const Signature& signature, PyObject* args, PyObject* kwargs) {
  BoundArgs bound(signature);
  const Py_ssize_t positional = PyTuple_GET_SIZE(args);
  // For an empty tuple a null pointer is passed with count 0, so nothing is read from it.
  bound.assign_positional(positional > 0 ? &PyTuple_GET_ITEM(args, 0) : nullptr,
                          size_t(positional));
  if (kwargs != nullptr) {
    // PyDict_Next's cursor must start at 0.
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &position, &key, &value)) bound.assign_keyword(key, value);
  }
  bound.check_complete();
  return bound;
}

// Uses the type's __qualname__ when it is a str that encodes. Otherwise it clears any error from
// that attempt and falls back to tp_name.
std::string describe_type(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
      return format("'{}' object", std::string_view(data, size_t(size)));
    }
  }
  PyErr_Clear();
  return format("'{}' object", Py_TYPE(object)->tp_name);
}

std::string to_path(PyObject* object) {
  if (!PyUnicode_Check(object)) {
    // A path object (pathlib.Path, os.DirEntry) names a file as well: say how to pass it.
    const char* fix = PyObject_HasAttrString(object, "__fspath__") ? "; pass str(path)" : "";
    throw type_error(describe_type(object) + " cannot be converted to 'str'" + fix);
  }
  std::string path = utf8(object);
  if (path.find('\0') != std::string::npos) throw value_error("embedded null byte");
  return path;
}

uint64_t to_u64(PyObject* object) {
  PyRef index = check(PyNumber_Index(object));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // (unsigned long long)-1 is both the error return and the valid value 2^64-1, so check_pending
  // tells the two apart by whether an error is set.
  if (value == static_cast<unsigned long long>(-1)) check_pending();
  return uint64_t(value);
}

uint32_t to_u32(PyObject* object) {
  const uint64_t value = to_u64(object);
  // 2^32 passes to_u64 but is refused here.
  if (value > UINT32_MAX) throw overflow_error("int too big to convert to a 32-bit unsigned int");
  return uint32_t(value);
}

bool to_bool(PyObject* object) {
  // True is a singleton, so comparing identity is enough.
  if (PyBool_Check(object)) return object == Py_True;
  // PyObject_IsTrue returns -1 on failure, and check_status turns that into an exception before
  // the value is used.
  if (PyArray_IsScalar(object, Bool)) {
    const int truth = PyObject_IsTrue(object);
    check_status(truth);
    return truth != 0;
  }
  throw type_error(describe_type(object) + " cannot be converted to 'bool'");
}

double to_f64(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  // Same -1 ambiguity as in to_u64: -1.0 is returned both as a real value and on error.
  if (value == -1.0) check_pending();
  return value;
}

}  // namespace orvanel::py
