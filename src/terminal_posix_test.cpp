/*
 * Checks, in forked children, what an interrupt_eraser writes and how the process ends: each child
 * points standard error at a pipe, sets the covered width, raises a signal inside or after the
 * eraser's scope, and the parent compares the piped bytes and the end status.
 */
#include "terminal.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace hiflip {
namespace {

struct signal_case {
  const char* name;
  int signal;
  // Width passed to line_covers; 5 expects "\r", five spaces, "\r", and 0 expects nothing.
  std::size_t covered;
  // ignored_before sets SIG_IGN before the eraser exists; eraser_gone raises only after its scope.
  bool ignored_before, eraser_gone;
  std::string err;  // what reaches standard error
  int killed_by;    // 0: the process goes on and exits
};

// Each case runs in a child whose standard error is a pipe, so that the
// signal ends the child and not the tests.
TEST(interrupt_eraser, blanks_the_line_then_ends_as_the_signal_would) {
  const signal_case cases[] = {
      {"an interrupt while a line shows", SIGINT, 5, false, false, "\r     \r", SIGINT},
      {"a termination while a line shows", SIGTERM, 3, false, false, "\r   \r", SIGTERM},
      {"a hang-up while a line shows", SIGHUP, 1, false, false, "\r \r", SIGHUP},
      {"no line shown", SIGINT, 0, false, false, "", SIGINT},
      {"an ignored hang-up stays ignored", SIGHUP, 5, true, false, "", 0},
      {"the default again once the eraser is gone", SIGTERM, 5, false, true, "", SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(err[1], STDERR_FILENO);
      if (c.ignored_before) std::signal(c.signal, SIG_IGN);
      {
        const interrupt_eraser eraser;
        line_covers(c.covered);
        // An ignored signal lets the child reach _exit(0), so killed_by is 0.
        if (!c.eraser_gone) ::raise(c.signal);
      }
      ::raise(c.signal);
      ::_exit(0);
    }
    ::close(err[1]);
    std::string text;
    char chunk[256];
    // End of file comes only once the child has exited, since the parent closed its write end.
    for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(err[0]);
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

}  // namespace
}  // namespace hiflip
