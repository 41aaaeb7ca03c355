#include "launch.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sched.h>
#include <sys/mount.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace hiflip::testing {

namespace {

constexpr int unreachable_exit = 126;

// Whether the child can start the program and reach the files its leading
// arguments name, such as the tool that a launcher runs; by its effective
// IDs, which are the ones that open and exec go by.
bool reachable(const std::vector<char*>& argv, std::size_t command_words) {
  if (::faccessat(AT_FDCWD, argv[0], X_OK, AT_EACCESS) != 0) return false;
  for (std::size_t i = 1; i < command_words; ++i) {
    if (argv[i][0] == '/' && ::faccessat(AT_FDCWD, argv[i], R_OK, AT_EACCESS) != 0) return false;
  }
  return true;
}

bool is_fault(child_setup setup) {
  return setup == child_setup::output_close_fails || setup == child_setup::input_read_fails ||
         setup == child_setup::input_read_fails_after || setup == child_setup::input_read_slow ||
         setup == child_setup::output_write_slow || setup == child_setup::output_write_late ||
         setup == child_setup::console_identity_unreadable || setup == child_setup::input_identity_unreadable ||
         setup == child_setup::input_read_held || setup == child_setup::output_write_held ||
         setup == child_setup::output_swapped_at_open;
}

// A child that makes a fault, or is stopped and continued, is killed when
// it runs this long: a read error retried forever must fail its test, not
// hang it. The other rows are left to the test's own timeout, since a
// large copy under an emulator may take minutes.
constexpr auto fault_deadline = std::chrono::seconds(60);

// Hides /dev in a mount namespace of the child's own, which ends with it.
bool hide_devices() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=4k,mode=755") == 0;
}

// The child's environment: the runner's, and for a fault the preload of the
// fault library (AddressSanitizer must be told that it does not come first).
// Only a tool started by itself gets it: under a launcher (QEMU, say) the
// library would load into the launcher, whose calls are not the tool's.
std::vector<std::string> child_environment(child_setup setup, std::size_t command_words, const std::string& marker,
                                           const step_signals* step) {
  std::vector<std::string> env;
  std::string asan_options;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("ASAN_OPTIONS=")) asan_options = entry.substr(13) + ":";
    else if (!entry.starts_with("LD_PRELOAD=") && !entry.starts_with("HIFLIP_FAULT")) env.push_back(entry);
  }
#ifdef HIFLIP_FAULT_LIBRARY
  if (is_fault(setup) && command_words == 1) {
    const bool on_output = setup == child_setup::output_close_fails || setup == child_setup::output_write_slow ||
                           setup == child_setup::output_write_late || setup == child_setup::output_write_held;
    const bool held = setup == child_setup::input_read_held || setup == child_setup::output_write_held;
    const bool unidentified =
        setup == child_setup::console_identity_unreadable || setup == child_setup::input_identity_unreadable;
    const char* fault = setup == child_setup::output_close_fails                                     ? "close"
                        : setup == child_setup::input_read_slow || setup == child_setup::input_read_held ? "slow_read"
                        : setup == child_setup::output_write_slow                                      ? "slow_write"
                        : setup == child_setup::output_write_late || setup == child_setup::output_write_held
                            ? "late_write"
                        : unidentified                                        ? "statx"
                        : setup == child_setup::output_swapped_at_open ? "swap_at_open"
                                                                       : "read";
    env.push_back(std::string("LD_PRELOAD=") + HIFLIP_FAULT_LIBRARY);
    env.push_back(std::string("HIFLIP_FAULT=") + fault);
    const bool on_console = setup == child_setup::console_identity_unreadable;
    const bool swapped = setup == child_setup::output_swapped_at_open;
    env.push_back(std::string("HIFLIP_FAULT_FILE=") + (on_output    ? "out"
                                                       : on_console ? console_file_name
                                                       : swapped    ? swapped_output_name
                                                                    : input_file_name));
    if (swapped) env.push_back(std::string("HIFLIP_FAULT_SWAP=") + swapped_in_name);
    if (setup == child_setup::input_read_fails_after)
      env.push_back("HIFLIP_FAULT_AFTER=" + std::to_string(read_fault_offset));
    if (setup == child_setup::output_write_late) {
      env.push_back("HIFLIP_FAULT_AFTER=" + std::to_string(late_write_offset));
      env.push_back("HIFLIP_FAULT_DELAY_MS=" + std::to_string(late_write_ms));
    } else if (held) {
      if (setup == child_setup::output_write_held) env.push_back("HIFLIP_FAULT_AFTER=0");
      env.push_back("HIFLIP_FAULT_DELAY_MS=" + std::to_string(held_call_ms));
    } else {
      env.push_back("HIFLIP_FAULT_DELAY_MS=" + std::to_string(slow_call_ms));
    }
    env.push_back("HIFLIP_FAULT_MARKER=" + marker);
    asan_options += "verify_asan_link_order=0:";
  }
  if (step != nullptr && command_words == 1) {
    std::string signals;
    for (const int signal : step->signals) signals += (signals.empty() ? "" : ",") + std::to_string(signal);
    env.push_back(std::string("LD_PRELOAD=") + HIFLIP_FAULT_LIBRARY);
    env.push_back("HIFLIP_STEP=" + step->step);
    env.push_back("HIFLIP_STEP_SIGNALS=" + signals);
    env.push_back("HIFLIP_STEP_INPUT=" + step->input);
    env.push_back("HIFLIP_STEP_OUTPUT=" + step->output);
    env.push_back("HIFLIP_STEP_HOLD_MS=" + std::to_string(step->hold.count()));
    env.push_back("HIFLIP_STEP_MARKER=" + marker);
    if (step->eintr_after) env.push_back("HIFLIP_STEP_EINTR_AFTER=1");
    if (step->fail_write_at >= 0) env.push_back("HIFLIP_STEP_FAIL_WRITE_AT=" + std::to_string(step->fail_write_at));
    asan_options += "verify_asan_link_order=0:";
  }
#else
  (void)setup;
  (void)command_words;
  (void)marker;
  (void)step;
#endif
  // The leak check at exit stops the tool from a thread of its own, which
  // the thread limit refuses.
  if (setup == child_setup::no_threads) asan_options += "detect_leaks=0:";
  if (!asan_options.empty()) env.push_back("ASAN_OPTIONS=" + asan_options);
  return env;
}

// Only async-signal-safe calls from here to exec: the child of a fork.
[[noreturn]] void start_child(const std::vector<char*>& argv, std::size_t command_words,
                              const std::filesystem::path& cwd, child_setup setup, int in_fd, int out_fd,
                              int err_fd, char* const* envp) {
  std::signal(SIGPIPE, SIG_DFL);
  std::signal(SIGXFSZ, SIG_DFL);
  // A runner started as a shell's background job ignores interrupts, and a
  // child would inherit that; the tool starts as from a terminal.
  for (const int stop : {SIGINT, SIGTERM, SIGHUP}) std::signal(stop, SIG_DFL);
  constexpr uid_t nobody = 65534;
  // Root may start threads past any limit, so the thread limit is nobody's.
  const bool as_nobody = setup == child_setup::unprivileged || setup == child_setup::no_threads;
  if (as_nobody && ::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(unreachable_exit);
  }
  // Root keeps its real IDs, and with them the capabilities that a test by
  // the real IDs would grant; the effective ones are nobody's.
  if (setup == child_setup::effective_nobody && ::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, nobody, nobody) != 0 || ::setresuid(0, nobody, nobody) != 0)
      ::_exit(unreachable_exit);
  }
  if (::chdir(cwd.c_str()) != 0 || !reachable(argv, command_words)) ::_exit(unreachable_exit);
  // Lowered only once the IDs are nobody's: a limit already passed when the
  // user changes would make the exec fail too.
  if (setup == child_setup::no_threads) {
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(unreachable_exit);
  }
  if (setup == child_setup::file_size_limit) {
    const rlimit limit{file_size_limit_bytes, file_size_limit_bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (setup == child_setup::console_in_output || setup == child_setup::console_and_errors_in_output ||
      setup == child_setup::console_identity_unreadable || setup == child_setup::output_swapped_at_open) {
    out_fd = ::open(console_file_name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out_fd < 0) ::_exit(unreachable_exit);
    if (setup == child_setup::console_and_errors_in_output) err_fd = out_fd;
  }
  if (setup == child_setup::errors_into_console) err_fd = out_fd;
  if (setup == child_setup::errors_append_to_input) {
    err_fd = ::open(input_file_name, O_WRONLY | O_APPEND);
    if (err_fd < 0) ::_exit(unreachable_exit);
  }
  if (setup == child_setup::console_after_output_bytes) {
    out_fd = ::open(console_file_name, O_WRONLY);
    if (out_fd < 0 || ::lseek(out_fd, 0, SEEK_END) < 0) ::_exit(unreachable_exit);
  }
  if (setup == child_setup::console_appends_to_input || setup == child_setup::console_and_errors_append_to_input) {
    out_fd = ::open(input_file_name, O_WRONLY | O_APPEND);
    if (out_fd < 0) ::_exit(unreachable_exit);
    if (setup == child_setup::console_and_errors_append_to_input) err_fd = out_fd;
  }
  if (setup == child_setup::console_rewrites_input) {
    out_fd = ::open(input_file_name, O_RDWR);
    if (out_fd < 0) ::_exit(unreachable_exit);
  }
  if (setup == child_setup::input_from_input || setup == child_setup::input_from_output) {
    in_fd = ::open(setup == child_setup::input_from_input ? input_file_name : console_file_name, O_RDONLY);
    if (in_fd < 0) ::_exit(unreachable_exit);
  }
  if (in_fd >= 0) ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  const bool without_null =
      setup == child_setup::no_std_streams_nor_null || setup == child_setup::error_closed_nor_null;
  if (without_null && !hide_devices()) ::_exit(unreachable_exit);
  if (setup == child_setup::no_std_streams || setup == child_setup::no_std_streams_nor_null ||
      setup == child_setup::input_closed)
    ::close(0);
  if (setup == child_setup::no_std_streams || setup == child_setup::no_std_streams_nor_null ||
      setup == child_setup::output_closed)
    ::close(1);
  if (setup == child_setup::no_std_streams || setup == child_setup::no_std_streams_nor_null ||
      setup == child_setup::error_closed || setup == child_setup::error_closed_nor_null)
    ::close(2);
  ::execve(argv[0], argv.data(), envp);
  ::_exit(unreachable_exit);
}

// Reads both pipes to their ends together, so that neither can fill up and
// stall the child; kills the child if it runs past `deadline` (none when
// zero).
void drain(int out_fd, int err_fd, launch_result& result, const console_watcher& watch,
           const console_watcher& watch_err, const output_sink& sink, pid_t child, std::chrono::seconds deadline) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  const auto end = std::chrono::steady_clock::now() + deadline;
  int open_count = 2;
  while (open_count > 0) {
    int wait_ms = -1;
    if (deadline.count() > 0 && !result.killed_late) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(child, SIGKILL);
        result.killed_late = true;
      } else {
        wait_ms = static_cast<int>(left.count()) + 1;
      }
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0 && i == 0 && sink) {
        if (sink({chunk, static_cast<std::size_t>(n)})) continue;
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      } else if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
        if (i == 0 && watch) watch(result.out);
        if (i == 1 && watch_err) watch_err(result.err);
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// A pseudo-terminal in place of a pipe: the child writes to ends[1] and the
// parent reads ends[0], as with a pipe.
bool open_terminal(int ends[2], unsigned short columns) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  const char* name = ::grantpt(master) == 0 && ::unlockpt(master) == 0 ? ::ptsname(master) : nullptr;
  const int slave = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  termios mode{};
  if (slave < 0 || ::tcgetattr(slave, &mode) != 0) {
    ::close(master);
    if (slave >= 0) ::close(slave);
    return false;
  }
  // Raw, so that the reader gets the bytes as the child wrote them.
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  if (columns > 0) {
    const winsize size{24, columns, 0, 0};
    ::ioctl(slave, TIOCSWINSZ, &size);
  }
  ends[0] = master;
  ends[1] = slave;
  return true;
}

// Writes into the pipe `fd` until it holds no more.
void fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

// Waits (seconds at most) until the process `pid` holds `path` open; false
// when it never did.
bool output_opened_by(pid_t pid, const std::filesystem::path& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ignored;
  const auto wanted = std::filesystem::weakly_canonical(path, ignored);
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& fd : std::filesystem::directory_iterator(fds, ignored)) {
      if (std::filesystem::read_symlink(fd.path(), ignored) == wanted) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits (seconds at most) until `path` is empty: an existing output is
// emptied only once its bytes have shown it to be another file.
void emptied(const std::filesystem::path& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code failed;
  while (std::filesystem::file_size(path, failed) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

launch_result launch_with(const std::vector<std::string>& command, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, child_setup setup, const console_watcher& watch_given,
                          const terminal_setup& terminal, const interruption& interruption = {},
                          const input_feed& feed = {}, const output_sink& sink = {},
                          std::chrono::seconds deadline = {}, const step_signals* step = nullptr) {
  std::vector<std::string> words = command;
  words.insert(words.end(), args.begin(), args.end());
  // The program's path must not depend on the child's folder.
  words[0] = std::filesystem::absolute(words[0]).string();
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  const bool err_open = setup == child_setup::error_on_terminal ? open_terminal(err_pipe, terminal.columns)
                                                                : ::pipe2(err_pipe, O_CLOEXEC) == 0;
  if (!err_open || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  int in_pipe[2] = {-1, -1};
  if (feed && ::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
  if (interruption.console_full) fill(out_pipe[1]);
  if (setup == child_setup::console_pipe_gone) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  // The fault library announces that it was loaded by making this file,
  // beside the folder so that the folder's files stay as they were.
  const std::string marker = (cwd.parent_path() / (cwd.filename().string() + ".preloaded")).string();
  std::vector<std::string> env = child_environment(setup, command.size(), marker, step);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) start_child(argv, command.size(), cwd, setup, in_pipe[0], out_pipe[1], err_pipe[1], envp.data());
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::thread feeder;
  if (feed) {
    ::close(in_pipe[0]);
    feeder = std::thread([&feed, fd = in_pipe[1]] {
      feed(fd);
      ::close(fd);
    });
  }

  // Stopping a process in a write to a pipe makes the write return short.
  std::atomic<bool> done = false;
  std::thread stopper;
  if (setup == child_setup::stopped_and_continued) {
    stopper = std::thread([&] {
      while (!done) {
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::kill(pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }

  launch_result result;
  if (out_pipe[0] < 0) out_pipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  bool interrupted = false;
  std::chrono::steady_clock::time_point signalled_at{};
  if (interruption.console_full) {
    interrupted = true;
    if (output_opened_by(pid, cwd / "out")) {
      emptied(cwd / "out");
      std::this_thread::sleep_for(interruption.after);
    }
    signalled_at = std::chrono::steady_clock::now();
    ::kill(pid, interruption.signal);
    if (interruption.then != 0) ::kill(pid, interruption.then);
  }
  const console_watcher watch = [&](const std::string& out) {
    if (interruption.signal != 0 && !interrupted && out.find("Working") != std::string::npos) {
      interrupted = true;
      std::this_thread::sleep_for(interruption.after);
      signalled_at = std::chrono::steady_clock::now();
      ::kill(pid, interruption.signal);
      if (interruption.then != 0) ::kill(pid, interruption.then);
    }
    if (watch_given) watch_given(out);
  };
  bool signalled = false;
  const auto signal_once_drawn = [&](const std::string& err) {
    if (terminal.signal_once_drawn == 0 || signalled || err.find('%') == std::string::npos) return;
    signalled = true;
    ::kill(pid, terminal.signal_once_drawn);
  };
  const bool limited = is_fault(setup) || setup == child_setup::stopped_and_continued || interruption.signal != 0 ||
                       step != nullptr;
  drain(out_pipe[0], err_pipe[0], result, watch, signal_once_drawn, sink, pid,
        limited ? fault_deadline : deadline);
  // The child's pipes close when it ends.
  if (interrupted) result.signal_to_end = std::chrono::steady_clock::now() - signalled_at;
  // A feed that the child stopped reading fails its write (the runner
  // ignores SIGPIPE) and returns.
  if (feeder.joinable()) feeder.join();
  // Not reaped yet, so the pid still names the child.
  if (stopper.joinable()) {
    done = true;
    stopper.join();
    ::kill(pid, SIGCONT);
  }
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) result.exit_status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  result.could_not_start = result.exit_status == unreachable_exit;
  std::error_code ignored;
  result.fault_injected = std::filesystem::remove(marker, ignored);
  return result;
}

}  // namespace

launch_result launch(const std::vector<std::string>& command, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, child_setup setup, const console_watcher& watch) {
  return launch_with(command, args, cwd, setup, watch, {});
}

launch_result launch_piped(const std::vector<std::string>& command, const std::vector<std::string>& args,
                           const std::filesystem::path& cwd, child_setup setup, const input_feed& feed,
                           const output_sink& sink, std::chrono::seconds deadline) {
  return launch_with(command, args, cwd, setup, {}, {}, {}, feed, sink, deadline);
}

launch_result launch_interrupted(const std::vector<std::string>& command, const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd, const interruption& interruption) {
  const child_setup setup = interruption.error_on_terminal ? child_setup::error_on_terminal : interruption.setup;
  return launch_with(command, args, cwd, setup, {}, {}, interruption);
}

launch_result launch_at_step(const std::vector<std::string>& command, const std::vector<std::string>& args,
                             const std::filesystem::path& cwd, const step_signals& at) {
  return launch_with(command, args, cwd, child_setup::plain, {}, {}, {}, {}, {}, {}, &at);
}

launch_result launch_on_terminal(const std::vector<std::string>& command, const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd, const terminal_setup& terminal) {
  return launch_with(command, args, cwd, child_setup::error_on_terminal, {}, terminal);
}

companion::companion(const std::vector<std::string>& command, const std::filesystem::path& cwd) {
  std::vector<std::string> words = command;
  words[0] = std::filesystem::absolute(words[0]).string();
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(stop, SIG_DFL);
    if (::chdir(cwd.c_str()) != 0) ::_exit(unreachable_exit);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(unreachable_exit);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  pid_ = pid;
  to_ = in_pipe[1];
  from_ = out_pipe[0];
}

bool companion::read_more(std::chrono::steady_clock::time_point end) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (from_ < 0 || left.count() <= 0) return false;
    pollfd ready{from_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(std::exchange(from_, -1));
      return false;
    }
    out_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

bool companion::says(const std::string& word, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (out_.find(word) == std::string::npos) {
    if (!read_more(end)) return false;
  }
  return true;
}

int companion::finish() {
  if (pid_ < 0) return -1;
  if (to_ >= 0) ::close(std::exchange(to_, -1));
  // Its output ends when it does; one that does not end in time is killed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_more(end)) {
  }
  if (from_ >= 0) {
    ::kill(pid_, SIGKILL);
    ::close(std::exchange(from_, -1));
  }
  int wait_status = 0;
  while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

int open_fifo_reader(const std::filesystem::path& path) {
  const int fifo = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fifo >= 0) ::fcntl(fifo, F_SETFL, 0);
  return fifo;
}

std::string drain_fifo(int fifo) {
  std::string drained;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fifo, chunk, sizeof chunk)) != 0;) {
    if (n > 0) drained.append(chunk, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  return drained;
}

}  // namespace hiflip::testing
