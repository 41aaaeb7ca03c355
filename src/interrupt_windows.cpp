#include "interrupt.hpp"

#include <windows.h>

#include <algorithm>

namespace hiflip {

namespace {

volatile LONG covered = 0;
volatile LONG stopping = 0;  // 1 once an interrupt has asked the run to stop

// How a process that Ctrl-C ends exits on Windows.
constexpr UINT control_c_exit = 0xC000013A;

void blank_line() {
  const auto columns = static_cast<DWORD>(::InterlockedExchange(&covered, 0));
  if (columns == 0) return;
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  ::WriteFile(error, eraser_blanks.data(), columns + 1, &written, nullptr);
  ::WriteFile(error, &eraser_blanks.back(), 1, &written, nullptr);
}

// Windows runs this on a thread of its own, which may wait: the first
// event asks the run to stop and gives it stop_grace to end by itself
// (end_if_interrupted); a second event, or the grace gone, ends it here.
BOOL WINAPI ask_to_stop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (::InterlockedExchange(&stopping, 1) == 0) ::Sleep(static_cast<DWORD>(stop_grace.count()));
  blank_line();
  ::ExitProcess(control_c_exit);
  return TRUE;
}

}  // namespace

void line_covers(std::size_t columns) {
  ::InterlockedExchange(&covered, static_cast<LONG>(std::min(columns, eraser_columns)));
}

interrupt_guard::interrupt_guard(bool) {
  ::InterlockedExchange(&stopping, 0);
  ::SetConsoleCtrlHandler(ask_to_stop, TRUE);
}

interrupt_guard::~interrupt_guard() { ::SetConsoleCtrlHandler(ask_to_stop, FALSE); }

bool stop_requested() { return ::InterlockedCompareExchange(&stopping, 0, 0) != 0; }

void end_if_interrupted() {
  if (stop_requested()) ::ExitProcess(control_c_exit);
}

interrupts_held::interrupts_held() = default;
interrupts_held::~interrupts_held() = default;

}  // namespace hiflip
