// FileWriter: sequential, buffered writing through a POSIX descriptor that the caller owns (and
// syncs, links or closes as its file needs), to regular files and pipes alike.
//
// Small writes gather in a 1 MiB buffer; a write that does not fit first flushes it, and a write
// at least as large as the buffer then goes straight from the caller's memory. Failures are
// returned as FileReader's are (io/file_reader.hpp): the system's text, for the caller to put
// its own words around. After a failure the file's contents are unspecified. A write that a
// signal interrupts checks for a stop (support/interrupt.hpp) before it is retried, so a pipe
// whose reader stalls does not hold Ctrl-C back.
//
// The writer keeps the CRC32C (io/crc32c.hpp) and the count of every byte written, for the
// index file's trailer: of the buffer as it is flushed, of a large write piece by piece as each
// goes out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/file_reader.hpp"

namespace orvanel {

class FileWriter {
 public:
  static constexpr size_t BUFFER_SIZE = size_t(1) << 20;

  // checksum: keep the CRC32C of what is written (else checksum() is 0).
  explicit FileWriter(int fd, bool checksum = true);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Takes dst[0, n) for writing; the bytes may stay in the buffer until the next flush().
  [[nodiscard]] IoStatus write(const void* data, size_t n);
  // Hands every buffered byte to the system. Call it before syncing or closing the descriptor:
  // bytes still buffered when the writer is destroyed are lost.
  [[nodiscard]] IoStatus flush();

  // The CRC32C and the number of the bytes taken by write() so far (flushed or not).
  uint32_t checksum() const;
  uint64_t bytes_written() const { return written_ + buffer_.size(); }

 private:
  IoStatus write_all(const void* data, size_t n);

  int fd_;
  std::vector<uint8_t> buffer_;
  bool checksum_;
  uint64_t written_ = 0;  // bytes handed to the system, all in crc_
  uint32_t crc_ = 0;
};

}  // namespace orvanel
