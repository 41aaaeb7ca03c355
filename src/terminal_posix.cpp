#include "terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "interrupt.hpp"

namespace hiflip {

bool standard_console::write_now(std::string_view text) {
  const int fd = stream_ == console_stream::output ? STDOUT_FILENO : STDERR_FILENO;
  return write_whole(
      text,
      [fd](std::string_view rest) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n >= 0) return write_step{static_cast<std::size_t>(n)};
        return write_step{0, errno != EINTR, errno == EINTR};
      },
      // A signal that stops the run ends it by that signal, with nothing
      // more printed; any other (a stop and continue, a resize) leaves the
      // message owed.
      [] { return !stop_requested(); });
}

std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

std::string cleared_below() { return "\x1b[J"; }

}  // namespace hiflip
