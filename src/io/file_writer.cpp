#include "io/file_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvanel {

FileWriter::FileWriter(int fd) : fd_(fd) {
  buffer_.reserve(BUFFER_SIZE);
}

IoStatus FileWriter::write(const void* data, size_t n) {
  if (buffer_.size() + n > BUFFER_SIZE) {
    if (IoStatus status = flush(); !status.ok()) return status;
    if (n >= BUFFER_SIZE) return write_all(data, n);
  }
  const auto* p = static_cast<const uint8_t*>(data);
  buffer_.insert(buffer_.end(), p, p + n);
  return IoStatus::success();
}

IoStatus FileWriter::flush() {
  IoStatus status = write_all(buffer_.data(), buffer_.size());
  buffer_.clear();
  return status;
}

IoStatus FileWriter::write_all(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // Linux transfers at most about 2 GiB per call; larger requests come back short and loop.
    const ssize_t written = ::write(fd_, p, std::min<size_t>(n, size_t(1) << 30));
    if (written < 0) {
      if (errno == EINTR) continue;
      return IoStatus::os_failure(errno);
    }
    p += written;
    n -= size_t(written);
  }
  return IoStatus::success();
}

}  // namespace orvanel
