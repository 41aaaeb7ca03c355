#pragma once

#include <cstddef>

namespace hiflip {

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
