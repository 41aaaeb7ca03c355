#include "shift.hpp"

namespace hiflip {

// The compiler vectorises the loop for the baseline processor, whose
// vectors are 16 bytes wide. On x86-64 ELF systems a second copy for AVX2,
// picked once at start-up where the processor has it, shifts 32 bytes at a
// time and keeps pace with the C library's memcpy. ThreadSanitizer
// instruments the picker, which runs before its runtime starts, so a build
// under it keeps the baseline loop alone.
#if defined(__x86_64__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void shift_block(std::span<unsigned char> bytes) {
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(b + shift_amount);
}

}  // namespace hiflip
