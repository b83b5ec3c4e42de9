#include "python/py_orvanel.hpp"

#include <new>

#include "python/py_args.hpp"
#include "python/py_types.hpp"

namespace orvanel::py {

namespace {

PyObject* orvanel_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for Orvanel");
  return nullptr;
}

PyMethodDef orvanel_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef orvanel_properties[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot orvanel_slots[] = {
    {Py_tp_doc, const_cast<char*>("")},
    {Py_tp_new, reinterpret_cast<void*>(orvanel_new)},
    {Py_tp_finalize, reinterpret_cast<void*>(finalize_bound_object<PyOrvanelObject>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_bound_object<PyOrvanelObject>)},
    {Py_tp_methods, orvanel_methods},
    {Py_tp_getset, orvanel_properties},
    {0, nullptr},
};

PyType_Spec orvanel_spec = {
    "orvanel.Orvanel",
    int(sizeof(PyOrvanelObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    orvanel_slots,
};

}  // namespace

PyTypeObject* orvanel_type() {
  // Guarded by the interpreter lock, not by a C++ static-initialisation lock.
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = create_heap_type(&orvanel_spec, "Orvanel");
  return type;
}

PyRef new_orvanel_object(std::shared_ptr<const Orvanel> index) {
  PyTypeObject* type = orvanel_type();
  PyRef object = check(type->tp_alloc(type, 0));
  auto* wrapper = reinterpret_cast<PyOrvanelObject*>(object.get());
  new (&wrapper->binding) ThreadBinding();
  new (&wrapper->index) std::shared_ptr<const Orvanel>(std::move(index));
  return object;
}

}  // namespace orvanel::py
