#pragma once

#include <filesystem>
#include <ostream>
#include <span>

namespace hiflip {

// Runs the tool on its command-line arguments (without the program's name)
// and prints its messages to `console` (to `errors` when the output is "-",
// standard output, or nowhere when that is missing or is the input), and
// the progress line of a long copy to `terminal` when there is one. When standard output is the input, the
// one message goes to `errors` instead, or nowhere when that is missing or
// is the input too. Gives the exit status: 0 for the usage text or a
// finished copy, otherwise the number of the error printed. A failing
// console never changes the outcome.
int run(std::span<const std::filesystem::path> args, std::ostream& console, std::ostream* terminal = nullptr,
        std::ostream* errors = nullptr);

}  // namespace hiflip
