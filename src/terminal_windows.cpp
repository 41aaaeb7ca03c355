#include "terminal.hpp"

#include <windows.h>

#include <string>

namespace hiflip {

// The C runtime's text mode would turn each '\n' into CR LF; the system is
// written directly here, so the line ends are made so before the write.
bool standard_console::write_now(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + 4);
  for (const char c : text) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  const HANDLE handle = ::GetStdHandle(stream_ == console_stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  return write_whole(
      bytes,
      [handle](std::string_view rest) {
        DWORD written = 0;
        const DWORD size = rest.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(rest.size());
        if (::WriteFile(handle, rest.data(), size, &written, nullptr) == 0) return write_step{0, true};
        return write_step{written};
      },
      [] { return false; });
}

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
