#include "io/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/errors.hpp"

namespace orvanel {

IoStatus IoStatus::os_failure(int error_code) { return {Code::os, os_error_text(error_code)}; }

std::optional<FileReader> FileReader::try_open(const std::string& path, int& error_code) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error_code = errno;
    return std::nullopt;
  }
  std::optional<uint64_t> size;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    size = uint64_t(st.st_size);
  }
  error_code = 0;
  return FileReader(fd, size);
}

FileReader FileReader::open(const std::string& path) {
  int error_code = 0;
  std::optional<FileReader> reader = try_open(path, error_code);
  if (!reader) throw os_error(path + ": " + os_error_text(error_code));
  return std::move(*reader);
}

FileReader::FileReader(int fd, std::optional<uint64_t> size)
    : fd_(fd), size_(size), buffer_(new unsigned char[BUFFER_SIZE]) {}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      end_(other.end_),
      fd_position_(other.fd_position_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    end_ = other.end_;
    fd_position_ = other.fd_position_;
  }
  return *this;
}

FileReader::~FileReader() { close_fd(); }

void FileReader::close_fd() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);  // a read-only descriptor has nothing to flush; a close error changes nothing
    fd_ = -1;
  }
}

long FileReader::read_some(void* dst, size_t n) {
  // Linux transfers at most about 2 GiB per call; larger requests come back short and loop.
  n = std::min<size_t>(n, size_t(1) << 30);
  ssize_t got;
  do {
    got = ::read(fd_, dst, n);
  } while (got < 0 && errno == EINTR);
  if (got > 0) fd_position_ += uint64_t(got);
  return long(got);
}

IoStatus FileReader::read_exact(void* dst, size_t n) {
  unsigned char* out = static_cast<unsigned char*>(dst);
  const size_t buffered = std::min(n, end_ - begin_);
  if (buffered > 0) {
    std::memcpy(out, buffer_.get() + begin_, buffered);
    begin_ += buffered;
    out += buffered;
    n -= buffered;
  }
  while (n > 0) {
    if (n >= BUFFER_SIZE) {
      // Large remainder: straight into the destination, no second copy.
      const long got = read_some(out, n);
      if (got < 0) return IoStatus::os_failure(errno);
      if (got == 0) return IoStatus::premature_eof();
      out += got;
      n -= size_t(got);
    } else {
      const long got = read_some(buffer_.get(), BUFFER_SIZE);
      if (got < 0) return IoStatus::os_failure(errno);
      if (got == 0) return IoStatus::premature_eof();
      begin_ = 0;
      end_ = size_t(got);
      const size_t take = std::min(n, end_);
      std::memcpy(out, buffer_.get(), take);
      begin_ = take;
      out += take;
      n -= take;
    }
  }
  return IoStatus::success();
}

IoStatus FileReader::skip_exact(uint64_t n) {
  while (n > 0) {
    if (begin_ == end_) {
      const long got = read_some(buffer_.get(), BUFFER_SIZE);
      if (got < 0) return IoStatus::os_failure(errno);
      if (got == 0) return IoStatus::premature_eof();
      begin_ = 0;
      end_ = size_t(got);
    }
    const size_t take = size_t(std::min<uint64_t>(n, end_ - begin_));
    begin_ += take;
    n -= take;
  }
  return IoStatus::success();
}

IoStatus FileReader::skip_to_end(uint64_t& count) {
  count = end_ - begin_;
  begin_ = end_ = 0;
  for (;;) {
    const long got = read_some(buffer_.get(), BUFFER_SIZE);
    if (got < 0) return IoStatus::os_failure(errno);
    if (got == 0) return IoStatus::success();
    count += uint64_t(got);
  }
}

std::optional<uint64_t> FileReader::remaining() const {
  if (!size_) return std::nullopt;
  const uint64_t pos = position();
  return *size_ > pos ? *size_ - pos : 0;
}

}  // namespace orvanel
