#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>
#include <vector>

#include "interrupt.hpp"
#include "os_file.hpp"
#include "run.hpp"

namespace {

// A file opened while descriptor 0, 1 or 2 is closed would take it, and the
// console messages would then be written into that file. /dev/null holds
// the places, or where it cannot be opened (a bare chroot or container),
// both ends of a pipe, which need no file system. Each takes the lowest
// free descriptor, the one found closed.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || ::open("/dev/null", O_RDWR) != -1) continue;
    int ends[2];
    if (::pipe(ends) != 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  // A closed console pipe or a file-size limit must end in a reported
  // status, never in a killed process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  const std::vector<std::filesystem::path> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status =
      hiflip::run(args, std::cout, hiflip::standard_error_is_terminal() ? &std::cerr : nullptr, &std::cerr);
  hiflip::end_if_interrupted();
  return status;
}
