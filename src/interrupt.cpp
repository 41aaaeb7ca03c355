#include "interrupt.hpp"

#include <atomic>
#include <type_traits>

#include "interrupt_watch.hpp"

namespace hiflip {

namespace {

// A count of 64 bits through the __sync calls, which on ARMv5 Linux take
// the kernel's lock-free helper (__kernel_cmpxchg64) where std::atomic
// would take libatomic's lock.
class helper_atomic_u64 {
 public:
  helper_atomic_u64(std::uint64_t value) : value_(value) {}
  helper_atomic_u64& operator=(std::uint64_t value) {
    for (std::uint64_t seen = load(), was; (was = __sync_val_compare_and_swap(&value_, seen, value)) != seen;)
      seen = was;
    return *this;
  }
  void operator++() { __sync_add_and_fetch(&value_, 1); }
  std::uint64_t load() { return __sync_val_compare_and_swap(&value_, 0, 0); }

 private:
  std::uint64_t value_;
};
using atomic_u64 = std::conditional_t<watch::kernel_helper_atomics, helper_atomic_u64, std::atomic<std::uint64_t>>;

// Read by signal handlers on POSIX: lock-free atomics only there. Windows
// reads them on a thread of its own.
atomic_u64 prefix = 0;
atomic_u64 moved = 0;
std::atomic<int> writes = 0;
std::atomic<int> deferrals = 0;
std::atomic<const cut_on_end*> cutter = nullptr;
#ifndef _WIN32
static_assert(watch::kernel_helper_atomics ||
              (std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<const cut_on_end*>::is_always_lock_free));
#endif

}  // namespace

cut_on_end::cut_on_end(output_cutter given, void* context) : cut_(given), context_(context) { cutter = this; }

cut_on_end::~cut_on_end() { cutter = nullptr; }

void prefix_complete(std::uint64_t bytes) { prefix = bytes; }

// The count goes up before the interrupt is looked at, and the handler
// marks the interrupt before it reads the count: either the write sees the
// interrupt and is not made, or the handler sees it in flight.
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
  prefix = 0;
  writes = 0;
}

void cut_to_prefix() {
  if (const cut_on_end* cut = cutter.load()) cut->cut(prefix.load());
}

std::uint64_t moves() { return moved.load(); }

bool writing() { return writes.load() != 0; }

bool deferred() { return deferrals.load() != 0; }

}  // namespace watch

}  // namespace hiflip
