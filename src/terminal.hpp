#pragma once

#include <cstddef>
#include <string>

namespace hiflip {

// The width in columns of the terminal (the console's window on Windows)
// that standard error shows on; 80 when it cannot be read or reads as 0.
std::size_t terminal_columns();

// What clears a terminal from the cursor to the screen's end; empty where
// the console takes no such sequence (a Windows console as the tool
// leaves it).
std::string cleared_below();

}  // namespace hiflip
