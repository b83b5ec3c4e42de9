#include "io/file_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "io/crc32c.hpp"
#include "support/interrupt.hpp"

namespace orvanel {

FileWriter::FileWriter(int fd, bool checksum) : fd_(fd), checksum_(checksum) {
  buffer_.reserve(BUFFER_SIZE);
}

IoStatus FileWriter::write(const void* data, size_t n) {
  if (buffer_.size() + n > BUFFER_SIZE) {
    if (IoStatus status = flush(); !status.ok()) return status;
    if (n >= BUFFER_SIZE) {
      written_ += n;
      if (!checksum_) return write_all(data, n);
      // Checked in pieces, each just before it is written: the write then copies it from the
      // core's cache, not from memory a second time.
      constexpr size_t kPiece = size_t(256) << 10;
      const auto* bytes = static_cast<const uint8_t*>(data);
      for (size_t at = 0; at < n; at += kPiece) {
        const size_t piece = std::min(kPiece, n - at);
        crc_ = crc32c_extend(crc_, bytes + at, piece);
        if (IoStatus status = write_all(bytes + at, piece); !status.ok()) return status;
      }
      return IoStatus::success();
    }
  }
  const auto* p = static_cast<const uint8_t*>(data);
  buffer_.insert(buffer_.end(), p, p + n);
  return IoStatus::success();
}

IoStatus FileWriter::flush() {
  if (checksum_) crc_ = crc32c_extend(crc_, buffer_.data(), buffer_.size());
  written_ += buffer_.size();
  IoStatus status = write_all(buffer_.data(), buffer_.size());
  buffer_.clear();
  return status;
}

uint32_t FileWriter::checksum() const {
  if (!checksum_) return 0;
  return crc32c_extend(crc_, buffer_.data(), buffer_.size());
}

IoStatus FileWriter::write_all(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // Linux transfers at most about 2 GiB per call; larger requests come back short and loop.
    const ssize_t written = ::write(fd_, p, std::min<size_t>(n, size_t(1) << 30));
    if (written < 0) {
      if (errno == EINTR) {
        check_interrupt_now();
        continue;
      }
      return IoStatus::os_failure(errno);
    }
    p += written;
    n -= size_t(written);
  }
  return IoStatus::success();
}

}  // namespace orvanel
