/*
 * Implements FileReader by reading through one POSIX descriptor whose offset is mirrored in
 * fd_position_, while begin_ and end_ mark the unread part of the buffer, so position() is the
 * offset minus the bytes still buffered. Small requests refill the buffer, large ones read
 * straight into the caller's memory, and a large read from a file of known size goes through
 * read_parallel, whose pread calls leave the offset alone until it seeks past the range at the
 * end. Every path that hands out or skips bytes first passes them to absorb with their file
 * offset, so the checksum sees each byte once, in file order.
 */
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

#include "io/crc32c.hpp"
#include "support/errors.hpp"
#include "support/interrupt.hpp"
#include "support/parallel.hpp"

namespace orvanel {

namespace {

// What is read at a time while a checksum is kept: the checksum then reads the bytes from the
// core's own cache, not from memory a second time.
constexpr size_t kCrcPiece = size_t(256) << 10;

}  // namespace

IoStatus IoStatus::os_failure(int error_code) {
  // Only the system's text is kept; os_error_text formats it from the errno value.
  return {Code::os, os_error_text(error_code)};
}

void advise_huge_pages(void* data, size_t n_bytes) {
  // A failure (no transparent huge pages, a small range) changes nothing.
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  // At 4 MiB or more the range always contains at least one whole 2 MiB page aligned to 2 MiB, so
  // smaller ranges are not worth the call.
  if (n_bytes < 2 * kHuge) return;
  // begin rounds the start up and end rounds the end down to 2 MiB, so only whole aligned huge
  // pages inside the range are advised: data at 3 MiB + 4 KiB with 6 MiB gives [4 MiB, 8 MiB).
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + n_bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void prefault_pages(void* data, size_t n_bytes) {
#ifdef MADV_POPULATE_WRITE
  // Below the parallel read threshold, spreading the faults over the worker pool would cost more
  // than it saves.
  if (n_bytes < FileReader::PARALLEL_BYTES) return;
  constexpr uintptr_t kPage = 4096;
  constexpr size_t kChunk = FileReader::PARALLEL_CHUNK;
  // madvise needs a page-aligned start, so begin is rounded down. Every chunk then starts a
  // multiple of PARALLEL_CHUNK (itself a multiple of 4096) past it, and each chunk's start is
  // aligned too.
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data) & ~(kPage - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(data) + n_bytes;
  // Rounds up, so a partial last chunk is counted: 10 MiB from an aligned start gives 3 chunks of
  // 4, 4 and 2 MiB.
  const size_t n_chunks = (end - begin + kChunk - 1) / kChunk;
  parallel_for(
      n_chunks,
      [&](size_t c) {
        const uintptr_t from = begin + c * kChunk;
        // The last chunk stops at the range's end rather than running a whole chunk past it.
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
  for (;;) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only EINTR is retried; any other failure leaves the loop with fd negative and errno intact
    // for the caller.
    if (fd >= 0 || errno != EINTR) break;
    check_interrupt_now();
  }
  if (fd < 0) {
    error_code = errno;
    return std::nullopt;
  }
  std::optional<uint64_t> size;
  struct stat st;
  // The size is recorded only for a regular file. A pipe, a device or a failed fstat leaves it
  // empty, which turns off the parallel path and the size checks based on remaining().
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
    size = uint64_t(st.st_size);
  }
  error_code = 0;
  return FileReader(fd, size);
}

FileReader FileReader::open(const std::string& path) {
  int error_code = 0;
  std::optional<FileReader> reader = try_open(path, error_code);
  // On failure the message is "{path}: {system text}".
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
      fd_position_(other.fd_position_),
      checksum_on_(other.checksum_on_),
      checksum_limit_(other.checksum_limit_),
      crc_(other.crc_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    // The descriptor this reader held is closed before it is replaced, and the guard above keeps
    // self-assignment from closing the reader's own descriptor.
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    buffer_ = std::move(other.buffer_);
    begin_ = other.begin_;
    end_ = other.end_;
    fd_position_ = other.fd_position_;
    checksum_on_ = other.checksum_on_;
    checksum_limit_ = other.checksum_limit_;
    crc_ = other.crc_;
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
  // Only bytes actually read advance the mirror, so fd_position_ keeps matching the descriptor's
  // offset; a failure (-1) or end of file (0) leaves it unchanged.
  if (got > 0) fd_position_ += uint64_t(got);
  return long(got);
}

IoStatus FileReader::read_parallel(unsigned char* dst, size_t n) {
  // Requires size_ to be set. It fails before any read if the file as opened lacks n more bytes,
  // and the min keeps the subtraction from wrapping when the position is already past the recorded
  // size.
  if (n > *size_ - std::min(*size_, fd_position_)) return IoStatus::premature_eof();
  const uint64_t start = fd_position_;
  const size_t n_chunks = (n + PARALLEL_CHUNK - 1) / PARALLEL_CHUNK;
  // One status per chunk, so the failure reported does not depend on which thread ran first.
  std::vector<IoStatus> statuses(n_chunks);
  // Each chunk's checksum, over its part below the limit, while its bytes are still in cache.
  std::vector<uint32_t> crcs(checksum_on_ ? n_chunks : 0);
  // The count of leading bytes of dst that lie below the checksum limit: with start at 10 MiB,
  // limit 12 MiB and n 8 MiB, checked is 2 MiB, so only the first half of chunk 0 is summed.
  const uint64_t checked = !checksum_on_ || start >= checksum_limit_
                               ? 0
                               : std::min<uint64_t>(n, checksum_limit_ - start);
  parallel_for(
      n_chunks,
      [&](size_t c) {
        const size_t first = c * PARALLEL_CHUNK;
        size_t at = first;
        const size_t end = std::min(n, at + PARALLEL_CHUNK);
        while (at < end) {
          // With a checksum, each pread brings at most 256 KiB so its CRC can be taken at once;
          // without one, up to 1 GiB per call.
          const size_t ask = std::min<size_t>(end - at, crcs.empty() ? size_t(1) << 30 : kCrcPiece);
          // pread works at an explicit offset and never moves the shared descriptor offset, so the
          // threads do not race on it.
          const ssize_t got = ::pread(fd_, dst + at, ask, off_t(start + at));
          if (got > 0) {
            // The checksum of what just arrived, while it is in this core's cache.
            if (!crcs.empty() && at < checked) {
              // Each chunk's CRC starts at 0 (the CRC of nothing) and covers only the chunk's
              // bytes below checked, so a piece straddling the limit is cut at it.
              crcs[c] = crc32c_extend(crcs[c], dst + at,
                                      size_t(std::min<uint64_t>(at + size_t(got), checked) - at));
            }
            at += size_t(got);
          } else if (got == 0) {
            statuses[c] = IoStatus::premature_eof();
            return;
          } else if (errno != EINTR) {
            statuses[c] = IoStatus::os_failure(errno);
            // EINTR falls out of all three branches and the loop issues the same pread again.
            return;
          }
        }
      },
      1);
  // The statuses are scanned in chunk order, so the first failing chunk is reported whatever order
  // the threads finished in, and crc_ is left untouched on failure.
  for (IoStatus& status : statuses) {
    if (!status.ok()) return std::move(status);
  }
  // Folds the chunk CRCs in file order, each with its summed length, min(checked, end of chunk)
  // minus the chunk start; in the example above, chunk 0 is combined with 2 MiB and the loop stops
  // at chunk 1.
  for (size_t c = 0; c < crcs.size() && c * PARALLEL_CHUNK < checked; ++c) {
    crc_ = crc32c_combine(crc_, crcs[c],
                          std::min<uint64_t>(checked, (c + 1) * PARALLEL_CHUNK) - c * PARALLEL_CHUNK);
  }
  fd_position_ = start + n;
  // The preads left the descriptor offset at start, so it is moved past the range for later read()
  // calls to continue from there.
  if (::lseek(fd_, off_t(fd_position_), SEEK_SET) < 0) return IoStatus::os_failure(errno);
  return IoStatus::success();
}

IoStatus FileReader::read_exact(void* dst, size_t n) {
  unsigned char* out = static_cast<unsigned char*>(dst);
  const size_t buffered = std::min(n, end_ - begin_);
  if (buffered > 0) {
    // The absorb happens before begin_ advances, so position() still gives the file offset of
    // these buffered bytes.
    absorb(buffer_.get() + begin_, buffered, position());
    std::memcpy(out, buffer_.get() + begin_, buffered);
    begin_ += buffered;
    out += buffered;
    n -= buffered;
  }
  // Reaching this with n of at least PARALLEL_BYTES means the request exceeded everything
  // buffered, so the buffer is empty and fd_position_ is the true start for read_parallel.
  if (n >= PARALLEL_BYTES && size_) return read_parallel(out, n);
  while (n > 0) {
    if (n >= BUFFER_SIZE) {
      // Large remainder: straight into the destination, no second copy.
      const uint64_t at = fd_position_;  // the buffer is empty
      // Checked in pieces, each while it is in cache.
      const long got = read_some(out, checksum_on_ ? std::min(n, kCrcPiece) : n);
      if (got < 0) return IoStatus::os_failure(errno);
      if (got == 0) return IoStatus::premature_eof();
      absorb(out, size_t(got), at);
      out += got;
      n -= size_t(got);
    } else {
      // A remainder smaller than the buffer refills the whole buffer; bytes beyond the request
      // stay buffered for the next call.
      const long got = read_some(buffer_.get(), BUFFER_SIZE);
      if (got < 0) return IoStatus::os_failure(errno);
      if (got == 0) return IoStatus::premature_eof();
      begin_ = 0;
      end_ = size_t(got);
      const size_t take = std::min(n, end_);
      // Here position() equals fd_position_ minus got, the file offset of the buffer's first byte.
      absorb(buffer_.get(), take, position());
      std::memcpy(out, buffer_.get(), take);
      begin_ = take;
      out += take;
      n -= take;
    }
  }
  return IoStatus::success();
}

IoStatus FileReader::skip_exact(uint64_t n) {
  // Skipping reads through the buffer rather than seeking, so it works on pipes and the skipped
  // bytes still reach the checksum.
  while (n > 0) {
    if (begin_ == end_) {
      const long got = read_some(buffer_.get(), BUFFER_SIZE);
      if (got < 0) return IoStatus::os_failure(errno);
      if (got == 0) return IoStatus::premature_eof();
      begin_ = 0;
      end_ = size_t(got);
    }
    const size_t take = size_t(std::min<uint64_t>(n, end_ - begin_));
    absorb(buffer_.get() + begin_, take, position());
    begin_ += take;
    n -= take;
  }
  return IoStatus::success();
}

IoStatus FileReader::skip_to_end(uint64_t& count) {
  // The bytes still buffered count towards the total and are absorbed first, at their own offset.
  count = end_ - begin_;
  absorb(buffer_.get() + begin_, end_ - begin_, position());
  begin_ = end_ = 0;
  for (;;) {
    // The offset is taken before read_some advances fd_position_, since the bytes it reads start
    // there.
    const uint64_t at = fd_position_;
    const long got = read_some(buffer_.get(), BUFFER_SIZE);
    if (got < 0) return IoStatus::os_failure(errno);
    if (got == 0) return IoStatus::success();
    absorb(buffer_.get(), size_t(got), at);
    count += uint64_t(got);
  }
}

IoStatus FileReader::read_up_to(void* dst, size_t n, size_t& got) {
  auto* out = static_cast<unsigned char*>(dst);
  got = 0;
  while (got < n) {
    if (begin_ == end_) {
      const long fresh = read_some(buffer_.get(), BUFFER_SIZE);
      if (fresh < 0) return IoStatus::os_failure(errno);
      // End of file ends the loop early with success and got below n. A read error after some
      // bytes returns failure with got holding what was already copied.
      if (fresh == 0) break;
      begin_ = 0;
      end_ = size_t(fresh);
    }
    const size_t take = std::min(n - got, end_ - begin_);
    absorb(buffer_.get() + begin_, take, position());
    std::memcpy(out + got, buffer_.get() + begin_, take);
    begin_ += take;
    got += take;
  }
  return IoStatus::success();
}

IoStatus FileReader::read_at(void* dst, size_t n, uint64_t offset) {
  auto* out = static_cast<unsigned char*>(dst);
  while (n > 0) {
    // pread neither moves the descriptor offset nor touches the buffer or absorb, so the
    // sequential state and the checksum stay as they were.
    const ssize_t got = ::pread(fd_, out, n, off_t(offset));
    // An interrupted pread is retried at once, with no stop check in between.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return IoStatus::os_failure(errno);
    if (got == 0) return IoStatus::premature_eof();
    out += got;
    offset += uint64_t(got);
    n -= size_t(got);
  }
  return IoStatus::success();
}

void FileReader::start_checksum(uint64_t limit) {
  checksum_on_ = true;
  checksum_limit_ = limit;
  // 0 is the CRC of no bytes. absorb works with absolute file offsets, so bytes handed out before
  // this call are never added.
  crc_ = 0;
}

void FileReader::absorb(const void* data, size_t n, uint64_t at) {
  if (!checksum_on_ || at >= checksum_limit_) return;
  // Only the part below the limit is added: with limit 100, at 90 and n 30, ten bytes are summed.
  crc_ = crc32c_extend(crc_, data, size_t(std::min<uint64_t>(n, checksum_limit_ - at)));
}

std::optional<uint64_t> FileReader::remaining() const {
  if (!size_) return std::nullopt;
  const uint64_t pos = position();
  // If the file grew beyond its size at open and was read past it, the answer is 0 rather than a
  // wrapped value.
  return *size_ > pos ? *size_ - pos : 0;
}

}  // namespace orvanel
