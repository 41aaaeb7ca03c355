#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <span>

#include "terminal.hpp"

namespace hiflip {

// Runs the tool on its command-line arguments (without the program's name)
// and prints its messages where the one rule puts them: to `out`
// (standard output) unless it carries the data ("-" as the output), is the
// input or the output, or cannot be identified; then to `errors` (standard
// error) unless that is the data stream, the input or the output, cannot
// be identified, or is missing; then nowhere. The progress line of a long
// copy goes to `terminal` when there is one. Gives the exit status: 0 for
// the usage text or a finished copy, otherwise the number of the error
// printed. A failing console never changes the outcome.
int run(std::span<const std::filesystem::path> args, console& out, console* terminal = nullptr,
        console* errors = nullptr);

// Ends a run that found no memory to start in, before any file is opened:
// Error 4 (there is no memory to read the input into), its message where
// the rule of run puts it when `data_on_standard_output` tells whether
// the output is "-". Gives the exit status.
int report_no_memory(bool data_on_standard_output, console& out, console* errors);

// The memory a run is sure to need beside its pass, taken and given back
// before it starts: where even this is refused, the run cannot start.
inline constexpr std::size_t room_to_start = 64 * 1024;

// Calls `body`, which makes the arguments and runs, and gives its status;
// where there is no memory to start in, or `body` runs out of it, ends
// with Error 4 (report_no_memory) instead of an abort. Without memory no
// exception can even be thrown; with room_to_start given back, one can.
template <class Body>
int run_within_memory(bool data_on_standard_output, console& out, console* errors, Body body) {
  void* room = std::malloc(room_to_start);
  if (room == nullptr) return report_no_memory(data_on_standard_output, out, errors);
  std::free(room);
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return report_no_memory(data_on_standard_output, out, errors);
  }
}

}  // namespace hiflip
