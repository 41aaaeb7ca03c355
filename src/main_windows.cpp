#include <cwchar>
#include <filesystem>
#include <span>
#include <vector>

#include <windows.h>

#include "interrupt.hpp"
#include "interrupt_windows.hpp"
#include "os_file.hpp"
#include "run.hpp"
#include "terminal.hpp"

// Asks the C runtime to expand wildcards in unquoted arguments, as the
// shells of other systems do before the program starts.
extern "C" {
int _dowildcard = -1;
}

// The C runtime's own split of the command line, made again here without
// the expansion of wildcards. msvcrt.dll exports it, and the start-up code
// already calls it, so the image imports nothing more.
extern "C" {
struct startup_info {
  int new_mode;
};
__declspec(dllimport) int __cdecl __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards,
                                                 startup_info* info);
}

namespace {

// How many arguments were typed, counting a pattern as one; -1 when the
// runtime cannot tell, which shows the usage rather than guess.
int typed_argument_count() {
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  startup_info info{0};
  return __wgetmainargs(&argc, &argv, &env, 0, &info) == 0 ? argc : -1;
}

}  // namespace

// The wide entry point takes names in any alphabet; the messages are
// written with CR LF line ends (standard_console), as text mode would.
int wmain(int argc, wchar_t** argv) {
  ::SetConsoleCtrlHandler(hiflip::on_console_event, TRUE);
  hiflip::standard_console out(hiflip::console_stream::output), errors(hiflip::console_stream::error);
  const bool data_on_standard_output = argc == 3 && std::wcscmp(argv[2], L"-") == 0;
  const int status = hiflip::run_within_memory(data_on_standard_output, out, &errors, [&] {
    // Copied before the runtime splits the command line again, which may
    // release the expanded list.
    const std::vector<std::filesystem::path> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A pattern that matched several files adds names the user never typed:
    // `hiflip *.bin` over a.bin and b.bin would write a.bin's copy over
    // b.bin. That is a wrong argument count, so the usage shows instead.
    const bool patterns_added_names = typed_argument_count() != argc;
    const std::span<const std::filesystem::path> given =
        patterns_added_names ? std::span<const std::filesystem::path>{} : std::span(args);
    return hiflip::run(given, out, hiflip::standard_error_is_terminal() ? &errors : nullptr, &errors);
  });
  hiflip::end_if_interrupted();
  return status;
}
