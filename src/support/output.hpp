// Progress and diagnostic text goes straight to file descriptors 1 and 2, not through Python's
// sys.stdout, so it reaches the terminal or log even when Python redirects its own streams.
// Each call writes its whole text in one piece (lines from parallel work never interleave).
// A failed write is an InternalFault "failed printing to stdout: {}" (or stderr).
//
// A call can be made quiet: while a QuietOutput(true) lives on a thread, nothing that thread
// writes reaches the descriptors, and the worker pool runs the chunks of the parallel calls
// made there under the same setting (support/parallel.hpp). The setting belongs to the call,
// not to the process: a quiet build on one thread leaves another thread's build as it was.
#pragma once

#include <string_view>

namespace orvanel {

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// True when file descriptor 1 is a terminal.
bool stdout_is_terminal();

// Whether the work this thread does is quiet (false outside any QuietOutput).
bool output_is_quiet() noexcept;

// Makes the calling thread's output quiet (or not) until the scope ends, then restores the
// setting it found.
class QuietOutput {
 public:
  explicit QuietOutput(bool quiet) noexcept;
  ~QuietOutput();
  QuietOutput(const QuietOutput&) = delete;
  QuietOutput& operator=(const QuietOutput&) = delete;

 private:
  bool previous_;
};

}  // namespace orvanel
