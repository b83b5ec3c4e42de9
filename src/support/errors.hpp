// Two kinds of failure, kept apart:
//  - Error: the caller's fault (bad argument, bad file). Carries the Python exception kind the
//    binding layer raises and the exact message the user sees.
//  - InternalFault: an invariant that valid input cannot break. The binding layer raises it as
//    an exception deriving from BaseException so that `except Exception` does not swallow it.
#pragma once

#include <stdexcept>
#include <string>

namespace orvanel {

enum class ErrorKind { type, value, os, overflow, runtime, memory };

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline Error type_error(const std::string& m) {
  return Error(ErrorKind::type, m);
}
inline Error value_error(const std::string& m) {
  return Error(ErrorKind::value, m);
}
inline Error os_error(const std::string& m) {
  return Error(ErrorKind::os, m);
}
inline Error overflow_error(const std::string& m) {
  return Error(ErrorKind::overflow, m);
}
inline Error runtime_error(const std::string& m) {
  return Error(ErrorKind::runtime, m);
}
// For resources the caller asked for that the system cannot give (MemoryError), with a message
// that names the argument and the size, unlike a bare std::bad_alloc.
inline Error memory_error(const std::string& m) {
  return Error(ErrorKind::memory, m);
}

// Throws InternalFault(message) when `condition` is false.
inline void check_invariant(bool condition, const char* message) {
  if (!condition) throw InternalFault(message);
}
inline void check_invariant(bool condition, const std::string& message) {
  if (!condition) throw InternalFault(message);
}

// The operating system's text for errno `code`, in the form "No such file or directory (os
// error 2)".
std::string os_error_text(int code);

}  // namespace orvanel
