// The Windows watcher: the console handler hands each event that ends the
// run to one thread, which acts on it as the POSIX watcher acts on a signal.

#include <windows.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "interrupt.hpp"
#include "interrupt_windows.hpp"
#include "interrupt_watch.hpp"

namespace hiflip {

namespace {

// How a process that Ctrl-C ends exits on Windows.
constexpr UINT control_c_exit = 0xC000013A;

std::mutex mutex;
std::condition_variable_any handed;
bool watching = false;  // a guard's watcher takes the events; under mutex
unsigned events = 0;    // handed over and not yet taken; under mutex
int last_code = 0;      // the event of the last, plus one; under mutex

// A console whose output is paused (a selection, Ctrl-S) holds a write to
// it; the line is blanked only where nothing can wait: a disk file or a
// pipe with room takes it, a console is left as it is.
void blank_line() {
  const std::string text = watch::take_eraser();
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (text.empty() || ::GetConsoleMode(error, &mode) != 0) return;
  DWORD written = 0;
  ::WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Takes the next event that the handler handed over.
int next_event(const std::stop_token& token, bool timed) {
  std::unique_lock lock(mutex);
  const auto any = [] { return events != 0; };
  if (!(timed ? handed.wait_for(lock, token, stop_watch_every, any) : handed.wait(lock, token, any))) return 0;
  --events;
  return last_code;
}

}  // namespace

bool stops_the_run(unsigned long event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
         event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

int __stdcall on_console_event(unsigned long event) {
  if (!stops_the_run(event)) return FALSE;
  {
    const std::lock_guard lock(mutex);
    // Before a run's guard and after it, the event ends the process as
    // Windows ends a program that has no handler, with the status of a
    // Ctrl-C exit. Wine ends such a program with status 0, which would
    // report success for a run that never happened.
    if (!watching) end_by(0);
    ++events;
    last_code = static_cast<int>(event) + 1;
  }
  handed.notify_all();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Windows ends the process as soon as the handler returns from the
  // others: the watcher ends it first.
  ::Sleep(INFINITE);
  return TRUE;
}

void hold_interrupts() {}

interrupt_guard::interrupt_guard(end_fn end) {
  watch::reset();
  {
    const std::lock_guard lock(mutex);
    events = 0;
  }
  try {
    if (!end) end = end_by;
    watcher_ = std::jthread([end = std::move(end)](const std::stop_token& token) {
      watch::keep(token, [&token](bool timed) { return next_event(token, timed); }, blank_line, end);
    });
  } catch (const std::exception&) {  // no thread, or no memory for one
    return;
  }
  const std::lock_guard lock(mutex);
  watching = true;
}

interrupt_guard::~interrupt_guard() {
  {
    const std::lock_guard lock(mutex);
    watching = false;
  }
  watcher_ = std::jthread();  // asks it to stop, and joins it
}

// At once, without the C runtime's end: a flush of standard output into a
// full pipe, or a thread held in a read of a stalled share, would hold it.
void end_by(int) { ::TerminateProcess(::GetCurrentProcess(), control_c_exit); for (;;) ::Sleep(INFINITE); }

bool interrupt_came() { return stop_requested(); }

void end_if_interrupted() {
  if (const int first = watch::first(); first != 0) end_by(first);
}

}  // namespace hiflip
