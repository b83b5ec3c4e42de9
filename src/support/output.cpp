/*
 * Both public writers go through write_all, which holds one process-wide mutex for a whole write
 * so that texts from different threads never interleave. The quiet flag is thread-local, and
 * QuietOutput saves and restores it.
 */
#include "support/output.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "support/errors.hpp"

namespace orvanel {

namespace {

std::mutex g_output_mutex;
thread_local bool tls_quiet = false;

// A fork while another thread writes would leave the child's copy locked forever.
void reset_output_mutex_in_child() {
  new (&g_output_mutex) std::mutex();
}

std::mutex& output_mutex() {
  // The function-local static registers the fork handler once, on first use, and a failed
  // registration is ignored.
  static const bool registered = pthread_atfork(nullptr, nullptr, reset_output_mutex_in_child) == 0;
  (void)registered;
  return g_output_mutex;
}

void write_all(int fd, const char* stream_name, std::string_view text) {
  if (tls_quiet) return;
  std::lock_guard<std::mutex> lock(output_mutex());
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw InternalFault(std::string("failed printing to ") + stream_name + ": " +
                          os_error_text(errno));
    }
    // write may take only part of the text, so the loop continues from the unwritten rest, and an
    // EINTR retries the same bytes.
    text.remove_prefix(size_t(written));
  }
}

}  // namespace

void write_stdout(std::string_view text) {
  write_all(1, "stdout", text);
}
void write_stderr(std::string_view text) {
  write_all(2, "stderr", text);
}
bool stdout_is_terminal() {
  return ::isatty(1) == 1;
}

bool output_is_quiet() noexcept {
  return tls_quiet;
}

QuietOutput::QuietOutput(bool quiet) noexcept : previous_(tls_quiet) {
  tls_quiet = quiet;
}

QuietOutput::~QuietOutput() {
  tls_quiet = previous_;
}

}  // namespace orvanel
