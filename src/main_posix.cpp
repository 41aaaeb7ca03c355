#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <vector>

#include "interrupt.hpp"
#include "os_file.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
  hiflip::hold_standard_streams();
  // A closed console pipe or a file-size limit must end in a reported
  // status, never in a killed process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::ostream* terminal = hiflip::standard_error_is_terminal() ? &std::cerr : nullptr;
  // Without memory no exception can even be thrown; with this room given
  // back, one always can.
  const bool data_on_standard_output = argc == 3 && std::strcmp(argv[2], "-") == 0;
  void* room = std::malloc(hiflip::room_to_start);
  if (room == nullptr) return hiflip::report_no_memory(data_on_standard_output, std::cout, &std::cerr);
  std::free(room);
  int status = 0;
  try {
    const std::vector<std::filesystem::path> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    status = hiflip::run(args, std::cout, terminal, &std::cerr);
  } catch (const std::bad_alloc&) {
    return hiflip::report_no_memory(data_on_standard_output, std::cout, &std::cerr);
  }
  hiflip::end_if_interrupted();
  return status;
}
