// Captures what the code under test writes to a file descriptor (1 or 2) during a scope.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace orvanel::testing {

class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char path[] = "/tmp/orvanel_capture_XXXXXX";
    file_ = ::mkstemp(path);
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(path);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~CaptureFd() { restore(); }

  // Stops capturing and returns everything written meanwhile.
  std::string text() {
    restore();
    std::string out;
    ::lseek(file_, 0, SEEK_SET);
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(file_, buffer, sizeof buffer)) > 0) out.append(buffer, size_t(got));
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace orvanel::testing
