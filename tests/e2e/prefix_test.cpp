// A run that is interrupted, terminated or killed leaves an output that is
// visibly short: the shifted prefix of the input, with no hole and no byte
// of the file that was there before, whatever the output was.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "../support/files.hpp"
#include "launch.hpp"
#include "runner.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hiflip::testing {
namespace {

namespace fs = std::filesystem;

// The offset of the first of the first `length` bytes of `path` that is not
// `byte`; `length` when there is none.
std::uint64_t first_other_byte(const fs::path& path, std::uint64_t length, unsigned char byte) {
  std::ifstream in(path, std::ios::binary);
  std::string chunk(1 << 20, '\0');
  for (std::uint64_t at = 0; at < length;) {
    in.read(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), length - at)));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) return at;
    for (std::size_t i = 0; i < got; ++i)
      if (static_cast<unsigned char>(chunk[i]) != byte) return at + i;
    at += got;
  }
  return length;
}

struct interrupt_case {
  const char* name;
  int signal;
  bool input_elsewhere;    // the input on another file system: its bytes decide before an output of its size is emptied
  bool error_on_terminal;  // where the progress line shows
  int then = 0;            // a second signal right after the first
  child_setup faults = child_setup::plain;
  bool console_full = false;  // "Working..." cannot be written: the signal comes while it waits
};

// The input is zeros, so its shifted prefix is 0x80 bytes; the output was
// there before with the input's size, all zeros too, so that an old byte or
// a hole shows as a zero.
TEST(interrupt, leaves_the_shifted_prefix_alone_and_ends_by_the_signal) {
  if (crlf) GTEST_SKIP() << "signals are POSIX's; Wine's console events are another matter";
  const interrupt_case cases[] = {
      {"an interrupt, the output on the input's file system (emptied first)", SIGINT, false, false},
      {"a termination, the output of the input's size on another file system (probed first)", SIGTERM, true,
       false},
      {"a hang-up on a terminal, probed first", SIGHUP, true, true},
      {"an interrupt on a terminal, emptied first", SIGINT, false, true},
      {"an interrupt while \"Working...\" waits on a full pipe, probed first", SIGINT, true, false, 0,
       child_setup::plain, true},
      {"two interrupts back to back, probed first", SIGINT, true, false, SIGTERM},
      {"a termination while each write takes seconds, probed first", SIGTERM, true, false, 0,
       child_setup::output_write_slow},
      {"an interrupt while each read takes seconds, probed first", SIGINT, true, false, 0,
       child_setup::input_read_slow},
  };
  constexpr std::uint64_t size = 2ULL << 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    fs::path input = dir / "in";
    if (c.input_elsewhere) {
      struct stat shm {}, here {};
      if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
      input = fs::path("/dev/shm") / ("hiflip-interrupt-" + dir.path().filename().string());
    }
    sparse_file(input, size);
    sparse_file(dir / "out", size);
    // The fault library knows the input by the name "in" in the folder.
    if (c.input_elsewhere) fs::create_symlink(input, dir / "in");
    const interruption interrupt{c.signal, std::chrono::milliseconds(100), c.error_on_terminal, c.faults, c.then,
                                 c.console_full};
    const launch_result result =
        launch_interrupted(tool_command, {c.input_elsewhere ? "in" : input.string(), "out"}, dir.path(), interrupt);
    std::error_code ignored;
    if (c.input_elsewhere) fs::remove(input, ignored);
    if (result.exit_status == 0) GTEST_SKIP() << "the copy ended before the signal; the machine is too fast";
    if (c.faults != child_setup::plain && !result.fault_injected)
      GTEST_SKIP() << "the fault library could not be preloaded into the tool";
    EXPECT_FALSE(result.killed_late) << "the run did not end";
    EXPECT_EQ(result.signal, c.signal) << "ends as the signal ends it";
    // The pipe is read once the signal has gone: the line may get through.
    const std::string out =
        c.console_full ? result.out.substr(std::min(result.out.find_first_not_of('x'), result.out.size())) : result.out;
    if (!c.console_full || !out.empty()) {
      EXPECT_EQ(out, working);
    }
    const std::uint64_t kept = fs::file_size(dir / "out");
    EXPECT_LT(kept, size) << "a stopped run must leave the output visibly short";
    EXPECT_EQ(kept % block, 0u) << "the prefix is not whole blocks";
    if (c.console_full) {
      EXPECT_EQ(kept, 0u) << "nothing was written, yet the output holds bytes";
    }
    EXPECT_EQ(first_other_byte(dir / "out", kept, 0x80), kept) << "a hole or an old byte in the prefix";
    if (c.error_on_terminal) {
      EXPECT_TRUE(result.err.empty() || result.err.ends_with('\r')) << result.err;
    }
  }
}

// Wine turns an interrupt of its process into a Ctrl-C event for the
// program, as a console does when Ctrl-C is typed: the Windows build stops
// its threads, cuts the output to the shifted prefix and ends with the
// status of a Ctrl-C exit, of which the exit code keeps the low byte.
TEST(interrupt, ctrl_c_under_wine_leaves_the_shifted_prefix) {
  if (!crlf) GTEST_SKIP() << "console control events are the Windows build's";
  constexpr int control_c_exit = 0xC000013A & 0xFF;
  constexpr std::uint64_t size = 2ULL << 30;
  temp_dir dir;
  sparse_file(dir / "in", size);
  sparse_file(dir / "out", size);
  const launch_result result =
      launch_interrupted(tool_command, {"in", "out"}, dir.path(), {SIGINT, std::chrono::milliseconds(100)});
  if (result.exit_status == 0) GTEST_SKIP() << "the copy ended before the event; the machine is too fast";
  EXPECT_FALSE(result.killed_late) << "the run did not end";
  EXPECT_EQ(result.exit_status, control_c_exit) << "ends as Ctrl-C ends a program";
  EXPECT_EQ(result.out, console_text(working));
  const std::uint64_t kept = fs::file_size(dir / "out");
  EXPECT_LT(kept, size) << "a stopped run must leave the output visibly short";
  EXPECT_EQ(first_other_byte(dir / "out", kept, 0x80), kept) << "a hole or an old byte in the prefix";
}

// Ctrl-Break and closing the console reach a program only through its
// console. Under Wine here, another program that starts the tool in a
// process group of its own cannot send one: from pipes its
// GenerateConsoleCtrlEvent finds no console (ERROR_INVALID_HANDLE) and
// AllocConsole fails, and on a terminal's console the event never arrives.
TEST(interrupt, ctrl_break_under_wine) {
  if (!crlf) GTEST_SKIP() << "console control events are the Windows build's";
  GTEST_SKIP() << "Wine gives a program started outside a Wine console no console for a Ctrl-Break to reach";
}

// A killed run cannot cut anything: an output on the input's file system,
// emptied when opened, is shorter than the input and has no old byte far
// below its end. The block that holds the last byte is written last, so
// the output is short even when the kill comes while a block below the
// last is held up and every other one is written.
TEST(interrupt, a_killed_run_leaves_a_short_output) {
  if (crlf) GTEST_SKIP() << "signals are POSIX's";
  const struct {
    const char* name;
    std::uint64_t size;
    child_setup faults;
    std::chrono::milliseconds after;
  } cases[] = {
      {"killed early in a large copy", 2ULL << 30, child_setup::plain, std::chrono::milliseconds(100)},
      {"killed while the block below the last is held up", 40 * block + 5, child_setup::output_write_late,
       std::chrono::milliseconds(late_write_ms / 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    sparse_file(dir / "in", c.size);
    sparse_file(dir / "out", c.size);
    const launch_result result =
        launch_interrupted(tool_command, {"in", "out"}, dir.path(), {SIGKILL, c.after, false, c.faults});
    if (result.exit_status == 0) GTEST_SKIP() << "the copy ended before the signal; the machine is too fast";
    if (c.faults != child_setup::plain && !result.fault_injected)
      GTEST_SKIP() << "the fault library could not be preloaded into the tool";
    EXPECT_EQ(result.signal, SIGKILL);
    const std::uint64_t kept = fs::file_size(dir / "out");
    EXPECT_LT(kept, c.size);
    // Only the blocks in flight at the kill may be missing.
    const std::uint64_t whole = kept > 4 * block ? kept - 4 * block : 0;
    EXPECT_EQ(first_other_byte(dir / "out", whole, 0x80), whole);
  }
}

// Once interrupted, a run held where it cannot stop by itself is ended by
// the interrupt, cut to its prefix: soon when no write to the output is in
// flight (a read that never returns), and once it has gone the time of a
// stuck run without a read or a write completing when a write never
// returns. The bounds are generous: they catch waits ten times as long.
TEST(interrupt, ends_a_run_held_in_a_read_or_a_write_within_its_time) {
  if (crlf) GTEST_SKIP() << "signals are POSIX's";
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    child_setup faults;
    std::chrono::milliseconds within;
  } cases[] = {
      {"a read that never returns: no write in flight", child_setup::input_read_held, 2s},
      {"a write that never returns: stuck", child_setup::output_write_held, 20s},
  };
  constexpr std::uint64_t size = 8 * block + 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    sparse_file(dir / "in", size);
    const launch_result result =
        launch_interrupted(tool_command, {"in", "out"}, dir.path(), {SIGINT, 200ms, false, c.faults});
    if (!result.fault_injected) GTEST_SKIP() << "the fault library could not be preloaded into the tool";
    EXPECT_FALSE(result.killed_late) << "the run did not end";
    EXPECT_EQ(result.signal, SIGINT) << "ends as the signal ends it";
    EXPECT_LT(result.signal_to_end, c.within) << "ended "
        << std::chrono::duration_cast<std::chrono::milliseconds>(result.signal_to_end).count() << " ms after the signal";
    EXPECT_EQ(result.out, working);
    const std::uint64_t kept = fs::file_size(dir / "out");
    EXPECT_LT(kept, size);
    EXPECT_EQ(kept % block, 0u) << "the prefix is not whole blocks";
    EXPECT_EQ(first_other_byte(dir / "out", kept, 0x80), kept) << "a hole or an old byte in the prefix";
  }
}

// A pass blocked in a write to a pipe whose reader has stalled cannot stop
// by itself; the interrupt still ends the run, soon.
TEST(interrupt, ends_a_run_blocked_on_a_stalled_pipe) {
  if (crlf) GTEST_SKIP() << "needs a FIFO and signals";
  temp_dir dir;
  write_file(dir / "in", pattern(4 * block));  // more than a FIFO holds
  ASSERT_EQ(::mkfifo((dir / "out").c_str(), 0600), 0);
  // Opened and never read.
  const int stalled = ::open((dir / "out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(stalled, 0);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(signal));
    const launch_result result =
        launch_interrupted(tool_command, {"in", "out"}, dir.path(), {signal, std::chrono::milliseconds(200)});
    EXPECT_FALSE(result.killed_late) << "the run did not end";
    EXPECT_EQ(result.signal, signal);
    EXPECT_EQ(result.out, working);
  }
  ::close(stalled);
}

// Where a pipe of the console stalls, nothing is to be cut and no write is
// waited for: an interrupt ends the run at once. Standard output a pipe
// whose reader never reads (`hiflip big - | sleep 60`) ends within about a
// second; standard input a pipe whose writer never writes, on one core (one
// thread, which waits for the stream's bytes in turns), well within the
// 0.3 s after which a run that cannot stop by itself is ended.
TEST(interrupt, ends_soon_where_a_console_pipe_stalls) {
  if (crlf) GTEST_SKIP() << "signals are POSIX's";
  using namespace std::chrono_literals;
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool output_stalls;  // else the input
    std::chrono::milliseconds within;
  } cases[] = {
      {"standard output never read", {"in", "-"}, true, 1000ms},
      {"standard input never written, on one core", {"-", "out"}, false, 250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    sparse_file(dir / "in", 64ULL << 20);
    int stalled[2];
    ASSERT_EQ(::pipe2(stalled, O_CLOEXEC), 0);
    std::vector<std::string> words = tool_command;
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A shell's background job would have SIGINT ignored.
      std::signal(SIGINT, SIG_DFL);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(c.output_stalls ? null : stalled[0], STDIN_FILENO);
      ::dup2(c.output_stalls ? stalled[1] : null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      cpu_set_t cores;
      if (!c.output_stalls && ::sched_getaffinity(0, sizeof cores, &cores) == 0) {
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
          if (!CPU_ISSET(cpu, &cores)) continue;
          CPU_ZERO(&cores);
          CPU_SET(cpu, &cores);
          ::sched_setaffinity(0, sizeof cores, &cores);
          break;
        }
      }
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    // The run reaches its stall: the pipe full, or its read waiting.
    std::this_thread::sleep_for(500ms);
    ::kill(pid, SIGINT);
    const auto sent = std::chrono::steady_clock::now();
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() - sent < 20s)
      std::this_thread::sleep_for(1ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(stalled[0]);
    ::close(stalled[1]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_LT(took, c.within) << "ended " << took.count() << " ms after the interrupt";
  }
}

// A FIFO at `path` and a thread of the runner's that drains it, both ended
// by drained(): the reader is open before the tool opens the FIFO, so its
// open does not wait, and a writer of the runner's own keeps the drain from
// finding the end before the tool has opened it.
class drained_fifo {
 public:
  explicit drained_fifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return;
    reader_ = open_fifo_reader(path);
    if (reader_ < 0) return;
    own_writer_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (own_writer_ < 0) return;
    drainer_ = std::thread([this] { bytes_ = drain_fifo(reader_); });
  }
  ~drained_fifo() { drained(); }
  drained_fifo(const drained_fifo&) = delete;
  drained_fifo& operator=(const drained_fifo&) = delete;

  bool made() const { return drainer_.joinable(); }

  // Once the tool has ended: every byte that reached the FIFO.
  const std::string& drained() {
    if (own_writer_ >= 0) ::close(std::exchange(own_writer_, -1));
    if (drainer_.joinable()) drainer_.join();
    if (reader_ >= 0) ::close(std::exchange(reader_, -1));
    return bytes_;
  }

 private:
  int reader_ = -1, own_writer_ = -1;
  std::thread drainer_;
  std::string bytes_;
};

// After a read error the output holds every byte read before it, whether
// it takes bytes at any offset (a file, shared between threads) or only in
// order (a FIFO, read ahead by a second thread).
TEST(interrupt, a_read_error_leaves_the_same_prefix_in_a_file_and_a_fifo) {
  if (crlf) GTEST_SKIP() << "needs the fault library and a FIFO";
  const std::string bytes = pattern(40 * block + 5);
  const std::string expected = shifted(bytes.substr(0, read_fault_offset));
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a file");
    temp_dir dir;
    write_file(dir / "in", bytes);
    std::optional<drained_fifo> drain;
    if (fifo) {
      drain.emplace(dir / "out");
      ASSERT_TRUE(drain->made()) << std::strerror(errno);
    } else {
      write_file(dir / "out", pattern(50 * block));  // longer: emptied, or cut to the prefix
    }
    const launch_result result = launch(tool_command, {"in", "out"}, dir.path(), child_setup::input_read_fails_after);
    const std::string got = fifo ? drain->drained() : read_file(dir / "out");
    if (!result.fault_injected)
      GTEST_SKIP() << "the fault library could not be preloaded into the tool: it is linked statically, runs "
                      "under a launcher, or the library is not built";
    EXPECT_EQ(result.exit_status, 4);
    EXPECT_EQ(result.out, std::string(working) + "Error 4: Input file could not be read.\n");
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the output is not the shifted prefix before the error";
  }
}

// Where the system refuses the reader thread, a large input still goes into
// a FIFO in order, from the one thread that is left.
TEST(interrupt, a_fifo_takes_a_large_input_in_order_without_threads) {
  if (crlf) GTEST_SKIP() << "needs a FIFO and a process limit";
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to a user with a process limit of its own needs root";
  if (tool_command.size() > 1) GTEST_SKIP() << "the emulator starts threads of its own, which the limit refuses";
  temp_dir dir;
  const std::string bytes = pattern(40 * block + 5);  // large enough to be shared between threads
  write_file(dir / "in", bytes);
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "in", fs::perms::all);
  drained_fifo drain(dir / "out");
  ASSERT_TRUE(drain.made()) << std::strerror(errno);
  fs::permissions(dir / "out", fs::perms::all);
  const launch_result result = launch(tool_command, {"in", "out"}, dir.path(), child_setup::no_threads);
  const std::string got = drain.drained();
  if (result.could_not_start) GTEST_SKIP() << "the tool's build folder is out of an unprivileged user's reach";
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, success);
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == shifted(bytes)) << "the FIFO did not get the shifted input in order";
}

// A tmux server of the test's own, in `dir`, with one pane 24 rows high
// that runs the tool on "in" and "out" there, each read of the input slowed
// by the fault library, then tells the tool's exit status as
// "[status N]" and stays. The pane's shell outlives a Ctrl-C typed there,
// which the terminal sends to the tool and to it alike.
class tmux_pane {
 public:
  tmux_pane(const fs::path& dir, unsigned columns, int read_delay_ms) : socket_((dir / "tmux").string()) {
#ifdef HIFLIP_FAULT_LIBRARY
    // AddressSanitizer must be told that the library comes before it. The
    // shell's own handler of interrupts is not passed on to the tool.
    const std::string command = std::string("trap : INT; env LD_PRELOAD=") + HIFLIP_FAULT_LIBRARY +
                                " ASAN_OPTIONS=verify_asan_link_order=0:$ASAN_OPTIONS"
                                " HIFLIP_FAULT=slow_read HIFLIP_FAULT_FILE=in HIFLIP_FAULT_DELAY_MS=" +
                                std::to_string(read_delay_ms) + " " + fs::absolute(tool_command[0]).string() +
                                " in out; echo \"[status $?]\"; exec sleep 600";
    made_ = tmux("new-session -d -x " + std::to_string(columns) + " -y 24 -c '" + dir.string() + "' '" + command +
                 "'", nullptr);
#else
    (void)dir, (void)columns, (void)read_delay_ms;
#endif
  }
  ~tmux_pane() {
    if (made_) tmux("kill-server", nullptr);
  }
  tmux_pane(const tmux_pane&) = delete;
  tmux_pane& operator=(const tmux_pane&) = delete;

  bool made() const { return made_; }

  // Runs tmux with `args` on this server; false when it fails. Its
  // standard output goes to `out` when given.
  bool tmux(const std::string& args, std::string* out) const {
    const std::string line = "env -u TMUX tmux -f /dev/null -S '" + socket_ + "' " + args + " 2>/dev/null";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return false;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
      if (out != nullptr) out->append(chunk, n);
    return ::pclose(pipe) == 0;
  }

  // The rows the pane shows, with no trailing blanks.
  std::string screen() const {
    std::string text;
    tmux("capture-pane -p", &text);
    return text;
  }

  // Waits (seconds at most) until the pane shows `text`.
  bool shows(const std::string& text, std::chrono::seconds deadline) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The tool's process: the one child of the pane's shell; -1 when there
  // is none (yet, or any more).
  pid_t tool() const {
    std::string shell;
    if (!tmux("list-panes -F '#{pane_pid}'", &shell)) return -1;
    std::ifstream children("/proc/" + std::to_string(std::atoi(shell.c_str())) + "/task/" +
                           std::to_string(std::atoi(shell.c_str())) + "/children");
    pid_t child = -1;
    children >> child;
    return child;
  }

 private:
  std::string socket_;
  bool made_ = false;
};

// Whether the process `pid` has ended (gone or a zombie) within `deadline`.
bool ends_within(pid_t pid, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto state = line.rfind(')');
    if (state != std::string::npos && line.size() > state + 2 && line[state + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A copy of a sparse input of 256 MiB in a tmux pane 80 columns wide, its
// reads slowed so that its progress line is drawn before a test acts on it.
class interrupt_on_terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (crlf) GTEST_SKIP() << "signals and terminals are POSIX's";
    if (tool_command.size() > 1) GTEST_SKIP() << "the fault library cannot reach a tool under a launcher";
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs tmux";
    sparse_file(dir / "in", size);
    pane.emplace(dir.path(), 80, 20);
    if (!pane->made()) GTEST_SKIP() << "the fault library is not built here, or tmux could not start";
    ASSERT_TRUE(pane->shows("%", std::chrono::seconds(30))) << pane->screen();
  }

  static constexpr std::uint64_t size = 256ULL << 20;
  temp_dir dir;
  std::optional<tmux_pane> pane;
};

// Ctrl-S pauses the terminal, and the tool's next redraw of its line waits
// on it. A termination then still ends the run, cut to its prefix: nothing
// that ends it waits on the terminal. Should it not, the next signal must.
TEST_F(interrupt_on_terminal, a_paused_terminal_never_holds_the_end) {
  const pid_t tool = pane->tool();
  ASSERT_GT(tool, 0);
  // The termination comes before the next redraw: the run stops, and its
  // erase of the line waits on the terminal.
  ASSERT_TRUE(pane->tmux("send-keys C-s", nullptr));
  ::kill(tool, SIGTERM);
  const bool ended = ends_within(tool, std::chrono::seconds(5));
  EXPECT_TRUE(ended) << "the run did not end on a paused terminal";
  if (!ended) {
    ::kill(tool, SIGINT);
    EXPECT_TRUE(ends_within(tool, std::chrono::seconds(5))) << "nor did the next signal end it";
    ::kill(tool, SIGKILL);
  }
  pane->tmux("send-keys C-q", nullptr);
  EXPECT_TRUE(pane->shows("[status " + std::to_string(128 + SIGTERM) + "]", std::chrono::seconds(10))) << pane->screen();
  const std::uint64_t kept = fs::file_size(dir / "out");
  EXPECT_LT(kept, size);
  EXPECT_EQ(kept % block, 0u) << "the prefix is not whole blocks";
  EXPECT_EQ(first_other_byte(dir / "out", kept, 0x80), kept) << "a hole or an old byte in the prefix";
}

// Ctrl-C typed on the terminal ends the run as an interrupt does, and the
// terminal echoes "^C" where the cursor is, on the line's row: the line is
// blanked with the echo, so that only the messages stay.
TEST_F(interrupt_on_terminal, ctrl_c_typed_on_a_terminal_leaves_only_the_messages) {
  ASSERT_TRUE(pane->tmux("send-keys C-c", nullptr));
  ASSERT_TRUE(pane->shows("[status " + std::to_string(128 + SIGINT) + "]", std::chrono::seconds(10))) << pane->screen();
  const std::string rows = pane->screen();
  std::istringstream lines(rows);
  for (std::string row; std::getline(lines, row);) {
    if (row.empty()) continue;
    EXPECT_TRUE(row == "Working... this might take some time depending on the size of the file..." ||
                row == "[status " + std::to_string(128 + SIGINT) + "]")
        << "a stale row: \"" << row << "\"\n" << rows;
  }
  const std::uint64_t kept = fs::file_size(dir / "out");
  EXPECT_LT(kept, size);
  EXPECT_EQ(first_other_byte(dir / "out", kept, 0x80), kept) << "a hole or an old byte in the prefix";
}

// A terminal narrowed under the line wraps it onto more rows; widened, it
// joins them again. Once the run is over only the messages stay.
TEST(progress, a_terminal_narrowed_and_widened_keeps_only_the_messages) {
  if (crlf) GTEST_SKIP() << "the escape sequences are sent on POSIX alone";
  if (tool_command.size() > 1) GTEST_SKIP() << "the fault library cannot reach a tool under a launcher";
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs tmux";
  temp_dir dir;
  sparse_file(dir / "in", 160ULL << 20);
  tmux_pane pane(dir.path(), 80, 10);
  if (!pane.made()) GTEST_SKIP() << "the fault library is not built here, or tmux could not start";
  ASSERT_TRUE(pane.shows("%", std::chrono::seconds(30))) << pane.screen();
  for (const int columns : {40, 20, 80}) {
    // Each width lasts past a redraw.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(pane.tmux("resize-window -x " + std::to_string(columns), nullptr));
  }
  ASSERT_TRUE(pane.shows("[status 0]", std::chrono::seconds(60))) << pane.screen();
  // tmux keeps as many rows when it rewraps, so the rows above the
  // cursor's may have gone into its history, the "Working..." line among
  // them: the screen holds the messages and nothing else.
  const std::string rows = pane.screen();
  std::istringstream lines(rows);
  for (std::string row; std::getline(lines, row);) {
    if (row.empty()) continue;
    EXPECT_TRUE(row == "Working... this might take some time depending on the size of the file..." ||
                row == "Succces!" || row == "[status 0]")
        << "a stale row: \"" << row << "\"\n" << rows;
  }
  EXPECT_NE(rows.find("Succces!\n[status 0]"), std::string::npos) << rows;
}

}  // namespace
}  // namespace hiflip::testing
