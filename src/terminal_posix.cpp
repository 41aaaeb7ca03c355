#include "terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace hiflip {

std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

std::string cleared_below() { return "\x1b[J"; }

}  // namespace hiflip
