/*
 * Any thread may call advance, which bumps an atomic counter and redraws only if it wins a
 * try-lock and 100 ms have passed since the last redraw. draw builds the whole line and writes it
 * with one write_stdout. terminal_ is fixed at construction, so a bar made while quiet stays
 * silent even if the setting changes later.
 */
#include "support/progress.hpp"

#include <algorithm>

#include "support/output.hpp"
#include "support/text.hpp"

namespace orvanel {

ProgressBar::ProgressBar(uint64_t len, std::string label)
    : len_(len),
      label_(std::move(label)),
      terminal_(!output_is_quiet() && stdout_is_terminal()),
      start_(Clock::now()),
      last_draw_(start_) {
  if (terminal_) draw(false);
}

ProgressBar::~ProgressBar() {
  if (!terminal_ || finished_) return;
  try {
    write_stdout("\n");
  } catch (...) {
    // Nothing to do about a terminal that cannot be written to while unwinding.
  }
}

void ProgressBar::advance(uint64_t k) {
  pos_.fetch_add(k, std::memory_order_relaxed);
  if (!terminal_) return;
  // A thread that finds another one drawing skips its redraw rather than waiting.
  std::unique_lock<std::mutex> lock(draw_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const auto now = Clock::now();
  if (now - last_draw_ >= std::chrono::milliseconds(100)) {
    last_draw_ = now;
    draw(false);
  }
}

void ProgressBar::finish() {
  if (!terminal_) return;
  std::lock_guard<std::mutex> lock(draw_mutex_);
  pos_.store(len_, std::memory_order_relaxed);
  draw(true);
  finished_ = true;
  write_stdout("\n");
}

void ProgressBar::draw(bool finished) {
  static const char* const SPINNER[] = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈"};
  constexpr size_t WIDTH = 40;
  // advance does not cap the counter, so pos_ may exceed len_. For len 200 and pos 50: fraction
  // 0.25, fill 10, ten '#', a '>' head and 29 '-', 40 cells in all.
  const uint64_t pos = std::min(len_, pos_.load(std::memory_order_relaxed));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  const float fraction = len_ == 0 ? 1.0f : std::min(1.0f, float(pos) / float(len_));
  const float fill = fraction * float(WIDTH);
  const size_t filled = std::min(WIDTH, size_t(fill));
  // The head '>' marks a bar that has started and not finished.
  const bool head = fill > 0.0f && filled < WIDTH;
  std::string bar(filled, '#');
  if (head) bar += '>';
  const size_t rest = WIDTH - filled - size_t(head);
  if (rest > 0) bar += "\x1b[34m" + std::string(rest, '-');
  // Remaining time scales elapsed by the ratio of work left to work done: 6 s for 50 of 200 gives
  // 18 s.
  const double eta = pos == 0 ? 0.0 : elapsed * double(len_ - pos) / double(pos);
  const char* spinner = finished ? " " : SPINNER[tick_++ % 8];
  write_stdout(format("\r\x1b[2K\x1b[32m{}\x1b[0m [{}] [\x1b[36m{}\x1b[0m] {}/{} ({}) - {}",
                      spinner, clock_duration_text(uint64_t(elapsed)), bar, pos, len_,
                      compact_duration_text(eta), label_));
}

}  // namespace orvanel
