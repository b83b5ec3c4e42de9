#include "io/replace_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/interrupt.hpp"

namespace orvanel {
namespace {

[[noreturn]] void fail_os(int code) {
  throw os_error(os_error_text(code));
}

// Switches that make the tests' moments happen on demand, read from the environment only by a
// build with the tests (ORVANEL_TEST_HOOKS):
//   ORVANEL_TEST_SAVE_NAMED=1           the named temporary even where unnamed files work;
//   ORVANEL_TEST_SAVE_STOP=before_rename  the saver stops itself (SIGSTOP) with its complete
//                                       temporary named and locked, just before the rename.
bool test_switch_named() {
#ifdef ORVANEL_TEST_HOOKS
  const char* value = std::getenv("ORVANEL_TEST_SAVE_NAMED");
  return value != nullptr && std::strcmp(value, "1") == 0;
#else
  return false;
#endif
}

void test_stop_point(const char* point) {
#ifdef ORVANEL_TEST_HOOKS
  const char* value = std::getenv("ORVANEL_TEST_SAVE_STOP");
  if (value != nullptr && std::strcmp(value, point) == 0) ::raise(SIGSTOP);
#else
  (void)point;
#endif
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, reporting the failure (a deferred write error may surface only here).
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail_os(errno);
  }

 private:
  int fd_;
};

// open(2) retried when a signal interrupts it (a pipe's open waits for the other end), checking
// for a stop first, so that Ctrl-C ends the wait.
int open_interruptible(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
    check_interrupt_now();
  }
}

// The permission bits a newly created file would get: 0666 less the process umask, read from
// /proc so that the umask is never changed (umask() would race with other threads).
mode_t new_file_mode() {
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      mask = mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
      break;
    }
  }
  return 0666 & ~mask;
}

// The file a save writes: the path with every symbolic link followed, as opening it for writing
// would. A link whose target is missing names the file to create; the link itself stays.
std::string file_to_replace(const std::string& path) {
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat info;
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    if (hops == 40) fail_os(ELOOP);  // the system's own limit on links followed
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0) fail_os(errno);
    if (size_t(length) == target.size()) fail_os(ENAMETOOLONG);
    target.resize(size_t(length));
    // A relative target is relative to the directory holding the link.
    const size_t slash = current.rfind('/');
    current = target.front() == '/' || slash == std::string::npos
                  ? target
                  : current.substr(0, slash + 1) + target;
  }
}

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// ".{name}.tmp-" beside the target, with the name shortened so that the whole with its six
// random letters stays within the directory's limit on name length: any name the target may have
// gets a temporary.
std::string temporary_prefix(const std::string& directory, const std::string& name) {
  constexpr size_t kAdded = 12;  // "." and ".tmp-XXXXXX"
  const long limit = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  const size_t name_max = limit > long(kAdded) ? size_t(limit) : NAME_MAX;
  std::string prefix = ".";
  prefix.append(name, 0, name_max - kAdded);
  prefix += ".tmp-";
  return prefix;
}

bool is_temporary(const char* entry, const std::string& prefix) {
  if (std::strncmp(entry, prefix.c_str(), prefix.size()) != 0) return false;
  const char* letters = entry + prefix.size();
  if (std::strlen(letters) != 6) return false;
  for (int i = 0; i < 6; ++i) {
    if (std::strchr(kLetters, letters[i]) == nullptr) return false;
  }
  return true;
}

// Removes the temporaries of earlier saves to this target that no live saver holds locked: what
// a saver killed before its rename left. A temporary locked now belongs to a save in progress and
// stays. Best effort: one that cannot be opened, locked or removed stays too.
void remove_stale_temporaries(const std::string& directory, const std::string& prefix) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), &::closedir);
  if (!listing) return;
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (is_temporary(entry->d_name, prefix)) found.emplace_back(entry->d_name);
  }
  const int dir = ::dirfd(listing.get());
  for (const std::string& name : found) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    FileDescriptor file(::openat(dir, name.c_str(), O_RDONLY | kFlags));
    if (file.get() < 0 && errno == EACCES)
      file.reset(::openat(dir, name.c_str(), O_WRONLY | kFlags));
    struct stat opened, named;
    if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a save in progress holds it
    // Still the file that was locked: the name may have been removed and taken again meanwhile.
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
      continue;
    }
    ::unlinkat(dir, name.c_str(), 0);
  }
}

// Whether flock's error `error` says that the file system has no locks (an NFS mount without
// its lock service, for one).
bool locks_unsupported(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// Gives the unnamed file `fd` the name `to`; returns 0 or linkat's errno.
int link_unnamed(int fd, const std::string& to) {
  if (::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // AT_EMPTY_PATH needs a capability most processes lack; the descriptor's entry in /proc
  // names the same file to anyone.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

// A name made of `prefix` and six random letters.
std::string random_name(const std::string& prefix) {
  std::random_device random;
  std::string name = prefix;
  for (int i = 0; i < 6; ++i) name += kLetters[random() % 62];
  return name;
}

// Writes the contents into an unnamed file in `directory` and gives it the name `path` once it
// is complete and on disk: a crash before that leaves nothing behind (the system frees the file).
// Returns false, having written nothing, where the directory cannot hold unnamed files.
bool write_unnamed(const ContentWriter& write, const std::string& directory,
                   const std::string& path, const std::string& prefix, mode_t mode, bool exists) {
  // Without /proc such a file could not be linked in by an ordinary process.
  if (::access("/proc/self/fd", F_OK) != 0) return false;
  FileDescriptor file(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    // Kernels without unnamed files take the flag for a directory open; some file systems
    // refuse it.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    fail_os(errno);
  }
  // Locked before it can have a name, so no other save ever sees it unlocked. A file system
  // without locks refuses every save's flock alike, so no save removes the file: it goes on
  // unlocked.
  if (::flock(file.get(), LOCK_EX) != 0 && !locks_unsupported(errno)) fail_os(errno);
  if (::fchmod(file.get(), mode) != 0) fail_os(errno);
  write(file.get());
  if (::fsync(file.get()) != 0) fail_os(errno);

  if (!exists) {
    // A new file gets its name in one step.
    const int error = link_unnamed(file.get(), path);
    if (error == 0) return true;
    if (error != EEXIST) fail_os(error);
    // Created meanwhile: replaced like an existing file.
  }
  // A link cannot replace a file, so the complete file is named beside the target and renamed
  // over it: a crash between these two calls leaves the temporary, locked until the process is
  // gone, and the next save removes it.
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = random_name(prefix);
    const int error = link_unnamed(file.get(), temporary);
    if (error == 0) break;
    if (error != EEXIST || attempt == 100) fail_os(error);
  }
  test_stop_point("before_rename");
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail_os(error);
  }
  return true;
}

// The same through a named temporary file, locked from just after its creation to the rename
// and removed on every failure.
void write_named(const ContentWriter& write, const std::string& path, const std::string& prefix,
                 mode_t mode) {
  std::string temporary;
  FileDescriptor file;
  for (int attempt = 0;; ++attempt) {
    temporary = prefix + "XXXXXX";
    file.reset(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) fail_os(errno);
    // Between the creation and the lock another save may take the new file for a stale one:
    // then it holds the lock, or has removed the name already. Either way the file is given up
    // to it and another name tried.
    struct stat opened, named;
    const bool locked = ::flock(file.get(), LOCK_EX | LOCK_NB) == 0;
    const int lock_error = locked ? 0 : errno;
    if (!locked && !locks_unsupported(lock_error) && lock_error != EWOULDBLOCK) {
      ::unlink(temporary.c_str());
      fail_os(lock_error);
    }
    // Without locks (see write_unnamed) no save removes the file, and it goes on unlocked.
    if ((locked || locks_unsupported(lock_error)) && ::fstat(file.get(), &opened) == 0 &&
        ::lstat(temporary.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      break;
    }
    if (attempt == 100) fail_os(EEXIST);
  }
  try {
    if (::fchmod(file.get(), mode) != 0) fail_os(errno);
    write(file.get());
    if (::fsync(file.get()) != 0) fail_os(errno);
    test_stop_point("before_rename");
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail_os(errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // Closed only now, so the lock lasts to the rename. fsync has reported any write error: the
  // file has nothing left to flush, and the new index is in place whatever close says.
  file.reset();
}

}  // namespace

void replace_file(const std::string& requested_path, const ContentWriter& write) {
  // The contents are complete and on disk before they take the target's name: a failure at any
  // point leaves an existing file untouched.
  if (requested_path.empty()) fail_os(ENOENT);
  const std::string path = file_to_replace(requested_path);
  const size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  // Paths that opening for writing would refuse fail before the whole file is written.
  mode_t mode = new_file_mode();
  struct stat existing;
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) fail_os(EISDIR);
  if (exists && !S_ISREG(existing.st_mode)) {
    // A device, pipe or socket is a destination, not a file to replace: renaming over it would
    // put a regular file in its place. The contents are written to it as they are.
    FileDescriptor target(open_interruptible(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (target.get() < 0) fail_os(errno);
    write(target.get());
    target.close();
    return;
  }
  if (exists && S_ISREG(existing.st_mode)) {
    // Replacing the file must not get round its permissions: a file this process could not
    // open for writing is refused with the error that opening it would give.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) fail_os(errno);
    mode = existing.st_mode & 07777;
  }

  const std::string local_prefix = temporary_prefix(directory, name);
  remove_stale_temporaries(directory, local_prefix);
  const std::string prefix =
      (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + local_prefix;
  if (test_switch_named() || !write_unnamed(write, directory, path, prefix, mode, exists)) {
    write_named(write, path, prefix, mode);
  }
  // Makes the new name itself durable. Some file systems cannot sync a directory; the file is
  // complete either way.
  FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0 && ::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) {
    fail_os(errno);
  }
}

}  // namespace orvanel
