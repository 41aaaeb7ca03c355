#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "interrupt.hpp"
#include "terminal.hpp"

namespace hiflip {

// Bytes a second for `done` bytes in `elapsed`, at most 2^64 so that the
// rate's width is bounded; 0 before any time has passed. Cannot fail.
double average_rate(std::uint64_t done, std::chrono::duration<double> elapsed);

// The columns kept free after the line for the "^C" that a terminal echoes
// when Ctrl-C is typed, so that the echo stays on the line's row, where an
// interrupt blanks it with the line.
inline constexpr std::size_t echo_columns = 2;

// The progress line for `done` of `total` bytes (done at most total) at
// `rate` bytes a second, such as
// "  42%  2.5 GiB of 6.0 GiB  1.1 GiB/s  0:03 left", fitted to a terminal
// `columns` wide: it ends echo_columns short of the last column and never
// reaches that, so that neither it nor an echo after it ever wraps. Fields
// that do not fit are dropped whole from the right (the time left, then the
// rate, then the sizes); it is empty where even the percentage does not fit.
// At full width it is never wider than 79 columns. The time left shows as
// "--:--" while there is no rate to estimate it from. Without a total (a
// stream read to its end) it shows the bytes done and the rate alone, such
// as "  2.5 GiB  1.1 GiB/s", dropping the rate first. Cannot fail.
std::string progress_line(std::uint64_t done, std::optional<std::uint64_t> total, double rate,
                          std::size_t columns);

// The speed of the recent past: bytes a second between the oldest sample of
// the last few seconds and the newest, so that a pause or a change of speed
// shows within seconds. Until a second sample, and when only the newest
// sample is that recent, it reaches back to the newest one before.
class recent_rate {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // How far back the rate looks.
  static constexpr std::chrono::seconds window{3};

  // Starts from `done` bytes at `at`.
  recent_rate(time_point at, std::uint64_t done);

  // Takes `done` bytes at `at` (neither earlier than before) and gives the
  // rate up to it.
  double add(time_point at, std::uint64_t done);

 private:
  struct sample {
    time_point at;
    std::uint64_t done;
  };
  std::deque<sample> samples_;
};

// Draws the progress line of one pass on a terminal: nothing in the pass's
// first second, then the line redrawn in place about three times a second,
// each time fitted to the terminal's current width, with the cursor left
// at its start; where the terminal narrowed under the line and wrapped it
// onto the rows below, those rows are cleared first.
// Console failures are ignored, like every message's.
class progress_meter {
 public:
  using clock_fn = std::function<std::chrono::steady_clock::time_point()>;
  using columns_fn = std::function<std::size_t()>;
  using covers_fn = std::function<void(std::size_t)>;

  // Starts the pass's time from `now`, which the meter reads once here and
  // once for each bytes_done; `total` is nothing for a stream. Reads the
  // terminal's width from `columns` at
  // each redraw and erase, and tells `covers` how many columns the line and
  // an echo after it may cover, before each write and after an erase.
  progress_meter(console& terminal, std::optional<std::uint64_t> total,
                 clock_fn now = std::chrono::steady_clock::now,
                 columns_fn columns = terminal_columns, covers_fn covers = line_covers);

  // Takes the count of bytes done so far; redraws the line when it is due.
  void bytes_done(std::uint64_t done);

  // Blanks the line and an echoed "^C" after it and returns to its start,
  // when one was drawn; the terminal then shows what it showed before the
  // pass. A terminal that narrowed under the line has wrapped it onto more
  // rows, which are cleared, here as before a redraw.
  void erase();

 private:
  // The columns that blanks must cover at the terminal's current width.
  std::size_t blank_width(std::size_t columns) const;

  // What clears the rows that the line last written wraps onto at
  // `columns`, empty when it does not wrap (or the console takes no such
  // sequence); forgets that line when it clears.
  std::string wrapped_rows_cleared(std::size_t columns);

  console& terminal_;
  std::optional<std::uint64_t> total_;
  clock_fn now_;
  columns_fn columns_;
  covers_fn covers_;
  std::chrono::steady_clock::time_point next_draw_;
  recent_rate rate_;
  std::size_t widest_ = 0;  // the widest line drawn, which erase blanks
  std::size_t shown_ = 0;   // the columns the last write covered from its row's start
};

}  // namespace hiflip
