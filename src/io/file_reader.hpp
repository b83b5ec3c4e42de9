// FileReader: sequential, buffered reading of one file through a POSIX descriptor.
//
// The reader owns the descriptor and closes it when destroyed (on success and on failure alike).
// Small reads are served from an 8192-byte buffer; a read larger than the buffer first drains the
// buffered bytes and then reads the rest straight into the caller's memory, so bulk data is
// copied once, from the kernel into its final place.
//
// Read failures are returned, not thrown, so that each caller can put its own prefix in front of
// the text: a premature end of file reads "failed to fill whole buffer", any other failure the
// system's text ("Is a directory (os error 21)").
#pragma once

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

class FileReader {
 public:
  static constexpr size_t BUFFER_SIZE = 8192;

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

  // Bytes between the read position and the end of the file as it was when opened, for regular
  // files; nothing for pipes and devices, whose length is unknown in advance. Callers use it to
  // refuse sizes a file cannot hold before allocating them.
  std::optional<uint64_t> remaining() const;
  // Bytes consumed so far.
  uint64_t position() const { return fd_position_ - (end_ - begin_); }

 private:
  FileReader(int fd, std::optional<uint64_t> size);
  // One read(2) into dst, retried on EINTR. Returns bytes read (0 at end of file) or -1.
  long read_some(void* dst, size_t n);
  void close_fd() noexcept;

  int fd_ = -1;
  std::optional<uint64_t> size_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t begin_ = 0;  // first unread byte in buffer_
  size_t end_ = 0;    // one past the last valid byte in buffer_
  uint64_t fd_position_ = 0;
};

}  // namespace orvanel
