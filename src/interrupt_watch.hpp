#pragma once

#include <cstdint>

// What the interrupt handlers of each platform read of the run; every call
// is lock-free and safe in a signal handler.
namespace hiflip::watch {

// ARMv5 Linux (Debian's armel) has no atomic instructions: GCC calls
// helpers for atomics there, Linux's own lock-free ones (the kernel's
// user helpers) up to 32 bits, so the compiler never promises them
// lock-free though they are; for 64 bits it calls libatomic's, which take
// a lock, and the counters of 64 bits take Linux's helper instead.
#if defined(__linux__) && defined(__arm__) && __ARM_ARCH < 6
inline constexpr bool kernel_helper_atomics = true;
#else
inline constexpr bool kernel_helper_atomics = false;
#endif

// Forgets the prefix, the writes and the moves of a run before.
void reset();

// Cuts the output through the cut_on_end that lives to the prefix that
// prefix_complete last recorded; nothing when none lives.
void cut_to_prefix();

// The reads and writes that have completed, a count that only grows.
std::uint64_t moves();

// Whether a write to the output is in flight.
bool writing();

// Whether an end_deferred lives.
bool deferred();

}  // namespace hiflip::watch
