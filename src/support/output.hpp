// Progress and diagnostic text goes straight to file descriptors 1 and 2, not through Python's
// sys.stdout, so it reaches the terminal or log even when Python redirects its own streams.
// Each call writes its whole text in one piece (lines from parallel work never interleave).
// A failed write is an InternalFault "failed printing to stdout: {}" (or stderr).
#pragma once

#include <string_view>

namespace orvanel {

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// True when file descriptor 1 is a terminal.
bool stdout_is_terminal();

}  // namespace orvanel
