// A terminal progress bar in the style
//   "{spinner} [{elapsed}] [{bar:40}] {pos}/{len} ({eta}) - {label}",
// redrawn in place at most ten times a second. When standard output is not a terminal, or the
// call is quiet (support/output.hpp), nothing at all is drawn (logs and notebooks would get one
// line per redraw), so the output is the same as without a bar. advance() may be called from
// several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace orvanel {

class ProgressBar {
 public:
  ProgressBar(uint64_t len, std::string label);
  // A bar left unfinished (the work failed or was interrupted) ends its line, so that what is
  // printed next starts on a line of its own.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Moves the position on by `k` (capped at len).
  void advance(uint64_t k);
  // Draws the bar full, then ends its line. Prints nothing when not on a terminal.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;

  void draw(bool finished);

  uint64_t len_;
  std::string label_;
  bool terminal_;
  std::atomic<uint64_t> pos_{0};
  std::mutex draw_mutex_;  // one thread draws at a time; the others skip their redraw
  size_t tick_ = 0;
  bool finished_ = false;
  Clock::time_point start_;
  Clock::time_point last_draw_;
};

}  // namespace orvanel
