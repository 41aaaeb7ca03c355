#include "interrupt.hpp"
#include "interrupt_watch.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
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
  bool write_in_flight = false;  // a write to the output is in flight while they are raised; "w" once it ends
  bool cuts = false;             // the output is a file of 100 bytes whose complete prefix is 7
  // Writes in flight while they are raised, which then end one by one, each
  // a while short of stuck_after after the one before; "w" as each ends.
  unsigned moving_writes = 0;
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
      {"a second interrupt waits for the write in flight, then ends", {SIGTERM, SIGINT}, 5, "w\r     \r", SIGTERM,
       false, false, false, true},
      {"a third ends at once, even with a write in flight", {SIGINT, SIGINT, SIGHUP}, 2, "\r  \r", SIGINT, false,
       false, false, true},
      {"a run that does not stop in time has its output cut first", {SIGHUP}, 3, "\r   \r", SIGHUP, false, true,
       false, false, true},
      {"a second interrupt cuts first", {SIGINT, SIGTERM}, 0, "", SIGINT, false, false, false, false, true},
      {"writes that go on ending are waited for past the time a stuck run has", {SIGINT}, 3, "ww", SIGINT, false,
       false, false, false, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    char output_path[] = "/tmp/hiflip-cut-XXXXXX";
    int output = -1;
    if (c.cuts) {
      output = ::mkstemp(output_path);
      ASSERT_GE(output, 0);
      ::unlink(output_path);
      ASSERT_EQ(::ftruncate(output, 100), 0);
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(err[1], STDERR_FILENO);
      if (c.ignored_before) std::signal(c.raised.front(), SIG_IGN);
      {
        const interrupt_guard guard(true);
        const cut_on_end cut([](void* fd, std::uint64_t size) {
          return ::ftruncate(*static_cast<int*>(fd), static_cast<off_t>(size)) == 0;
        }, &output);
        prefix_complete(7);
        line_covers(c.covered);
        if (!c.guard_gone) {
          if (c.write_in_flight && !write_may_begin()) ::_exit(11);
          for (unsigned i = 0; i < c.moving_writes; ++i)
            if (!write_may_begin()) ::_exit(11);
          for (const int signal : c.raised) ::raise(signal);
          for (unsigned i = 0; i < c.moving_writes; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(stuck_after) * 7 / 10);
            [[maybe_unused]] const ssize_t marked = ::write(STDERR_FILENO, "w", 1);
            write_ended();
          }
          if (c.write_in_flight) {
            [[maybe_unused]] const ssize_t marked = ::write(STDERR_FILENO, "w", 1);
            write_ended();
            std::this_thread::sleep_for(stop_grace * 20);
          }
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
    if (c.cuts) {
      struct stat info {};
      EXPECT_EQ(::fstat(output, &info), 0);
      EXPECT_EQ(info.st_size, 7) << "the output was not cut to its complete prefix";
      ::close(output);
    }
    if (c.killed_by != 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
      EXPECT_EQ(WTERMSIG(status), c.killed_by);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

// The watch over an interrupted run: it leaves the run time to end by
// itself, never ends it while a write is in flight unless the run is stuck
// or a third interrupt came, and ends it once nothing is written.
TEST(watch_stop, waits_for_writes_in_flight_and_ends_a_stuck_run) {
  using std::chrono::milliseconds;
  constexpr auto grace = stop_grace, stuck = milliseconds(stuck_after);
  const struct {
    const char* name;
    milliseconds since_interrupt, since_moved;
    unsigned interrupts;
    bool writing, deferred;
    stop_action action;
  } cases[] = {
      {"just interrupted", milliseconds(0), milliseconds(0), 1, false, false, stop_action::wait},
      {"the grace gone, nothing written", grace, milliseconds(0), 1, false, false, stop_action::end},
      {"the grace gone, a write in flight", grace * 10, milliseconds(0), 1, true, false, stop_action::wait},
      {"a write stuck", stuck, stuck, 1, true, false, stop_action::end},
      {"a second interrupt, nothing written", milliseconds(0), milliseconds(0), 2, false, false, stop_action::end},
      {"a second interrupt, a write in flight", milliseconds(0), milliseconds(0), 2, true, false, stop_action::wait},
      {"a third interrupt", milliseconds(0), milliseconds(0), 3, true, false, stop_action::end},
      {"the probe not yet put back, the grace gone", grace * 10, milliseconds(0), 1, false, true, stop_action::wait},
      {"the probe not yet put back, a third interrupt", milliseconds(0), milliseconds(0), 3, false, true,
       stop_action::wait},
      {"the probe's flush slow past the stuck time", stuck * 2, stuck * 2, 1, false, true, stop_action::wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watch_stop(c.since_interrupt, c.since_moved, c.interrupts, c.writing, c.deferred), c.action);
  }
}

// What a handler reads of the run holds counts past 32 bits whole, on the
// 32-bit machines too (on ARMv5, through the kernel's helper).
TEST(watch, reads_a_prefix_past_4_gib_and_the_moves_whole) {
  constexpr std::uint64_t prefix = (5ULL << 32) + 7;
  std::uint64_t cut_at = 0;
  {
    const cut_on_end cut([](void* at, std::uint64_t size) {
      *static_cast<std::uint64_t*>(at) = size;
      return true;
    }, &cut_at);
    prefix_complete(prefix);
    watch::cut_to_prefix();
  }
  EXPECT_EQ(cut_at, prefix);
  const std::uint64_t before = watch::moves();
  pass_moved();
  pass_moved();
  EXPECT_EQ(watch::moves(), before + 2);
  watch::reset();
  cut_at = 0;
  {
    const cut_on_end cut([](void* at, std::uint64_t size) {
      *static_cast<std::uint64_t*>(at) = size + 1;
      return true;
    }, &cut_at);
    watch::cut_to_prefix();
  }
  EXPECT_EQ(cut_at, 1U) << "the prefix outlived the reset";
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
