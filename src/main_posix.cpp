#include <csignal>
#include <cstring>
#include <filesystem>
#include <vector>

#include "interrupt.hpp"
#include "os_file.hpp"
#include "run.hpp"
#include "terminal.hpp"

int main(int argc, char** argv) {
  // Before any thread starts, so that each inherits the mask.
  hiflip::hold_interrupts();
  hiflip::hold_standard_streams();
  // A closed console pipe or a file-size limit must end in a reported
  // status, never in a killed process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  hiflip::standard_console out(hiflip::console_stream::output), errors(hiflip::console_stream::error);
  hiflip::console* terminal = hiflip::standard_error_is_terminal() ? &errors : nullptr;
  const bool data_on_standard_output = argc == 3 && std::strcmp(argv[2], "-") == 0;
  const int status = hiflip::run_within_memory(data_on_standard_output, out, &errors, [&] {
    const std::vector<std::filesystem::path> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return hiflip::run(args, out, terminal, &errors);
  });
  hiflip::end_if_interrupted();
  return status;
}
