#include "python/py_arrays.hpp"

#include "python/py_args.hpp"
#include "support/text.hpp"

namespace orvanel::py {

std::string c_contiguous_message(std::string_view name) {
  return format("{} must be C-contiguous; call np.ascontiguousarray({}) first", name, name);
}

std::string slice_message(std::string_view name) {
  return slice_message(format("{} could not be exposed as a slice", name), name);
}

std::string c_contiguous_message(std::string_view text, std::string_view name) {
  return format("{}; call np.ascontiguousarray({}) first", text, name);
}

std::string slice_message(std::string_view text, std::string_view name) {
  // np.ascontiguousarray keeps a contiguous but misaligned buffer as it is; a copy is aligned.
  return format("{}; pass an aligned copy, {}.copy()", text, name);
}

namespace detail {

namespace {

bool has_type(PyArray_Descr* descr, int type_number) {
  if (type_number < 0) return false;
  PyRef required = check(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_number)));
  // Equivalence alone would let a byte-swapped array through on some NumPy versions; its
  // elements cannot be read in place, so it is refused the same way.
  return PyArray_EquivTypes(descr, reinterpret_cast<PyArray_Descr*>(required.get())) &&
         PyArray_ISNBO(descr->byteorder);
}

// "; use {expression}" giving an acceptable array from the refused `array` (null when the
// object is not an array at all).
std::string conversion_advice(PyArrayObject* array, const ArraySpec& spec) {
  const char* target = spec.alternative_type_name ? spec.alternative_type_name : spec.type_name;
  if (array == nullptr) return format("; use np.asarray({}, dtype=np.{})", spec.name, target);
  PyArray_Descr* descr = PyArray_DESCR(array);
  const int ndim = PyArray_NDIM(array);
  const bool type_ok =
      has_type(descr, spec.type_number) || has_type(descr, spec.alternative_type_number);
  // 16-bit integers holding float16 bit patterns are reinterpreted, not converted.
  if (ndim == spec.ndim && spec.alternative_type_number == NPY_HALF && has_type(descr, NPY_INT16)) {
    return format("; pass {}.view(np.uint16)", spec.name);
  }
  std::string expression = spec.name;
  if (ndim != spec.ndim) {
    if (spec.ndim == 1) {
      expression += ".ravel()";
    } else if (spec.ndim == 2 && ndim < 2) {
      expression += ".reshape(1, -1)";
    } else if (spec.ndim == 2) {
      expression += format(".reshape(-1, {}.shape[-1])", spec.name);
    }
  }
  if (!type_ok) expression += format(".astype(np.{})", target);
  return "; use " + expression;
}

}  // namespace

PyRef accept_array(PyObject* object, const ArraySpec& spec) {
  const std::string wanted = format("a {}-dimensional {} array", spec.ndim, spec.type_name);
  if (!PyArray_Check(object)) {
    throw type_error(format("{} cannot be converted to {}{}", describe_type(object), wanted,
                            conversion_advice(nullptr, spec)));
  }
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  PyArray_Descr* descr = PyArray_DESCR(array);
  const bool dtype_ok =
      has_type(descr, spec.type_number) || has_type(descr, spec.alternative_type_number);
  if (PyArray_NDIM(array) != spec.ndim || !dtype_ok) {
    PyRef dtype_text = check(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
    const char* dtype = PyUnicode_AsUTF8(dtype_text.get());
    if (dtype == nullptr) throw PythonErrorSet{};
    throw type_error(format("{}-dimensional array of dtype {} cannot be converted to {}{}",
                            PyArray_NDIM(array), dtype, wanted, conversion_advice(array, spec)));
  }
  return PyRef::borrow(object);
}

std::string shape_text(PyArrayObject* array) {
  std::string out = "[";
  for (int axis = 0; axis < PyArray_NDIM(array); ++axis) {
    if (axis > 0) out += ", ";
    out += std::to_string(PyArray_DIM(array, axis));
  }
  return out + "]";
}

bool exposable_as_slice(PyArrayObject* array) {
  const int flags = PyArray_FLAGS(array);
  const bool contiguous = (flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) != 0;
  return contiguous && (flags & NPY_ARRAY_ALIGNED) != 0;
}

PyRef wrap_owned_buffer(PyRef owner, void* data, int ndim, const size_t* dims, int type_number) {
  npy_intp shape[NPY_MAXDIMS];
  for (int axis = 0; axis < ndim; ++axis) {
    check_invariant(dims[axis] <= size_t(NPY_MAX_INTP), "result array dimension too large");
    shape[axis] = npy_intp(dims[axis]);
  }
  if (data == nullptr) {
    // An empty vector has no buffer; NumPy allocates the (empty) array itself.
    return check(PyArray_SimpleNew(ndim, shape, type_number));
  }
  PyRef array = check(PyArray_SimpleNewFromData(ndim, shape, type_number, data));
  // SetBaseObject takes the owner's reference even when it fails.
  check_status(
      PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()));
  return array;
}

}  // namespace detail

}  // namespace orvanel::py
