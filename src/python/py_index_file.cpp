#include "python/py_index_file.hpp"

#include <memory>
#include <optional>
#include <string>

#include "orvanel/index_file.hpp"
#include "python/py_args.hpp"
#include "python/py_errors.hpp"
#include "python/py_orvanel.hpp"
#include "python/py_thread.hpp"
#include "support/errors.hpp"

namespace orvanel::py {

namespace {

constexpr Param kPathParams[] = {
    {"path", ParamKind::positional_or_keyword, true},
};
constexpr Param kLoadParams[] = {
    {"path", ParamKind::positional_or_keyword, true},
    {"mmap", ParamKind::keyword_only},
};
constexpr Signature kSave{"save", kPathParams};
constexpr Signature kLoad{"load", kLoadParams};

}  // namespace

PyObject* orvanel_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const BoundArgs bound = bind(kSave, args, nargs, kwnames);
    const std::shared_ptr<const Orvanel> index = bound_self<PyOrvanelObject>(self).index;
    const std::string path = bound.required("path", to_path);
    try {
      AllowThreads unlocked;
      write_to_file(*index, path);
    } catch (const Error& e) {
      throw os_error(std::string("Failed to save index: ") + e.what());
    }
    return PyRef::borrow(Py_None);
  });
}

PyObject* orvanel_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const BoundArgs bound = bind(kLoad, args, nargs, kwnames);
    const std::string path = bound.required("path", to_path);
    const bool mapped = bound.or_default("mmap", to_bool, false);
    std::optional<Orvanel> index;
    try {
      AllowThreadsInterruptible unlocked;
      index.emplace(read_from_file(path, mapped));
    } catch (const Error& e) {
      throw os_error(std::string("Failed to load index: ") + e.what());
    }
    // Always the base class, also when called through a subclass.
    return new_orvanel_object(std::make_shared<const Orvanel>(std::move(*index)));
  });
}

const char kSaveDoc[] =
    "save($self, path)\n--\n\n"
    "Save the index to disk (a compact binary serialisation of the whole index).";

const char kLoadDoc[] =
    "load($cls, path, *, mmap=False)\n--\n\n"
    "Load a previously-saved Orvanel index from disk.";

}  // namespace orvanel::py
