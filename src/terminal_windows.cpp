#include "terminal.hpp"

#include <windows.h>

namespace hiflip {

std::size_t terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return 80;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<std::size_t>(columns) : 80;
}

// The console interprets no escape sequence unless asked to, and the tool
// does not ask: it keeps the console as the user set it.
std::string cleared_below() { return {}; }

}  // namespace hiflip
