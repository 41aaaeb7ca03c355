#include "interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "interrupt_watch.hpp"

namespace hiflip {

namespace {

// The first interrupt's code, 0 before one. The watcher stores it before it
// reads the count of writes; a write counts itself before it reads this:
// either the write sees the interrupt and is not made, or the watcher sees
// it in flight.
std::atomic<int> first_interrupt = 0;
std::atomic<std::uint64_t> prefix = 0;
std::atomic<std::uint64_t> moved = 0;
std::atomic<int> writes = 0;
std::atomic<int> deferrals = 0;
std::atomic<std::size_t> covered = 0;

std::mutex cut_mutex;
const output_cutter* cutter = nullptr;  // under cut_mutex

}  // namespace

void line_covers(std::size_t columns) { covered = std::min(columns, eraser_columns); }

bool stop_requested() { return first_interrupt.load() != 0; }

cut_on_end::cut_on_end(output_cutter cut) : cut_(std::move(cut)) {
  const std::lock_guard lock(cut_mutex);
  cutter = &cut_;
}

cut_on_end::~cut_on_end() {
  const std::lock_guard lock(cut_mutex);
  cutter = nullptr;
}

void prefix_complete(std::uint64_t bytes) { prefix = bytes; }

bool write_may_begin() {
  ++writes;
  if (!stop_requested()) return true;
  --writes;
  return false;
}

void write_ended() {
  ++moved;
  --writes;
}

void pass_moved() { ++moved; }

end_deferred::end_deferred() { ++deferrals; }

end_deferred::~end_deferred() { --deferrals; }

stop_action watch_stop(std::chrono::milliseconds since_interrupt, std::chrono::milliseconds since_moved,
                       unsigned interrupts, bool writing, bool deferred) {
  if (deferred) return stop_action::wait;
  if (interrupts >= 3 || since_moved >= stuck_after) return stop_action::end;
  if (writing) return stop_action::wait;
  return interrupts >= 2 || since_interrupt >= stop_grace ? stop_action::end : stop_action::wait;
}

namespace watch {

void reset() {
  first_interrupt = 0;
  prefix = 0;
  writes = 0;
}

void run_watch::interrupted(int code, clock::time_point now) {
  if (interrupts_++ != 0) return;
  interrupted_at_ = moved_at_ = now;
  moves_seen_ = moved.load();
  int none = 0;
  first_interrupt.compare_exchange_strong(none, code);
}

bool run_watch::ends(clock::time_point now) {
  if (const std::uint64_t moves = moved.load(); moves != moves_seen_) {
    moves_seen_ = moves;
    moved_at_ = now;
  }
  const auto since = [now](clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - then);
  };
  // A write to an output that is never cut (a console stream) can land
  // after the end without harm: only a write that a cut follows is waited for.
  bool cut_owed = false;
  {
    const std::lock_guard lock(cut_mutex);
    cut_owed = cutter != nullptr;
  }
  return watch_stop(since(interrupted_at_), since(moved_at_), interrupts_, cut_owed && writes.load() != 0,
                    deferrals.load() != 0) == stop_action::end;
}

void end_run(const end_fn& end, void (*blank)()) {
  const std::lock_guard lock(cut_mutex);
  if (cutter != nullptr) (*cutter)(prefix.load());
  blank();
  end(first_interrupt.load());
}

int first() { return first_interrupt.load(); }

std::size_t take_covered() { return covered.exchange(0); }

}  // namespace watch

}  // namespace hiflip
