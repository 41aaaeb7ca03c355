#include "interrupt.hpp"

#include "interrupt_watch.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace hiflip {

namespace {

volatile std::sig_atomic_t covered = 0;
// The first interrupt, 0 before one: written by a handler and read by every
// thread of the pass, so atomic, and lock-free, as a handler needs.
std::atomic<int> stop_signal = 0;
static_assert(std::atomic<int>::is_always_lock_free || watch::kernel_helper_atomics);

// The watch over an interrupted run, kept by the handlers alone, none of
// which interrupts another (see install).
unsigned interrupts = 0;
unsigned ticks = 0, quiet_ticks = 0;
std::uint64_t moves_seen = 0;

constexpr std::array handled{SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, handled.size()> previous{};
std::array<bool, handled.size()> installed{};
struct sigaction previous_alarm {}, previous_stop {};
bool alarm_installed = false, stop_installed = false;

// Only async-signal-safe calls in the handlers below.

// Best effort and never waiting: a terminal paused with Ctrl-S, or a full
// pipe, would hold the handler, and the process with it, for good. The
// descriptor is non-blocking for these two writes alone, since other
// processes share it.
void blank_line() {
  const auto columns = static_cast<std::size_t>(covered);
  if (columns == 0) return;
  const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  if (flags < 0) return;
  const bool made_non_blocking =
      (flags & O_NONBLOCK) == 0 && ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK) == 0;
  if ((flags & O_NONBLOCK) != 0 || made_non_blocking) {
    [[maybe_unused]] const ssize_t a = ::write(STDERR_FILENO, eraser_blanks.data(), columns + 1);
    [[maybe_unused]] const ssize_t b = ::write(STDERR_FILENO, &eraser_blanks.back(), 1);
  }
  if (made_non_blocking) ::fcntl(STDERR_FILENO, F_SETFL, flags);
  covered = 0;
}

void set_watch_timer(bool on) {
  itimerval every{};
  if (on) {
    every.it_interval.tv_usec = static_cast<long>(std::chrono::microseconds(stop_watch_every).count());
    every.it_value = every.it_interval;
  }
  ::setitimer(ITIMER_REAL, &every, nullptr);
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

// The run did not end by itself: the output is cut to its complete prefix
// first, so that it ends as a run that stops by itself leaves it.
void end_now(int signal) {
  watch::cut_to_prefix();
  blank_line();
  const int first = stop_signal;
  end_by(first != 0 ? first : signal);
}

void look(int signal) {
  const std::uint64_t moves = watch::moves();
  if (moves != moves_seen) quiet_ticks = 0;
  moves_seen = moves;
  const auto since_interrupt = stop_watch_every * ticks, since_moved = stop_watch_every * quiet_ticks;
  if (watch_stop(since_interrupt, since_moved, interrupts, watch::writing(), watch::deferred()) == stop_action::end) {
    end_now(signal);
  }
}

extern "C" void watch_tick(int signal) {
  const int saved_errno = errno;
  ++ticks;
  ++quiet_ticks;
  look(signal);
  errno = saved_errno;
}

extern "C" void ask_to_stop(int signal) {
  const int saved_errno = errno;
  ++interrupts;
  if (stop_signal == 0) {
    // Before the count of writes is read: see write_may_begin.
    stop_signal = signal;
    ticks = quiet_ticks = 0;
    moves_seen = watch::moves();
    set_watch_timer(true);
  }
  look(signal);
  errno = saved_errno;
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
  interrupts = 0;
  watch::reset();
  alarm_installed = install(SIGALRM, watch_tick, previous_alarm);
  for (std::size_t i = 0; i < handled.size(); ++i) installed[i] = install(handled[i], ask_to_stop, previous[i]);
  if (line_on_terminal) stop_installed = install(SIGTSTP, blank_then_pause, previous_stop);
}

interrupt_guard::~interrupt_guard() {
  // The timer runs only once an interrupt has come.
  if (stop_signal != 0) set_watch_timer(false);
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
