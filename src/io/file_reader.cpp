#include "io/file_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/interrupt.hpp"
#include "support/parallel.hpp"

namespace orvanel {

IoStatus IoStatus::os_failure(int error_code) {
  return {Code::os, os_error_text(error_code)};
}

void advise_huge_pages(void* data, size_t n_bytes) {
  // A failure (no transparent huge pages, a small range) changes nothing.
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (n_bytes < 2 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + n_bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void prefault_pages(void* data, size_t n_bytes) {
#ifdef MADV_POPULATE_WRITE
  if (n_bytes < FileReader::PARALLEL_BYTES) return;
  constexpr uintptr_t kPage = 4096;
  constexpr size_t kChunk = FileReader::PARALLEL_CHUNK;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(kPage - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(data) + n_bytes;
  const size_t n_chunks = (end - begin + kChunk - 1) / kChunk;
  parallel_for(
      n_chunks,
      [&](size_t c) {
        const uintptr_t from = begin + c * kChunk;
        const uintptr_t to = std::min<uintptr_t>(end, from + kChunk);
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
      },
      1);
#else
  (void)data;
  (void)n_bytes;
#endif
}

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

FileReader::~FileReader() {
  close_fd();
}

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
  for (;;) {
    got = ::read(fd_, dst, n);
    if (got >= 0 || errno != EINTR) break;
    check_interrupt_now();
  }
  if (got > 0) fd_position_ += uint64_t(got);
  return long(got);
}

IoStatus FileReader::read_parallel(unsigned char* dst, size_t n) {
  if (n > *size_ - std::min(*size_, fd_position_)) return IoStatus::premature_eof();
  const uint64_t start = fd_position_;
  const size_t n_chunks = (n + PARALLEL_CHUNK - 1) / PARALLEL_CHUNK;
  // One status per chunk, so the failure reported does not depend on which thread ran first.
  std::vector<IoStatus> statuses(n_chunks);
  parallel_for(
      n_chunks,
      [&](size_t c) {
        size_t at = c * PARALLEL_CHUNK;
        const size_t end = std::min(n, at + PARALLEL_CHUNK);
        while (at < end) {
          const ssize_t got = ::pread(fd_, dst + at, std::min<size_t>(end - at, size_t(1) << 30),
                                      off_t(start + at));
          if (got > 0) {
            at += size_t(got);
          } else if (got == 0) {
            statuses[c] = IoStatus::premature_eof();
            return;
          } else if (errno != EINTR) {
            statuses[c] = IoStatus::os_failure(errno);
            return;
          }
        }
      },
      1);
  for (IoStatus& status : statuses) {
    if (!status.ok()) return std::move(status);
  }
  fd_position_ = start + n;
  if (::lseek(fd_, off_t(fd_position_), SEEK_SET) < 0) return IoStatus::os_failure(errno);
  return IoStatus::success();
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
  if (n >= PARALLEL_BYTES && size_) return read_parallel(out, n);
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
