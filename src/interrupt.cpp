// The run's side of an interrupt, and the watcher's loop that both platforms share.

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

void keep(const std::stop_token& token, const next_fn& next, void (*blank)(), const end_fn& end) {
  using clock = std::chrono::steady_clock;
  unsigned interrupts = 0;
  clock::time_point interrupted_at{}, moved_at{};
  std::uint64_t moves_seen = 0;
  for (;;) {
    // Nothing but an event can change anything before the first interrupt.
    const int code = next(interrupts != 0);
    const auto now = clock::now();
    if (code != 0 && interrupts++ == 0) {
      interrupted_at = moved_at = now;
      moves_seen = moved.load();
      first_interrupt = code;  // before the count of writes is read
    }
    // An interrupt taken above counts even as the guard goes: the run's
    // end then ends the process by it.
    if (token.stop_requested()) return;
    if (interrupts == 0) continue;
    if (const std::uint64_t moves = moved.load(); moves != moves_seen) {
      moves_seen = moves;
      moved_at = now;
    }
    const auto since = [now](clock::time_point then) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(now - then);
    };
    const std::lock_guard lock(cut_mutex);
    // A write to an output that is never cut (a console stream) may land
    // after the end: only a write that a cut follows is waited for.
    const bool writing = cutter != nullptr && writes.load() != 0;
    if (watch_stop(since(interrupted_at), since(moved_at), interrupts, writing, deferrals.load() != 0) ==
        stop_action::end) {
      if (cutter != nullptr) (*cutter)(prefix.load());
      blank();
      end(first_interrupt.load());
      return;
    }
  }
}

int first() { return first_interrupt.load(); }

void interrupted(int code) {
  int none = 0;
  first_interrupt.compare_exchange_strong(none, code);
}

std::string take_eraser() {
  const std::size_t columns = covered.exchange(0);
  if (columns == 0) return {};
  std::string text(columns + 2, ' ');
  text.front() = text.back() = '\r';
  return text;
}

}  // namespace watch

}  // namespace hiflip
