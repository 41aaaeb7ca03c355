#include "interrupt.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hiflip {
namespace {

// What a child wrote into the pipe `fd` up to its end; closes `fd`.
std::string read_and_close(int fd) {
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

struct signal_case {
  const char* name;
  std::vector<int> raised;  // raised in turn while the guard lives
  std::size_t covered;      // the columns the line covers
  std::string err;          // what reaches standard error
  int killed_by;            // 0: the process goes on and exits 0
  bool ignored_before = false;
  bool outlives_grace = false;  // the run goes on past stop_grace instead of ending
  bool guard_gone = false;      // raised once the guard is gone
};

// Each case runs in a child whose standard error is a pipe, so that the
// signal ends the child and not the tests. A child that was asked to stop
// ends through end_if_interrupted, as the tool's entry ends it.
TEST(interrupt_guard, asks_to_stop_then_ends_as_the_signal_would) {
  const signal_case cases[] = {
      {"an interrupt asks to stop; the run's end raises it again", {SIGINT}, 5, "", SIGINT},
      {"a termination, likewise", {SIGTERM}, 5, "", SIGTERM},
      {"a hang-up, likewise", {SIGHUP}, 5, "", SIGHUP},
      {"a second interrupt blanks the line and ends at once", {SIGTERM, SIGINT}, 5, "\r     \r", SIGTERM},
      {"a run that does not stop in time is ended, the line blanked", {SIGHUP}, 3, "\r   \r", SIGHUP, false, true},
      {"no line shown", {SIGINT, SIGINT}, 0, "", SIGINT},
      {"an ignored hang-up stays ignored", {SIGHUP}, 5, "", 0, true},
      {"the default again once the guard is gone", {SIGTERM}, 5, "", SIGTERM, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(err[1], STDERR_FILENO);
      if (c.ignored_before) std::signal(c.raised.front(), SIG_IGN);
      {
        const interrupt_guard guard(true);
        line_covers(c.covered);
        if (!c.guard_gone) {
          for (const int signal : c.raised) ::raise(signal);
          // The handler only asks: the process goes on until it ends itself.
          if (c.raised.size() == 1 && stop_requested() == c.ignored_before) ::_exit(10);
          if (c.outlives_grace) std::this_thread::sleep_for(stop_grace * 20);
        }
        line_covers(0);  // the run erases its line before it ends
      }
      if (c.guard_gone) ::raise(c.raised.front());
      end_if_interrupted();
      ::_exit(0);
    }
    ::close(err[1]);
    const std::string text = read_and_close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(text, c.err);
    if (c.killed_by != 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
      EXPECT_EQ(WTERMSIG(status), c.killed_by);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

// Ctrl-Z stops the process with its line blanked; once it continues, the
// guard is still there for the next stop.
TEST(interrupt_guard, blanks_the_line_before_the_process_stops) {
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A group of its own: the system discards a stop sent to a process
    // group that nobody outside it in the session could continue.
    ::setpgid(0, 0);
    ::dup2(err[1], STDERR_FILENO);
    const interrupt_guard guard(true);
    for (const std::size_t columns : {std::size_t{4}, std::size_t{2}}) {
      line_covers(columns);
      ::raise(SIGTSTP);
    }
    ::_exit(stop_requested() ? 10 : 0);
  }
  ::close(err[1]);
  int status = 0;
  for (int stops = 0; stops < 2; ++stops) {
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the process did not stop";
    ::kill(pid, SIGCONT);
  }
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string text = read_and_close(err[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, "\r    \r\r  \r");
}

}  // namespace
}  // namespace hiflip
