#pragma once

#include <array>
#include <cstddef>

namespace hiflip {

// The most columns an interrupt blanks; a wider line is blanked that far.
inline constexpr std::size_t eraser_columns = 255;

// A carriage return, a space for each column and a carriage return, made
// before any interrupt can need them: a handler may only write bytes that
// exist. Each platform's eraser writes the first columns + 1 and the last.
inline constexpr auto eraser_blanks = [] {
  std::array<char, eraser_columns + 2> text{};
  text.fill(' ');
  text.front() = '\r';
  text.back() = '\r';
  return text;
}();

// The width in columns of the terminal (the console's window on Windows)
// that standard error shows on; 80 when it cannot be read or reads as 0.
std::size_t terminal_columns();

// Records how many columns from the start of its row the progress line on
// standard error covers (0 when none), so that an interrupt can blank them.
// Cannot fail; safe to call at any time, with or without an eraser.
void line_covers(std::size_t columns);

// While one lives, an interrupt or termination (SIGINT, SIGTERM and SIGHUP;
// Ctrl-C and Ctrl-Break on Windows) first blanks the columns that
// line_covers recorded last, then ends the process as it would have ended
// without it: killed by that signal. A signal that the process ignores
// stays ignored. Failing to install leaves the default handling.
class interrupt_eraser {
 public:
  interrupt_eraser();
  ~interrupt_eraser();
  interrupt_eraser(const interrupt_eraser&) = delete;
  interrupt_eraser& operator=(const interrupt_eraser&) = delete;
};

}  // namespace hiflip
