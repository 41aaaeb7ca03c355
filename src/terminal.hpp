#pragma once

#include <cstddef>
#include <string>

namespace hiflip {

// The width in columns of the terminal (the console's window on Windows)
// that standard error shows on; 80 when it cannot be read or reads as 0.
std::size_t terminal_columns();

// What takes the cursor up `rows` rows to the start of the first and clears
// from there to the screen's end, as a terminal takes it; empty where the
// console takes no such sequence (a Windows console as the tool leaves it).
std::string rows_up_and_cleared(std::size_t rows);

}  // namespace hiflip
