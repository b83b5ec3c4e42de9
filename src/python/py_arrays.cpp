#include "python/py_arrays.hpp"

#include "python/py_args.hpp"
#include "vectors/text.hpp"

namespace orvanel::py {

std::string c_contiguous_message(std::string_view name) {
  return format("{} must be C-contiguous; call np.ascontiguousarray({}) first", name, name);
}

std::string slice_message(std::string_view name) {
  return format("{} could not be exposed as a slice", name);
}

namespace detail {

PyRef accept_array(PyObject* object, int ndim, int type_number, const char* type_name) {
  const std::string wanted = format("a {}-dimensional {} array", ndim, type_name);
  if (!PyArray_Check(object)) {
    throw type_error(format("{} cannot be converted to {}", describe_type(object), wanted));
  }
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  PyArray_Descr* descr = PyArray_DESCR(array);
  PyRef required = check(reinterpret_cast<PyObject*>(PyArray_DescrFromType(type_number)));
  // Equivalence alone would let a byte-swapped array through on some NumPy versions; its
  // elements cannot be read in place, so it is refused the same way.
  const bool dtype_ok =
      PyArray_EquivTypes(descr, reinterpret_cast<PyArray_Descr*>(required.get())) &&
      PyArray_ISNBO(descr->byteorder);
  if (PyArray_NDIM(array) != ndim || !dtype_ok) {
    PyRef dtype_text = check(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
    const char* dtype = PyUnicode_AsUTF8(dtype_text.get());
    if (dtype == nullptr) throw PythonErrorSet{};
    throw type_error(format("{}-dimensional array of dtype {} cannot be converted to {}",
                            PyArray_NDIM(array), dtype, wanted));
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
  check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()),
                                     owner.release()));
  return array;
}

}  // namespace detail

}  // namespace orvanel::py
