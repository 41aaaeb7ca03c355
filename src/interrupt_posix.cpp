#include "interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

namespace hiflip {

namespace {

volatile std::sig_atomic_t covered = 0;
// The first interrupt, 0 before one: written by a handler and read by every
// thread of the pass, so atomic, and lock-free, as a handler needs.
std::atomic<int> stop_signal = 0;
static_assert(std::atomic<int>::is_always_lock_free);

constexpr std::array handled{SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, handled.size()> previous{};
std::array<bool, handled.size()> installed{};
struct sigaction previous_alarm {}, previous_stop {};
bool alarm_installed = false, stop_installed = false;

// Only async-signal-safe calls in the handlers below.
void blank_line() {
  const auto columns = static_cast<std::size_t>(covered);
  if (columns == 0) return;
  [[maybe_unused]] const ssize_t a = ::write(STDERR_FILENO, eraser_blanks.data(), columns + 1);
  [[maybe_unused]] const ssize_t b = ::write(STDERR_FILENO, &eraser_blanks.back(), 1);
  covered = 0;
}

void set_grace_timer(long microseconds) {
  itimerval grace{};
  grace.it_value.tv_usec = microseconds;
  ::setitimer(ITIMER_REAL, &grace, nullptr);
}

// Raises `signal` with its default action, which ends the process as if no
// handler had been there. Inside a handler the signal stays blocked until
// the handler returns, and is delivered then.
void end_by(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

extern "C" void end_at_once(int signal) {
  blank_line();
  const int first = stop_signal;
  end_by(first != 0 ? first : signal);
}

extern "C" void ask_to_stop(int signal) {
  if (stop_signal != 0) {
    end_at_once(signal);
    return;
  }
  stop_signal = signal;
  set_grace_timer(static_cast<long>(std::chrono::microseconds(stop_grace).count()));
}

// Ctrl-Z: the line goes before the process stops; the stop itself is the
// default action's, and the handler is back once the process continues.
extern "C" void blank_then_pause(int signal) {
  const int saved_errno = errno;
  blank_line();
  struct sigaction ours {};
  ::sigaction(signal, nullptr, &ours);
  end_by(signal);  // stops here until SIGCONT
  ::sigaction(signal, &ours, nullptr);
  errno = saved_errno;
}

sigset_t interrupt_set() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int signal : handled) ::sigaddset(&set, signal);
  ::sigaddset(&set, SIGALRM);
  ::sigaddset(&set, SIGTSTP);
  return set;
}

// Installs `handler` for `signal` unless the process ignores it; no
// SA_RESTART, so that a read or write blocked when it comes returns.
bool install(int signal, void (*handler)(int), struct sigaction& before) {
  struct sigaction action {};
  action.sa_handler = handler;
  // None may interrupt another's handler halfway.
  action.sa_mask = interrupt_set();
  if (::sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) return false;
  return ::sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

void line_covers(std::size_t columns) { covered = static_cast<std::sig_atomic_t>(std::min(columns, eraser_columns)); }

interrupt_guard::interrupt_guard(bool line_on_terminal) {
  stop_signal = 0;
  alarm_installed = install(SIGALRM, end_at_once, previous_alarm);
  for (std::size_t i = 0; i < handled.size(); ++i) installed[i] = install(handled[i], ask_to_stop, previous[i]);
  if (line_on_terminal) stop_installed = install(SIGTSTP, blank_then_pause, previous_stop);
}

interrupt_guard::~interrupt_guard() {
  // The timer runs only once an interrupt has come.
  if (stop_signal != 0) set_grace_timer(0);
  for (std::size_t i = 0; i < handled.size(); ++i) {
    if (installed[i]) ::sigaction(handled[i], &previous[i], nullptr);
    installed[i] = false;
  }
  if (alarm_installed) ::sigaction(SIGALRM, &previous_alarm, nullptr);
  if (stop_installed) ::sigaction(SIGTSTP, &previous_stop, nullptr);
  alarm_installed = stop_installed = false;
}

bool stop_requested() { return stop_signal != 0; }

void end_if_interrupted() {
  if (const int first = stop_signal; first != 0) end_by(first);
}

static_assert(sizeof(sigset_t) <= sizeof(std::array<unsigned char, 128>));

interrupts_held::interrupts_held() {
  const sigset_t set = interrupt_set();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &set, &before);
  std::memcpy(saved_.data(), &before, sizeof before);
}

interrupts_held::~interrupts_held() {
  sigset_t before;
  std::memcpy(&before, saved_.data(), sizeof before);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace hiflip
