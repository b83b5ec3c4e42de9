// FileWriter: sequential, buffered writing through a POSIX descriptor that the caller owns (and
// syncs, links or closes as its file needs), to regular files and pipes alike.
//
// Small writes gather in a 1 MiB buffer; a write that does not fit first flushes it, and a write
// at least as large as the buffer then goes straight from the caller's memory. Failures are
// returned as FileReader's are (io/file_reader.hpp): the system's text, for the caller to put
// its own words around. After a failure the file's contents are unspecified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/file_reader.hpp"

namespace orvanel {

class FileWriter {
 public:
  static constexpr size_t BUFFER_SIZE = size_t(1) << 20;

  explicit FileWriter(int fd);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Takes dst[0, n) for writing; the bytes may stay in the buffer until the next flush().
  [[nodiscard]] IoStatus write(const void* data, size_t n);
  // Hands every buffered byte to the system. Call it before syncing or closing the descriptor:
  // bytes still buffered when the writer is destroyed are lost.
  [[nodiscard]] IoStatus flush();

 private:
  IoStatus write_all(const void* data, size_t n);

  int fd_;
  std::vector<uint8_t> buffer_;
};

}  // namespace orvanel
