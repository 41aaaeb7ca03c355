#pragma once

#include <array>
#include <chrono>
#include <cstddef>

namespace hiflip {

// The most columns an interrupt blanks; a wider line is blanked that far.
inline constexpr std::size_t eraser_columns = 255;

// A carriage return, a space for each column and a carriage return, made
// before any interrupt can need them: a handler may only write bytes that
// exist. Each platform writes the first columns + 1 and the last.
inline constexpr auto eraser_blanks = [] {
  std::array<char, eraser_columns + 2> text{};
  text.fill(' ');
  text.front() = '\r';
  text.back() = '\r';
  return text;
}();

// How long a run may take to stop after an interrupt before the process
// ends at once: a pass blocked in a read or a write (a stalled pipe) never
// gets to stop by itself.
inline constexpr std::chrono::milliseconds stop_grace{400};

// Records how many columns from the start of its row the progress line on
// standard error covers (0 when none), so that an interrupt can blank them.
// Cannot fail; safe to call at any time.
void line_covers(std::size_t columns);

// While one lives, an interrupt or termination (SIGINT, SIGTERM and SIGHUP;
// Ctrl-C, Ctrl-Break and closing the console on Windows) asks the run to
// stop instead of ending the process: stop_requested() turns true, the pass
// stops within a block and the output is cut to its complete prefix, and
// end_if_interrupted then ends the process as the signal would have. A
// second one, or a run that has not ended within stop_grace of the first,
// blanks the line that line_covers recorded and ends the process at once.
// A signal that the process ignored stays ignored. With `line_on_terminal`,
// Ctrl-Z (SIGTSTP) blanks the line before the process stops; the next
// redraw draws it again once it continues. Failing to install leaves the
// default handling.
class interrupt_guard {
 public:
  explicit interrupt_guard(bool line_on_terminal);
  ~interrupt_guard();
  interrupt_guard(const interrupt_guard&) = delete;
  interrupt_guard& operator=(const interrupt_guard&) = delete;
};

// Whether an interrupt has asked the run to stop; safe from any thread.
bool stop_requested();

// Ends the process as the interrupt that stopped the run would have ended
// it, once the files are closed; returns when there was none.
void end_if_interrupted();

// While one lives, the calling thread takes none of the interrupts above,
// nor does any thread it starts, which keeps that: every interrupt then
// reaches the thread that owns the console. Does nothing on Windows, which
// runs its console handler on a thread of its own.
class interrupts_held {
 public:
  interrupts_held();
  ~interrupts_held();
  interrupts_held(const interrupts_held&) = delete;
  interrupts_held& operator=(const interrupts_held&) = delete;

 private:
  alignas(8) std::array<unsigned char, 128> saved_{};  // the thread's signal mask before
};

}  // namespace hiflip
