// Feeds a named pipe from a thread of its own, so that the code under test can read it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace orvanel::testing {

// Opens `path` for writing (which waits for a reader), writes all of `bytes` unless the reader
// goes away, and closes it; the destructor waits for the thread. `bytes` must outlive the writer.
class PipeWriter {
 public:
  PipeWriter(const std::string& path, const std::string& bytes)
      : thread_([path, &bytes] {
          const int fd = ::open(path.c_str(), O_WRONLY);
          size_t done = 0;
          while (fd >= 0 && done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += size_t(n);
          }
          if (fd >= 0) ::close(fd);
        }) {}
  ~PipeWriter() { thread_.join(); }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

 private:
  std::thread thread_;
};

}  // namespace orvanel::testing
