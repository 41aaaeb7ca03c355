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

#include <array>

namespace hiflip::testing {

namespace {

constexpr int unreachable_exit = 126;

// Whether the child can start the program and reach the files its leading
// arguments name, such as the tool that a launcher runs.
bool reachable(const std::vector<char*>& argv, std::size_t command_words) {
  if (::access(argv[0], X_OK) != 0) return false;
  for (std::size_t i = 1; i < command_words; ++i) {
    if (argv[i][0] == '/' && ::access(argv[i], R_OK) != 0) return false;
  }
  return true;
}

// Only async-signal-safe calls from here to exec: the child of a fork.
[[noreturn]] void start_child(const std::vector<char*>& argv, std::size_t command_words,
                              const std::filesystem::path& cwd, child_setup setup, int out_fd, int err_fd) {
  std::signal(SIGPIPE, SIG_DFL);
  std::signal(SIGXFSZ, SIG_DFL);
  if (setup == child_setup::unprivileged && ::geteuid() == 0) {
    constexpr uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(unreachable_exit);
  }
  if (::chdir(cwd.c_str()) != 0 || !reachable(argv, command_words)) ::_exit(unreachable_exit);
  if (setup == child_setup::file_size_limit) {
    const rlimit limit{file_size_limit_bytes, file_size_limit_bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (setup == child_setup::console_in_output) {
    out_fd = ::open(console_file_name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out_fd < 0) ::_exit(unreachable_exit);
  }
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  if (setup == child_setup::no_std_streams) {
    ::close(0);
    ::close(1);
    ::close(2);
  }
  ::execv(argv[0], argv.data());
  ::_exit(unreachable_exit);
}

// Reads both pipes to their ends together, so that neither can fill up and
// stall the child.
void drain(int out_fd, int err_fd, launch_result& result, const console_watcher& watch,
           const console_watcher& watch_err = {}) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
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

launch_result launch_with(const std::vector<std::string>& command, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, child_setup setup, const console_watcher& watch,
                          const terminal_setup& terminal) {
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
  if (setup == child_setup::console_pipe_gone) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  const pid_t pid = ::fork();
  if (pid == 0) start_child(argv, command.size(), cwd, setup, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  launch_result result;
  if (out_pipe[0] < 0) out_pipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  bool signalled = false;
  drain(out_pipe[0], err_pipe[0], result, watch, [&](const std::string& err) {
    if (terminal.signal_once_drawn == 0 || signalled || err.find('%') == std::string::npos) return;
    signalled = true;
    ::kill(pid, terminal.signal_once_drawn);
  });
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) result.exit_status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  result.could_not_start = result.exit_status == unreachable_exit;
  return result;
}

}  // namespace

launch_result launch(const std::vector<std::string>& command, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, child_setup setup, const console_watcher& watch) {
  return launch_with(command, args, cwd, setup, watch, {});
}

launch_result launch_on_terminal(const std::vector<std::string>& command, const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd, const terminal_setup& terminal) {
  return launch_with(command, args, cwd, child_setup::error_on_terminal, {}, terminal);
}

}  // namespace hiflip::testing
