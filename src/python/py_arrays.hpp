// NumPy arrays in and out of the module.
//
// In: `to_array<T, D>(object, name)` converts the argument `name` of an array parameter. It
// accepts an ndarray (or subclass) with exactly D dimensions whose dtype is equivalent to T's
// (native byte order; no casting, no copying) and returns a read-only borrow of it; anything else
// is a TypeError "... cannot be converted to a D-dimensional <type> array; use <name>...", which
// ends with the expression that gives an acceptable array ("; use query.astype(np.float32)").
// The borrow holds a reference to the array for its lifetime, so the buffer stays valid, also
// while the interpreter lock is released. Callers then check contiguity (`require_c_contiguous`)
// and take the data (`as_slice`), each with the message the method documents, which the
// `*_message` helpers extend with the same kind of advice.
//
// Out: `new_array_1d` / `new_array_2d` move a std::vector into a new C-ordered array that owns
// it (through a capsule set as the array's base); the data is never a view of other memory.
//
// Element types: uint16_t, uint32_t, int32_t, uint64_t, float, and orvanel::f16 (float16).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/py_errors.hpp"
#include "python/py_numpy.hpp"
#include "support/errors.hpp"
#include "vectors/f16.hpp"

namespace orvanel::py {

template <class T>
struct NumpyElement;
template <>
struct NumpyElement<uint16_t> {
  static constexpr int type_number = NPY_UINT16;
  static constexpr const char* name = "uint16";
};
template <>
struct NumpyElement<uint32_t> {
  static constexpr int type_number = NPY_UINT32;
  static constexpr const char* name = "uint32";
};
template <>
struct NumpyElement<int32_t> {
  static constexpr int type_number = NPY_INT32;
  static constexpr const char* name = "int32";
};
template <>
struct NumpyElement<uint64_t> {
  static constexpr int type_number = NPY_UINT64;
  static constexpr const char* name = "uint64";
};
template <>
struct NumpyElement<float> {
  static constexpr int type_number = NPY_FLOAT32;
  static constexpr const char* name = "float32";
};
template <>
struct NumpyElement<f16> {
  static constexpr int type_number = NPY_HALF;
  static constexpr const char* name = "float16";
};

// "{name} must be C-contiguous; call np.ascontiguousarray({name}) first"
std::string c_contiguous_message(std::string_view name);
// "{name} could not be exposed as a slice; pass an aligned copy, {name}.copy()"
std::string slice_message(std::string_view name);
// Extends a documented fixed text with the same advice: "{text}; call
// np.ascontiguousarray({name}) first" and "{text}; pass an aligned copy, {name}.copy()".
std::string c_contiguous_message(std::string_view text, std::string_view name);
std::string slice_message(std::string_view text, std::string_view name);

// What an array parameter accepts.
struct ArraySpec {
  const char* name;  // the parameter, as the caller's expression in the advice
  int ndim;
  int type_number;  // the element type of the message ("a 2-dimensional uint16 array")
  const char* type_name;
  // Another element type taken as the same bits (float16 for uint16 vectors), or -1. When set,
  // it is also the type the advice converts to.
  int alternative_type_number = -1;
  const char* alternative_type_name = nullptr;
};

namespace detail {
// Returns `object` as a new reference when it is an ndarray with `spec.ndim` dimensions and a
// dtype equivalent to one of the types `spec` accepts, in native byte order; otherwise throws
// TypeError.
PyRef accept_array(PyObject* object, const ArraySpec& spec);
// "[d0, d1, ...]"
std::string shape_text(PyArrayObject* array);
// Whether the data can be read in place as one flat, aligned sequence of elements.
bool exposable_as_slice(PyArrayObject* array);
PyRef wrap_owned_buffer(PyRef owner, void* data, int ndim, const size_t* dims, int type_number);
}  // namespace detail

// A read-only borrow of an accepted array.
template <class T, int D>
class ArrayRef {
 public:
  explicit ArrayRef(PyRef array) : array_(std::move(array)) {}

  PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(array_.get()); }
  size_t dim(int axis) const { return size_t(PyArray_DIM(array(), axis)); }
  std::array<size_t, D> shape() const {
    std::array<size_t, D> out;
    for (int axis = 0; axis < D; ++axis) out[size_t(axis)] = dim(axis);
    return out;
  }
  size_t size() const { return size_t(PyArray_SIZE(array())); }
  // The shape as a bracketed list, "[32, 96]", for messages.
  std::string shape_text() const { return detail::shape_text(array()); }

  bool is_c_contiguous() const { return PyArray_IS_C_CONTIGUOUS(array()); }
  // Throws ValueError(message) unless the array is C-contiguous.
  void require_c_contiguous(std::string_view message) const {
    if (!is_c_contiguous()) throw value_error(std::string(message));
  }
  // The elements in memory order; throws ValueError(message) when the buffer cannot be read
  // in place as one flat sequence of T (not contiguous, or not aligned for T).
  std::span<const T> as_slice(std::string_view message) const {
    if (!detail::exposable_as_slice(array())) throw value_error(std::string(message));
    return {static_cast<const T*>(PyArray_DATA(array())), size()};
  }

 private:
  PyRef array_;
};

template <class T, int D>
ArrayRef<T, D> to_array(PyObject* object, const char* name) {
  return ArrayRef<T, D>(detail::accept_array(
      object, ArraySpec{name, D, NumpyElement<T>::type_number, NumpyElement<T>::name}));
}

// The converter of an array argument, for BoundArgs:
//   bound.required("query", array_arg<float, 2>("query"))
template <class T, int D>
auto array_arg(const char* name) {
  return [name](PyObject* object) { return to_array<T, D>(object, name); };
}

// 2-D float16 values as their bits: a uint16 array, or a float16 one read as its uint16 view.
inline ArrayRef<uint16_t, 2> to_f16_bits_array(PyObject* object, const char* name) {
  return ArrayRef<uint16_t, 2>(
      detail::accept_array(object, ArraySpec{name, 2, NPY_UINT16, "uint16", NPY_HALF, "float16"}));
}

namespace detail {
template <class T>
void destroy_vector(PyObject* capsule) {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "orvanel.buffer"));
}

template <class T>
PyRef new_array(std::vector<T>&& values, int ndim, const size_t* dims) {
  auto* owned = new std::vector<T>(std::move(values));
  PyRef capsule = PyRef::steal(PyCapsule_New(owned, "orvanel.buffer", &destroy_vector<T>));
  if (!capsule) {
    delete owned;
    throw PythonErrorSet{};
  }
  return wrap_owned_buffer(std::move(capsule), owned->data(), ndim, dims,
                           NumpyElement<T>::type_number);
}
}  // namespace detail

// A new 1-D array of values.size() elements owning `values`.
template <class T>
PyRef new_array_1d(std::vector<T> values) {
  const size_t dims[1] = {values.size()};
  return detail::new_array(std::move(values), 1, dims);
}

// A new C-ordered (rows, cols) array owning `values`; values.size() must be rows * cols.
template <class T>
PyRef new_array_2d(std::vector<T> values, size_t rows, size_t cols) {
  check_invariant(
      cols == 0 ? values.empty() : rows == values.size() / cols && values.size() % cols == 0,
      "result array size does not match its shape");
  const size_t dims[2] = {rows, cols};
  return detail::new_array(std::move(values), 2, dims);
}

}  // namespace orvanel::py
