#pragma once

#include <chrono>
#include <cstdint>

#include "interrupt.hpp"

// The watch over an interrupted run that both platforms' watcher threads
// keep: how interrupts count and when the run is to be ended.
namespace hiflip::watch {

using clock = std::chrono::steady_clock;

// Forgets the interrupt, the prefix and the writes of a run before.
void reset();

// The watch over one run, kept by its watcher thread alone.
class run_watch {
 public:
  // Counts an interrupt that came at `now`; the first, with `code` (never
  // 0), asks the run to stop.
  void interrupted(int code, clock::time_point now);

  // Whether an interrupt has come.
  bool began() const { return interrupts_ != 0; }

  // Whether the run is to be ended at `now`, as watch_stop decides.
  bool ends(clock::time_point now);

 private:
  unsigned interrupts_ = 0;
  clock::time_point interrupted_at_{}, moved_at_{};
  std::uint64_t moves_seen_ = 0;
};

// Cuts the output through the cut_on_end that lives to the prefix that
// prefix_complete last recorded, calls `blank`, then `end` with the first
// interrupt; no cut_on_end ends or begins meanwhile.
void end_run(const end_fn& end, void (*blank)());

// The first interrupt's code; 0 before one.
int first();

// The columns that line_covers last recorded, which it then forgets.
std::size_t take_covered();

}  // namespace hiflip::watch
