#pragma once

#include <filesystem>
#include <ostream>
#include <span>

namespace hiflip {

// Runs the tool on its command-line arguments (without the program's name)
// and prints its messages to `console`, and the progress line of a long copy
// to `terminal` when there is one. Gives the exit status: 0 for the usage
// text or a finished copy, otherwise the number of the error printed.
// A failing console never changes the outcome.
int run(std::span<const std::filesystem::path> args, std::ostream& console, std::ostream* terminal = nullptr);

}  // namespace hiflip
