// Initialisation of the extension module `orvanel._orvanel`, the compiled core of the package
// `orvanel`, whose __init__.py re-exports its public names. The classes and the function carry
// "orvanel" as their module, where users find them.
//
// Single-phase initialisation: the module object is created once per process and kept, so a
// repeated initialisation in the same interpreter (re-import after removal from sys.modules)
// returns the same object. The module's objects are not built for several interpreters, so an
// initialisation from any other (sub-)interpreter is refused with ImportError.
#define ORVANEL_NUMPY_DEFINE_API
#include "python/py_numpy.hpp"

#include <cstdint>

#include "python/py_build_params.hpp"
#include "python/py_errors.hpp"
#include "python/py_index_file.hpp"
#include "python/py_orvanel.hpp"
#include "python/py_tac.hpp"
#include "vectors/kernels.hpp"

namespace orvanel::py {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "orvanel._orvanel",
    "",
    // 0, not -1: CPython then calls PyInit__orvanel again on a re-import instead of copying a
    // snapshot of the module's dict into a new module object.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;
int64_t g_interpreter_id = -1;

// NumPy's import_array() is a macro that returns from the enclosing function on failure.
int import_numpy() {
  import_array1(-1);
  return 0;
}

// Adds `object` (a new reference, taken over) as `name` and appends the name to __all__.
void add_exported(PyObject* module, PyObject* all, const char* name, PyRef object) {
  check_status(PyObject_SetAttrString(module, name, object.get()));
  PyRef text = check(PyUnicode_FromString(name));
  check_status(PyList_Append(all, text.get()));
}

PyRef create_module() {
  if (!create_internal_fault_type()) throw PythonErrorSet{};
  if (import_numpy() < 0) throw PythonErrorSet{};
  // Choose the similarity kernels for this CPU now, not inside the first parallel region.
  (void)kernels();

  PyRef module = check(PyModule_Create(&module_def));
  PyRef all = check(PyList_New(0));
  check_status(PyObject_SetAttrString(module.get(), "__all__", all.get()));
  add_exported(module.get(), all.get(), "Orvanel",
               PyRef::borrow(reinterpret_cast<PyObject*>(orvanel_type())));
  add_exported(module.get(), all.get(), "Tac",
               PyRef::borrow(reinterpret_cast<PyObject*>(tac_type())));
  PyRef module_name = check(PyUnicode_FromString("orvanel"));
  add_exported(
      module.get(), all.get(), "auto_build_params",
      check(PyCFunction_NewEx(&auto_build_params_method, module.get(), module_name.get())));
  // Importable by name, so that callers can catch it, but not one of the names __all__ lists.
  check_status(PyObject_SetAttrString(module.get(), "InternalError", internal_fault_type()));
  // The version of pyproject.toml this module was built from (the package prefers the installed
  // metadata, see __init__.py).
  check_status(PyModule_AddStringConstant(module.get(), "__version__", ORVANEL_VERSION));
  // What pickle calls to rebuild an index; found under this module's own name.
  PyRef own_name = check(PyUnicode_FromString("orvanel._orvanel"));
  PyRef from_bytes =
      check(PyCFunction_NewEx(&index_from_bytes_method, module.get(), own_name.get()));
  check_status(PyObject_SetAttrString(module.get(), "_index_from_bytes", from_bytes.get()));
  return module;
}

PyObject* init_module() {
  return guarded([]() -> PyRef {
    const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) throw PythonErrorSet{};
    if (g_module != nullptr) {
      if (interpreter != g_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "orvanel can be imported in only one interpreter per process");
        throw PythonErrorSet{};
      }
      return PyRef::borrow(g_module);
    }
    PyRef module = create_module();
    g_module = PyRef::borrow(module.get()).release();  // kept for the life of the process
    g_interpreter_id = interpreter;
    return module;
  });
}

}  // namespace
}  // namespace orvanel::py

extern "C" PyMODINIT_FUNC PyInit__orvanel() {
  return orvanel::py::init_module();
}
