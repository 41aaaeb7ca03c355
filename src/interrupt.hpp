#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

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

// How long a run has, once interrupted, to end by itself while no write to
// the output is in flight: a run blocked elsewhere (a console pipe that is
// full, a paused terminal) never would. The interrupt then cuts the output
// to its complete prefix and ends the process. A write in flight is waited
// for, so that nothing lands after the cut.
inline constexpr std::chrono::milliseconds stop_grace{300};

// How long a run that was interrupted may go without a read or a write
// completing before the interrupt ends it even with a write in flight: a
// read or a write stuck on a stalled device or share may never return.
inline constexpr std::chrono::seconds stuck_after{5};

// How often an interrupted run is looked at to decide the above.
inline constexpr std::chrono::milliseconds stop_watch_every{50};

// Records how many columns from the start of its row the progress line on
// standard error covers (0 when none), so that an interrupt can blank them.
// Cannot fail; safe to call at any time.
void line_covers(std::size_t columns);

// While one lives, an interrupt or termination (SIGINT, SIGTERM and SIGHUP;
// Ctrl-C, Ctrl-Break and closing the console on Windows) asks the run to
// stop instead of ending the process: stop_requested() turns true, no new
// write to the output begins, the pass stops within a block and the output
// is cut to its complete prefix, and end_if_interrupted then ends the
// process as the signal would have. Should the run not get there by itself
// (see stop_grace and stuck_after), the interrupt cuts the output through
// the cut_on_end that lives, blanks the line that line_covers recorded
// (without waiting on the terminal) and ends the process. A second
// interrupt ends it as soon as no write is in flight, a third at once;
// each cuts first. A signal that the process ignored stays ignored. With
// `line_on_terminal`, Ctrl-Z (SIGTSTP) blanks the line before the process
// stops; the next redraw draws it again once it continues. Failing to
// install leaves the default handling.
class interrupt_guard {
 public:
  explicit interrupt_guard(bool line_on_terminal);
  ~interrupt_guard();
  interrupt_guard(const interrupt_guard&) = delete;
  interrupt_guard& operator=(const interrupt_guard&) = delete;
};

// Whether an interrupt has asked the run to stop; safe from any thread.
bool stop_requested();

// How an interrupt that ends the run itself cuts the output to `size`
// bytes; false when the system refuses. On POSIX it runs in a signal
// handler, so it may make only async-signal-safe calls (fstat, ftruncate).
using output_cutter = bool (*)(void* context, std::uint64_t size);

// While one lives, an interrupt that ends the run itself first cuts the
// output with `cutter` to the bytes that prefix_complete last recorded.
class cut_on_end {
 public:
  cut_on_end(output_cutter cutter, void* context);
  ~cut_on_end();
  cut_on_end(const cut_on_end&) = delete;
  cut_on_end& operator=(const cut_on_end&) = delete;

  bool cut(std::uint64_t size) const { return cut_(context_, size); }

 private:
  output_cutter cut_;
  void* context_;
};

// The pass's side, safe from any thread. Records that the output's first
// `bytes` bytes hold the shifted input, with no hole and no stale byte.
void prefix_complete(std::uint64_t bytes);

// Asked before each write to the output: false once an interrupt has come,
// and the write is then not made; true counts the write in flight until
// write_ended, so that a cut never comes before a write that lands.
bool write_may_begin();
void write_ended();

// Tells that a read or a write of the pass has completed: the run is not
// stuck.
void pass_moved();

// While one lives, no interrupt ends the process: not the first, nor a
// second or a third, nor a read or a write that seems stuck. The probe of
// an existing output holds one from its first write until the output's
// first bytes are put back or the output is emptied, since until then the
// output may be the input, and a file changed by a test must not stay
// changed. The run then stops by itself (stop_requested), or the watch
// ends it once none lives. Safe from any thread; they may nest.
class end_deferred {
 public:
  end_deferred();
  ~end_deferred();
  end_deferred(const end_deferred&) = delete;
  end_deferred& operator=(const end_deferred&) = delete;
};

// What the watch over an interrupted run does (see interrupt_guard).
enum class stop_action { wait, end };

// Decides it from how long ago the interrupt came, how long ago a read or
// a write last completed, how many interrupts came, whether a write to the
// output is in flight, and whether an end_deferred lives. Pure, for the
// handlers of both platforms.
stop_action watch_stop(std::chrono::milliseconds since_interrupt, std::chrono::milliseconds since_moved,
                       unsigned interrupts, bool writing, bool deferred);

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

#ifdef _WIN32
// Whether a console event (Ctrl-C, Ctrl-Break, closing the console) asks
// the run to stop; any other is left to the next handler.
bool stops_the_run(unsigned long event);

// The console handler's work, with its waiting and its ending given so
// that a test can run it: false for an event that stops_the_run refuses;
// otherwise asks the run to stop, calls `pause` while watch_stop says to
// wait, then `end` (in the tool: cut the output, blank the line, end the
// process), and gives true.
bool handle_console_event(unsigned long event, const std::function<void()>& pause,
                          const std::function<void()>& end);
#endif

}  // namespace hiflip
