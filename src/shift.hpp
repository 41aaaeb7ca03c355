#pragma once

#include <span>

namespace hiflip {

// Added to every byte, modulo 256: it inverts the top bit, so the
// transform undoes itself.
inline constexpr unsigned char shift_amount = 128;

// Shifts every byte of `bytes` in place by shift_amount; cannot fail.
void shift_block(std::span<unsigned char> bytes);

}  // namespace hiflip
