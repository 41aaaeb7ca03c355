#include <filesystem>
#include <iostream>
#include <vector>

#include "os_file.hpp"
#include "run.hpp"

// Asks the C runtime to expand wildcards in unquoted arguments, as the
// shells of other systems do before the program starts.
extern "C" {
int _dowildcard = -1;
}

// The wide entry point takes names in any alphabet; standard output keeps
// its text mode, so each line end reaches the console as CR LF.
int wmain(int argc, wchar_t** argv) {
  const std::vector<std::filesystem::path> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return hiflip::run(args, std::cout, hiflip::standard_error_is_terminal() ? &std::cerr : nullptr);
}
