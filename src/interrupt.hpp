#pragma once

// What an interrupt does to a run: the run's side (asking whether to stop,
// telling what it has done) and the rules of the watch over it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace hiflip {

// How long a run has, once interrupted, to end by itself while no write to
// the output is in flight: a run blocked elsewhere (a console pipe that is
// full, a paused terminal) never would. The watch then cuts the output to
// its complete prefix and ends the process. A write in flight is waited
// for, so that nothing lands after the cut, unless no read or write has
// completed for stuck_after: one stuck on a stalled device may never return.
inline constexpr std::chrono::milliseconds stop_grace{300};
inline constexpr std::chrono::seconds stuck_after{5};

// How often the watch looks at an interrupted run to decide the above.
inline constexpr std::chrono::milliseconds stop_watch_every{50};

// The most columns the watch blanks; a wider line is blanked that far.
inline constexpr std::size_t eraser_columns = 255;

// Records how many columns from the start of its row the progress line on
// standard error covers (0 when none), so that the watch can blank them.
// Cannot fail; safe from any thread.
void line_covers(std::size_t columns);

// Blocks SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT and SIGWINCH (but those
// the process ignores) in the calling thread and every thread it starts
// after, so that only a guard's watcher takes them and no read or write is
// cut short by one. The program calls it first; an interrupt while no guard
// lives waits for end_if_interrupted. Nothing on Windows.
void hold_interrupts();

// How the watch ends the process, given the first interrupt (a signal on
// POSIX); the tool's own (end_by) unless a test gives another.
using end_fn = std::function<void(int first)>;

// While one lives, a watcher thread turns each interrupt or termination
// (SIGINT, SIGTERM and SIGHUP; Ctrl-C, Ctrl-Break, closing the console,
// logoff and shutdown on Windows) into a request to stop: stop_requested()
// turns true, no new write to the output begins, the pass stops within a
// block and the output is cut to its complete prefix, and
// end_if_interrupted then ends the process as the first interrupt would
// have. Should the run not get there by itself (see watch_stop), the
// watcher cuts the output through the cut_on_end that lives, blanks the
// line that line_covers recorded (without waiting on the terminal) and
// ends the process. On POSIX, Ctrl-Z (SIGTSTP) blanks the line before the
// process stops; the next redraw draws it again once it continues. A
// watcher that the system refuses leaves the default handling.
class interrupt_guard {
 public:
  explicit interrupt_guard(end_fn end = {});
  ~interrupt_guard();
  interrupt_guard(const interrupt_guard&) = delete;
  interrupt_guard& operator=(const interrupt_guard&) = delete;

 private:
  std::jthread watcher_;
};

// Whether an interrupt has asked the run to stop; safe from any thread.
bool stop_requested();

// The same, counting an interrupt that has come but waits for the watcher
// to take it (a watcher not yet run on a loaded machine): taken here, it
// asks the run to stop as the watcher would have. Asked as a run ends, so
// that a run that finishes before its watcher wakes still ends by the
// interrupt that came during it. On Windows, where the console handler
// hands each event over at once, the same as stop_requested.
bool interrupt_came();

// While one lives, a run that the watch ends has its output cut first, on
// the watcher thread, by `cut` (false when the system refuses) to the bytes
// that prefix_complete last recorded; a write in flight is waited for only
// then. Its end waits for a cut under way, so that the output may be
// closed after it.
using output_cutter = std::function<bool(std::uint64_t size)>;
class cut_on_end {
 public:
  explicit cut_on_end(output_cutter cut);
  ~cut_on_end();
  cut_on_end(const cut_on_end&) = delete;
  cut_on_end& operator=(const cut_on_end&) = delete;

 private:
  output_cutter cut_;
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

// While one lives, the watch ends no process, whatever interrupts come or
// calls seem stuck. The probe of an existing output holds one from its
// first write until the output's first bytes are put back or the output is
// emptied: until then the output may be the input, and a file changed by a
// test must not stay changed. Safe from any thread; they may nest.
class end_deferred {
 public:
  end_deferred();
  ~end_deferred();
  end_deferred(const end_deferred&) = delete;
  end_deferred& operator=(const end_deferred&) = delete;
};

// What the watch over an interrupted run does.
enum class stop_action { wait, end };

// Decides it from how long ago the interrupt came, how long ago a read or
// a write last completed, how many interrupts came, whether a write to the
// output is in flight, and whether an end_deferred lives: a second
// interrupt ends as soon as no write is in flight, a third at once.
stop_action watch_stop(std::chrono::milliseconds since_interrupt, std::chrono::milliseconds since_moved,
                       unsigned interrupts, bool writing, bool deferred);

// Ends the process as the first interrupt would have ended a program that
// does not handle it: by its signal's default action on POSIX, with the
// status of a Ctrl-C exit on Windows. Never returns.
[[noreturn]] void end_by(int first);

// Ends the process by the first interrupt once the files are closed; with
// none, gives every interrupt its default handling back and returns.
void end_if_interrupted();

}  // namespace hiflip
