// The POSIX watcher: the handled signals are blocked in every thread, and
// one thread takes them with sigtimedwait and acts on each.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>
#include <exception>

#include "interrupt.hpp"
#include "interrupt_watch.hpp"

namespace hiflip {

namespace {

// Wakes the watcher when its guard goes. Its default is to be ignored, so
// that taking it here, and a resize that it tells of, changes nothing.
constexpr int wake_signal = SIGWINCH;

// The signals held from every thread, but those that the process ignores,
// which stay ignored; the watcher takes them. The mask that the guard found.
sigset_t held{};
bool held_known = false;  // hold_interrupts has found them
sigset_t mask_before{};

sigset_t handled_set() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT}) {
    struct sigaction now {};
    if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) ::sigaddset(&set, signal);
  }
  ::sigaddset(&set, wake_signal);
  return set;
}

// Best effort and never waiting: a terminal paused with Ctrl-S, or a full
// pipe, would hold the watcher, and the end with it, for good. The
// descriptor is non-blocking for this write alone, since other processes
// share it.
void blank_line() {
  const std::string text = watch::take_eraser();
  const int flags = text.empty() ? -1 : ::fcntl(STDERR_FILENO, F_GETFL);
  if (flags < 0) return;
  const bool made_non_blocking =
      (flags & O_NONBLOCK) == 0 && ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK) == 0;
  if ((flags & O_NONBLOCK) != 0 || made_non_blocking) {
    [[maybe_unused]] const ssize_t put = ::write(STDERR_FILENO, text.data(), text.size());
  }
  if (made_non_blocking) ::fcntl(STDERR_FILENO, F_SETFL, flags);
}

// Delivers `signal` to this thread alone, by its default action (the
// process takes no other), then holds it again.
void take_by_default(int signal) {
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal);
  ::raise(signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
}

// Takes the next signal of `set`; the line goes before Ctrl-Z stops the
// process, and the next redraw draws it again once it continues.
int next_signal(const sigset_t& set, bool timed) {
  siginfo_t info{};
  const timespec every{0, static_cast<long>(std::chrono::nanoseconds(stop_watch_every).count())};
  const int signal = timed ? ::sigtimedwait(&set, &info, &every) : ::sigwaitinfo(&set, &info);
  if (signal == SIGTSTP) {
    blank_line();
    take_by_default(SIGTSTP);
  }
  return signal == SIGINT || signal == SIGTERM || signal == SIGHUP ? signal : 0;
}

}  // namespace

void hold_interrupts() {
  held = handled_set();
  held_known = true;
  ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

interrupt_guard::interrupt_guard(end_fn end) {
  watch::reset();
  if (!held_known) held = handled_set();
  ::pthread_sigmask(SIG_BLOCK, &held, &mask_before);
  try {
    if (!end) end = end_by;
    watcher_ = std::jthread([set = held, end = std::move(end)](const std::stop_token& token) {
      const pthread_t self = ::pthread_self();
      const std::stop_callback wake(token, [self] { ::pthread_kill(self, wake_signal); });
      // A signal taken as the guard goes is the process's to end by: it is
      // recorded at once for end_if_interrupted, and sent to the process
      // again, which it ends by its default action should the main thread
      // have looked already.
      const auto next = [&set, &token, process = ::getpid()](bool timed) {
        const int signal = next_signal(set, timed);
        if (signal != 0 && token.stop_requested()) {
          watch::interrupted(signal);
          ::kill(process, signal);
        }
        return signal;
      };
      watch::keep(token, next, blank_line, end);
    });
  } catch (const std::exception&) {  // no thread, or no memory for one
    ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
  }
}

interrupt_guard::~interrupt_guard() {
  // Not joined: the wait for it to wake and end would cost a short run a
  // tenth of its time. Asked to stop, it ends at its next look; an end it
  // had already begun ends the process by the first interrupt, as the
  // run's own end would.
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.detach();
  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
}

bool interrupt_came() {
  sigset_t stops;
  ::sigemptyset(&stops);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigismember(&held, signal) == 1) ::sigaddset(&stops, signal);
  }
  const timespec none{0, 0};
  if (const int signal = ::sigtimedwait(&stops, nullptr, &none); signal > 0) watch::interrupted(signal);
  return stop_requested();
}

void end_by(int first) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(first, &fallback, nullptr);
  take_by_default(first);
  ::_exit(128 + first);  // not reached: the default action of each ends the process
}

void end_if_interrupted() {
  if (const int first = watch::first(); first != 0) end_by(first);
  ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

}  // namespace hiflip
