#include "terminal.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <sys/ioctl.h>
#include <unistd.h>

namespace hiflip {

namespace {

volatile std::sig_atomic_t covered = 0;

constexpr std::array handled{SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, handled.size()> previous{};
std::array<bool, handled.size()> installed{};

// Only async-signal-safe calls: write(2) of the ready bytes, then the
// signal again with its default action, which ends the process as if this
// handler had never been there. The signal stays blocked until the handler
// returns, and is then delivered.
extern "C" void erase_then_end(int signal) {
  const auto columns = static_cast<std::size_t>(covered);
  if (columns > 0) {
    [[maybe_unused]] const ssize_t a = ::write(STDERR_FILENO, eraser_blanks.data(), columns + 1);
    [[maybe_unused]] const ssize_t b = ::write(STDERR_FILENO, &eraser_blanks.back(), 1);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

}  // namespace

std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

void line_covers(std::size_t columns) { covered = static_cast<std::sig_atomic_t>(std::min(columns, eraser_columns)); }

interrupt_eraser::interrupt_eraser() {
  struct sigaction action {};
  action.sa_handler = erase_then_end;
  ::sigemptyset(&action.sa_mask);
  // Any one of them erases and ends the process, so none may interrupt
  // another's handler halfway.
  for (const int signal : handled) ::sigaddset(&action.sa_mask, signal);
  for (std::size_t i = 0; i < handled.size(); ++i) {
    if (::sigaction(handled[i], nullptr, &previous[i]) != 0 || previous[i].sa_handler == SIG_IGN) continue;
    installed[i] = ::sigaction(handled[i], &action, nullptr) == 0;
  }
}

interrupt_eraser::~interrupt_eraser() {
  for (std::size_t i = 0; i < handled.size(); ++i) {
    if (installed[i]) ::sigaction(handled[i], &previous[i], nullptr);
    installed[i] = false;
  }
}

}  // namespace hiflip
