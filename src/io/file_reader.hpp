// FileReader: sequential, buffered reading of one file through a POSIX descriptor, for regular
// files (whose size is known up front) and pipes or devices (whose size is not) alike.
//
// The reader owns the descriptor and closes it when destroyed (on success and on failure alike).
// Small reads are served from an 8192-byte buffer; a read larger than the buffer first drains the
// buffered bytes and then reads the rest straight into the caller's memory, so bulk data is
// copied once, from the kernel into its final place. From a regular file, a read of at least
// PARALLEL_BYTES is split into chunks that all threads read at their own offsets, so the copy out
// of the page cache runs on every core.
//
// Read failures are returned, not thrown, so that each caller can put its own prefix in front of
// the text: a premature end of file reads "failed to fill whole buffer", any other failure the
// system's text ("Is a directory (os error 21)"). A read that a signal interrupts checks for a stop
// (support/interrupt.hpp) before it is retried, so a stalled pipe does not hold Ctrl-C back; so
// does an open that a signal interrupts (the open of a pipe waits for a writer).
//
// On request the reader keeps the CRC32C (io/crc32c.hpp) of the bytes it hands out, computed as
// they arrive (from the buffer, or by each thread of a parallel read over its own chunk), so that
// checking a file costs no second pass over its bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace orvanel {

struct IoStatus {
  enum class Code { ok, eof, os } code = Code::ok;
  std::string message;  // empty when ok

  bool ok() const { return code == Code::ok; }
  static IoStatus success() { return {}; }
  static IoStatus premature_eof() { return {Code::eof, "failed to fill whole buffer"}; }
  static IoStatus os_failure(int error_code);
};

// Memory about to be filled with n_bytes from a file. Only hints: where the system lacks them,
// nothing changes but speed.
// Asks for huge pages over the range (a few page faults instead of one per 4 KiB).
void advise_huge_pages(void* data, size_t n_bytes);
// Makes the kernel clear the range's pages on all threads at once (for ranges of at least
// FileReader::PARALLEL_BYTES); the writes that follow then find them present.
void prefault_pages(void* data, size_t n_bytes);

class FileReader {
 public:
  static constexpr size_t BUFFER_SIZE = 8192;
  // Reads from a regular file at least this large are split among all threads, in chunks of
  // PARALLEL_CHUNK bytes (a multiple of the huge page size).
  static constexpr size_t PARALLEL_BYTES = size_t(8) << 20;
  static constexpr size_t PARALLEL_CHUNK = size_t(4) << 20;

  // Opens `path` read-only. Throws OSError "{path}: {system text}" when it cannot be opened.
  static FileReader open(const std::string& path);
  // Same, but reports failure as an errno value in `error_code` and returns nothing.
  static std::optional<FileReader> try_open(const std::string& path, int& error_code);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Fills dst[0, n) or fails; on failure the reader's position is unspecified.
  [[nodiscard]] IoStatus read_exact(void* dst, size_t n);
  // Consumes exactly n bytes without keeping them.
  [[nodiscard]] IoStatus skip_exact(uint64_t n);
  // Consumes everything up to the end of the file and counts it.
  [[nodiscard]] IoStatus skip_to_end(uint64_t& count);

  // Sizes `out` (a std::vector or a Buffer) to `count` elements and fills the first n_bytes bytes
  // of its storage (n_bytes <= count * element size). A regular file that cannot hold n_bytes
  // more bytes fails before anything is allocated; otherwise the memory is taken at once and
  // read straight into. A pipe is read in growing steps, so the storage never runs ahead of the
  // data that actually arrived by more than a factor of two.
  template <class Storage>
  [[nodiscard]] IoStatus read_into(Storage& out, uint64_t count, uint64_t n_bytes);

  // Reads up to n bytes, fewer only at the end of the file; `got` receives how many.
  [[nodiscard]] IoStatus read_up_to(void* dst, size_t n, size_t& got);
  // n bytes at `offset` of a regular file, without moving the read position or the checksum.
  [[nodiscard]] IoStatus read_at(void* dst, size_t n, uint64_t offset);

  // From now on keeps the CRC32C of the bytes handed out (read or skipped) that lie at offsets
  // [0, limit) of the file; call it before the first read.
  void start_checksum(uint64_t limit);
  // The CRC32C of the bytes at [0, min(position(), limit)).
  uint32_t checksum() const { return crc_; }

  // Bytes between the read position and the end of the file as it was when opened, for regular
  // files; nothing for pipes and devices, whose length is unknown in advance. Callers use it to
  // refuse sizes a file cannot hold before allocating them.
  std::optional<uint64_t> remaining() const;
  // Bytes consumed so far.
  uint64_t position() const { return fd_position_ - (end_ - begin_); }
  // The descriptor read, for callers that map the file instead; the reader still owns it.
  int descriptor() const { return fd_; }

 private:
  FileReader(int fd, std::optional<uint64_t> size);
  // One read(2) into dst, retried on EINTR. Returns bytes read (0 at end of file) or -1.
  long read_some(void* dst, size_t n);
  // The next n bytes of a regular file that holds them, read by all threads at their offsets.
  IoStatus read_parallel(unsigned char* dst, size_t n);
  void close_fd() noexcept;
  // Adds n bytes handed out from file offset `at` to the checksum, as far as they lie below its
  // limit.
  void absorb(const void* data, size_t n, uint64_t at);

  int fd_ = -1;
  std::optional<uint64_t> size_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t begin_ = 0;  // first unread byte in buffer_
  size_t end_ = 0;    // one past the last valid byte in buffer_
  uint64_t fd_position_ = 0;
  bool checksum_on_ = false;
  uint64_t checksum_limit_ = 0;
  uint32_t crc_ = 0;
};

template <class Storage>
IoStatus FileReader::read_into(Storage& out, uint64_t count, uint64_t n_bytes) {
  using Element = typename Storage::value_type;
  if (const std::optional<uint64_t> left = remaining()) {
    if (*left < n_bytes) return IoStatus::premature_eof();
    const size_t bytes = size_t(count) * sizeof(Element);
    out.reserve(size_t(count));
    advise_huge_pages(out.data(), bytes);
    prefault_pages(out.data(), bytes);
    out.resize(size_t(count));
    return read_exact(out.data(), size_t(n_bytes));
  }
  uint64_t done = 0;
  while (done < n_bytes) {
    const uint64_t target = std::min(n_bytes, std::max<uint64_t>(done * 2, uint64_t(1) << 20));
    const uint64_t elements = std::min(count, (target + sizeof(Element) - 1) / sizeof(Element));
    out.resize(size_t(elements));
    IoStatus status =
        read_exact(reinterpret_cast<unsigned char*>(out.data()) + done, size_t(target - done));
    if (!status.ok()) return status;
    done = target;
  }
  out.resize(size_t(count));
  return IoStatus::success();
}

}  // namespace orvanel
