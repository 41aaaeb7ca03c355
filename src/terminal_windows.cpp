#include "terminal.hpp"

#include <windows.h>

#include <algorithm>
#include <array>

namespace hiflip {

namespace {

volatile LONG covered = 0;

// Windows runs this on a thread of its own. FALSE hands the event on to
// the default handler, which ends the process as it would have without this.
BOOL WINAPI erase_then_end(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  const auto columns = static_cast<DWORD>(covered);
  if (columns > 0) {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    ::WriteFile(error, eraser_blanks.data(), columns + 1, &written, nullptr);
    ::WriteFile(error, &eraser_blanks.back(), 1, &written, nullptr);
  }
  return FALSE;
}

}  // namespace

std::size_t terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return 80;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<std::size_t>(columns) : 80;
}

void line_covers(std::size_t columns) {
  ::InterlockedExchange(&covered, static_cast<LONG>(std::min(columns, eraser_columns)));
}

interrupt_eraser::interrupt_eraser() { ::SetConsoleCtrlHandler(erase_then_end, TRUE); }

interrupt_eraser::~interrupt_eraser() { ::SetConsoleCtrlHandler(erase_then_end, FALSE); }

}  // namespace hiflip
