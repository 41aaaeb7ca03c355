#include "launch.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

namespace hiflip::testing {

namespace {

constexpr int unreachable_exit = 126;

// Only async-signal-safe calls from here to exec: the child of a fork.
[[noreturn]] void start_child(const std::vector<char*>& argv, const std::filesystem::path& cwd,
                              child_setup setup, int out_fd, int err_fd) {
  std::signal(SIGPIPE, SIG_DFL);
  std::signal(SIGXFSZ, SIG_DFL);
  if (setup == child_setup::unprivileged && ::geteuid() == 0) {
    constexpr uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(unreachable_exit);
  }
  if (::chdir(cwd.c_str()) != 0 || ::access(argv[0], X_OK) != 0) ::_exit(unreachable_exit);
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
void drain(int out_fd, int err_fd, launch_result& result, const console_watcher& watch) {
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
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

launch_result launch(const std::vector<std::string>& command, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, child_setup setup, const console_watcher& watch) {
  std::vector<std::string> words = command;
  words.insert(words.end(), args.begin(), args.end());
  // The program's path must not depend on the child's folder.
  words[0] = std::filesystem::absolute(words[0]).string();
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  if (setup == child_setup::console_pipe_gone) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  const pid_t pid = ::fork();
  if (pid == 0) start_child(argv, cwd, setup, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  launch_result result;
  if (out_pipe[0] < 0) out_pipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  drain(out_pipe[0], err_pipe[0], result, watch);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) result.exit_status = WEXITSTATUS(wait_status);
  result.could_not_start = result.exit_status == unreachable_exit;
  return result;
}

}  // namespace hiflip::testing
