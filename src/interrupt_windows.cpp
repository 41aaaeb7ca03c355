#include "interrupt.hpp"

#include <windows.h>

#include <algorithm>

#include "interrupt_watch.hpp"

namespace hiflip {

namespace {

volatile LONG covered = 0;
volatile LONG stopping = 0;  // 1 once an interrupt has asked the run to stop
volatile LONG events = 0;    // the interrupts that came

// How a process that Ctrl-C ends exits on Windows.
constexpr UINT control_c_exit = 0xC000013A;

// A console whose output is paused (a selection, Ctrl-S) holds a write to
// it; the line is blanked only where nothing can wait: a disk file or a
// pipe with room takes it, a console is left as it is.
void blank_line() {
  const auto columns = static_cast<DWORD>(::InterlockedExchange(&covered, 0));
  if (columns == 0) return;
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (::GetConsoleMode(error, &mode) != 0) return;
  DWORD written = 0;
  ::WriteFile(error, eraser_blanks.data(), columns + 1, &written, nullptr);
  ::WriteFile(error, &eraser_blanks.back(), 1, &written, nullptr);
}

void end_now() {
  watch::cut_to_prefix();
  blank_line();
  ::ExitProcess(control_c_exit);
}

// Windows runs this on a thread of its own, which may wait.
BOOL WINAPI on_console_event(DWORD event) {
  return handle_console_event(event, [] { ::Sleep(static_cast<DWORD>(stop_watch_every.count())); }, end_now);
}

}  // namespace

bool stops_the_run(unsigned long event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT;
}

// The first event asks the run to stop; this thread then looks at the run
// every stop_watch_every, and while it waits the run may end by itself
// (end_if_interrupted). Each later event waits alike, with less patience.
bool handle_console_event(unsigned long event, const std::function<void()>& pause,
                          const std::function<void()>& end) {
  if (!stops_the_run(event)) return false;
  ::InterlockedExchange(&stopping, 1);
  ::InterlockedIncrement(&events);
  unsigned ticks = 0, quiet_ticks = 0;
  for (std::uint64_t seen = watch::moves();; ++ticks, ++quiet_ticks) {
    const std::uint64_t moves = watch::moves();
    if (moves != seen) quiet_ticks = 0;
    seen = moves;
    const auto left = watch_stop(stop_watch_every * ticks, stop_watch_every * quiet_ticks,
                                 static_cast<unsigned>(::InterlockedCompareExchange(&events, 0, 0)), watch::writing(),
                                 watch::deferred());
    if (left == stop_action::end) break;
    pause();
  }
  end();
  return true;
}

void line_covers(std::size_t columns) {
  ::InterlockedExchange(&covered, static_cast<LONG>(std::min(columns, eraser_columns)));
}

interrupt_guard::interrupt_guard(bool) {
  ::InterlockedExchange(&stopping, 0);
  ::InterlockedExchange(&events, 0);
  watch::reset();
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

interrupt_guard::~interrupt_guard() { ::SetConsoleCtrlHandler(on_console_event, FALSE); }

bool stop_requested() { return ::InterlockedCompareExchange(&stopping, 0, 0) != 0; }

void end_if_interrupted() {
  if (stop_requested()) ::ExitProcess(control_c_exit);
}

interrupts_held::interrupts_held() = default;
interrupts_held::~interrupts_held() = default;

}  // namespace hiflip
