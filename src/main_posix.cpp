#include <csignal>
#include <cstring>
#include <iostream>
#include <vector>

#include "interrupt.hpp"
#include "os_file.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
  // Before any thread starts, so that each inherits the mask.
  hiflip::hold_interrupts();
  hiflip::hold_standard_streams();
  // A closed console pipe or a file-size limit must end in a reported
  // status, never in a killed process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::ostream* terminal = hiflip::standard_error_is_terminal() ? &std::cerr : nullptr;
  const bool data_on_standard_output = argc == 3 && std::strcmp(argv[2], "-") == 0;
  const int status = hiflip::run_within_memory(data_on_standard_output, std::cout, &std::cerr, [&] {
    const std::vector<std::filesystem::path> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return hiflip::run(args, std::cout, terminal, &std::cerr);
  });
  hiflip::end_if_interrupted();
  return status;
}
