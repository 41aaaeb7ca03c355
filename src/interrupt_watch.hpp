#pragma once

#include <cstdint>

// What the interrupt handlers of each platform read of the run; every call
// is lock-free and safe in a signal handler.
namespace hiflip::watch {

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
