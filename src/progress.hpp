#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace hiflip {

// The progress line after `elapsed` for `done` of `total` bytes (done at
// most total), such as "  42%  2.5 GiB of 6.0 GiB  1.1 GiB/s  0:03 left":
// never wider than 79 columns, so that it never wraps on a terminal. The
// time left shows as "--:--" while there is no rate to estimate it from.
// Cannot fail.
std::string progress_line(std::uint64_t done, std::uint64_t total, std::chrono::duration<double> elapsed);

// Draws the progress line of one pass on a terminal: nothing in the pass's
// first second, then the line redrawn in place with a carriage return about
// three times a second. Console failures are ignored, like every message's.
class progress_meter {
 public:
  using clock_fn = std::function<std::chrono::steady_clock::time_point()>;

  // Starts the pass's time from `now`, which the meter reads once here and
  // once for each bytes_done.
  progress_meter(std::ostream& terminal, std::uint64_t total, clock_fn now = std::chrono::steady_clock::now);

  // Takes the count of bytes done so far; redraws the line when it is due.
  void bytes_done(std::uint64_t done);

  // Blanks the line and returns to its start, when one was drawn; the
  // terminal then shows what it showed before the pass.
  void erase();

 private:
  std::ostream& terminal_;
  std::uint64_t total_;
  clock_fn now_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point next_draw_;
  std::size_t widest_ = 0;  // the widest line drawn, which erase blanks
};

}  // namespace hiflip
