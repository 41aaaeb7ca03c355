#pragma once

#include <cstddef>

namespace hiflip {

// The width in columns of the terminal (the console's window on Windows)
// that standard error shows on; 80 when it cannot be read or reads as 0.
std::size_t terminal_columns();

}  // namespace hiflip
