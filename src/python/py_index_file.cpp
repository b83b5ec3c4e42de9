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
    {"verify", ParamKind::keyword_only},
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
      // Interruptible: a pipe with no reader holds the save in its open, and Ctrl-C must end it.
      AllowThreadsInterruptible unlocked;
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
    // By default a plain load checks the checksum, which costs little next to reading the bytes;
    // a mapped one does not, as it would read every page that the mapping exists not to read.
    const bool verify = bound.optional("verify", to_bool).value_or(!mapped);
    std::optional<Orvanel> index;
    try {
      AllowThreadsInterruptible unlocked;
      index.emplace(read_from_file(path, mapped, verify));
    } catch (const Error& e) {
      throw os_error(std::string("Failed to load index: ") + e.what());
    }
    // Always the base class, also when called through a subclass.
    return new_orvanel_object(std::make_shared<const Orvanel>(std::move(*index)));
  });
}

const char kSaveDoc[] =
    "save($self, path)\n--\n\n"
    "Save the index to disk (a compact binary serialisation of the whole index).\n\n"
    "The file ends with a checksum (CRC32C) of its contents, which load verifies. The new\n"
    "file replaces the old one in one step; a save that is killed or crashes can leave only a\n"
    "temporary '.NAME.tmp-XXXXXX' beside it, which the next save to the same path removes.";

const char kLoadDoc[] =
    "load($cls, path, *, mmap=False, verify=None)\n--\n\n"
    "Load a previously-saved Orvanel index from disk.\n\n"
    "verify: whether to check the file's checksum; None (the default) checks it on a plain\n"
    "load and not with mmap=True (checking reads every page). A damaged file fails with\n"
    "OSError 'Failed to load index: checksum mismatch: ...'. Files saved before checksums\n"
    "existed have none and load as they always did.";

}  // namespace orvanel::py
