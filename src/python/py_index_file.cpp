/*
 * Connects Orvanel.save, Orvanel.load and pickling to the index file. save and load hand a path to
 * write_to_file and read_from_file with the interpreter lock released, and turn any Error into an
 * OSError with a prefix. Pickling reuses the same file. __reduce__ writes the index into a private
 * temporary directory, reads that file into a new bytes object, and returns _index_from_bytes with
 * (bytes, any_thread). That function writes the bytes to a new file in another temporary directory
 * and reads it back unmapped. Each temporary directory is removed when its helper returns or
 * throws.
 */
#include "python/py_index_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "io/file_reader.hpp"
#include "io/file_writer.hpp"
#include "orvanel/index_file.hpp"
#include "python/py_args.hpp"
#include "python/py_errors.hpp"
#include "python/py_orvanel.hpp"
#include "python/py_thread.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"

namespace orvanel::py {

namespace {

// save's only argument; the third field is set on the parameters read with `required` below.
constexpr Param kPathParams[] = {
    {"path", ParamKind::positional_or_keyword, true},
};
// path may be positional; mmap and any_thread must be keywords, and orvanel_load defaults both to
// false when omitted.
constexpr Param kLoadParams[] = {
    {"path", ParamKind::positional_or_keyword, true},
    {"mmap", ParamKind::keyword_only},
    {"any_thread", ParamKind::keyword_only},
};
constexpr Signature kSave{"save", kPathParams};
constexpr Signature kLoad{"load", kLoadParams};

// Both are required and may be positional, matching the (bytes, any_thread) tuple that
// orvanel_reduce hands to pickle.
constexpr Param kFromBytesParams[] = {
    {"data", ParamKind::positional_or_keyword, true},
    {"any_thread", ParamKind::positional_or_keyword, true},
};
constexpr Signature kFromBytes{"_index_from_bytes", kFromBytesParams};

// A new private directory under the system's temporary directory (TMPDIR, else /tmp), removed
// with everything in it when the object goes. Pickling goes through it because the index file is
// written and read only as a file: the bytes are those save writes, whatever its format.
class TemporaryDirectory {
 public:
  // mkdtemp rewrites the trailing XXXXXX of the buffer in place, which is why it gets
  // pattern.data(); with base /tmp the result is /tmp/orvanel- followed by six generated
  // characters.
  TemporaryDirectory() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) throw os_error(format("no temporary directory: {}", error.message()));
    std::string pattern = (base / "orvanel-XXXXXX").string();
    // A throw from the constructor means the destructor never runs, so path_ is set only after the
    // directory exists.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw os_error(format("{}: {}", pattern, os_error_text(errno)));
    }
    path_ = std::move(pattern);
  }
  // The error_code overload of remove_all does not throw, so a destructor running during unwinding
  // cannot raise a second exception; failures are dropped.
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  // Names a file inside the directory; nothing is created until the caller opens it.
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Turns a failed IoStatus into an OSError of the form "path: message".
void check_io(const IoStatus& status, const std::string& path) {
  if (!status.ok()) throw os_error(format("{}: {}", path, status.message));
}

// The bytes of the index file of `index`, as a new bytes object.
PyRef index_file_bytes(const Orvanel& index) {
  TemporaryDirectory directory;
  const std::string path = directory.file("index");
  // Optional because the reader is opened in the first unlocked block and read in the second;
  // declared after the directory, so it is closed before the directory is removed.
  std::optional<FileReader> reader;
  uint64_t size = 0;
  {
    AllowThreads unlocked;
    write_to_file(index, path);
    reader.emplace(FileReader::open(path));
    // When remaining() has no value the size is 0 and the result is an empty bytes object.
    size = reader->remaining().value_or(0);
  }
  // With a null source pointer, PyBytes_FromStringAndSize allocates size bytes without filling
  // them; this needs the lock, so it sits between the two unlocked blocks.
  PyRef bytes = check(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size)));
  {
    // Nobody else can see the new object yet: it is filled without the lock.
    char* data = PyBytes_AS_STRING(bytes.get());
    AllowThreads unlocked;
    // read_exact must fill all size bytes; a short or failed read becomes an OSError naming the
    // file.
    check_io(reader->read_exact(data, size_t(size)), path);
  }
  return bytes;
}

// The index whose file holds `data`.
Orvanel index_from_file_bytes(std::span<const char> data) {
  TemporaryDirectory directory;
  const std::string path = directory.file("index");
  // O_EXCL fails if the name exists, and 0600 keeps the file private to the owner inside the fresh
  // directory.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error(format("{}: {}", path, os_error_text(errno)));
  // Closes the descriptor on every exit, including throws. It is declared before the writer, so
  // the writer is destroyed first.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  FileWriter writer(fd);
  check_io(writer.write(data.data(), data.size()), path);
  // Flushed before reading, so the file holds every byte of data when read_from_file opens it.
  check_io(writer.flush(), path);
  // false is the mmap flag of load: the file is read, not mapped, before the directory is removed.
  return read_from_file(path, false);
}

}  // namespace

// The copied shared_ptr keeps the index alive during the unlocked write, whatever happens to the
// Python object. Only Error is rewrapped; other exceptions reach guarded unchanged.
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

// The class argument is ignored, so the result is an Orvanel even when the method is called
// through a subclass.
PyObject* orvanel_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const BoundArgs bound = bind(kLoad, args, nargs, kwnames);
    const std::string path = bound.required("path", to_path);
    const bool mapped = bound.or_default("mmap", to_bool, false);
    const bool any_thread = bound.or_default("any_thread", to_bool, false);
    // Optional because the index is built inside the try block but used after it.
    std::optional<Orvanel> index;
    try {
      AllowThreadsInterruptible unlocked;
      index.emplace(read_from_file(path, mapped));
    } catch (const Error& e) {
      throw os_error(std::string("Failed to load index: ") + e.what());
    }
    // Always the base class, also when called through a subclass.
    return new_orvanel_object(std::make_shared<const Orvanel>(std::move(*index)), any_thread);
  });
}

// Returns (orvanel._orvanel._index_from_bytes, (bytes, any_thread)). pickle stores the callable by
// module and name and calls it with the tuple when loading.
PyObject* orvanel_reduce(PyObject* self, PyObject*) {
  return guarded([&] {
    const PyOrvanelObject& object = bound_self<PyOrvanelObject>(self);
    const std::shared_ptr<const Orvanel> index = object.index;
    PyRef bytes;
    try {
      bytes = index_file_bytes(*index);
    } catch (const Error& e) {
      throw os_error(std::string("Failed to pickle index: ") + e.what());
    }
    // The module is imported on each call to fetch the rebuild function by name.
    PyRef module = check(PyImport_ImportModule("orvanel._orvanel"));
    PyRef rebuild = check(PyObject_GetAttrString(module.get(), "_index_from_bytes"));
    // PyTuple_Pack takes its own references, so these PyRefs can release theirs when the function
    // returns.
    PyRef any_thread = PyRef::borrow(object.binding.any_thread() ? Py_True : Py_False);
    PyRef arguments = check(PyTuple_Pack(2, bytes.get(), any_thread.get()));
    return check(PyTuple_Pack(2, rebuild.get(), arguments.get()));
  });
}

// Accepts bytes and its subclasses (PyBytes_Check). bytearray or memoryview raise TypeError
// through BoundArgs::converting, which reports it under the argument name data.
PyObject* index_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    const BoundArgs bound = bind(kFromBytes, args, nargs, kwnames);
    PyObject* data = bound.raw("data");
    if (!PyBytes_Check(data)) {
      BoundArgs::converting("data", [&]() -> int {
        throw type_error(describe_type(data) + " cannot be converted to 'bytes'");
      });
    }
    const bool any_thread = bound.required("any_thread", to_bool);
    // `bound` holds the caller's reference to the bytes, which cannot change.
    const std::span<const char> bytes(PyBytes_AS_STRING(data), size_t(PyBytes_GET_SIZE(data)));
    std::optional<Orvanel> index;
    try {
      AllowThreads unlocked;
      index.emplace(index_from_file_bytes(bytes));
    } catch (const Error& e) {
      throw os_error(std::string("Failed to load index: ") + e.what());
    }
    return new_orvanel_object(std::make_shared<const Orvanel>(std::move(*index)), any_thread);
  });
}

// Registered as a module function, not a method, so pickle can reach it by name.
PyMethodDef index_from_bytes_method = {
    "_index_from_bytes", as_method(index_from_bytes), METH_FASTCALL | METH_KEYWORDS,
    "_index_from_bytes(data, any_thread)\n--\n\n"
    "The index whose file holds the bytes `data` (how pickle rebuilds an Orvanel)."};

// A mapped index comes back unmapped because _index_from_bytes always reads its temporary file
// without mmap.
const char kReduceDoc[] =
    "__reduce__($self)\n--\n\n"
    "Pickle support: the index travels as the bytes of its file (see `save`); an index for\n"
    "every thread is one again when unpickled, a mapped one comes back as a plain load.";

const char kSaveDoc[] =
    "save($self, path)\n--\n\n"
    "Save the index to disk (a compact binary serialisation of the whole index).";

const char kLoadDoc[] =
    "load($cls, path, *, mmap=False, any_thread=False)\n--\n\n"
    "Load a previously-saved Orvanel index from disk.\n"
    "\n"
    "`any_thread=True` makes the index usable from every thread, as `for_any_thread` does.";

}  // namespace orvanel::py
