#include "interrupt.hpp"
#include "interrupt_windows.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace hiflip {
namespace {

using std::chrono::milliseconds;
using clock = std::chrono::steady_clock;

// What the watcher did at its end, which a test records instead of ending
// the process.
struct recorded_end {
  std::atomic<bool> ended = false;
  std::atomic<int> first = 0;
  end_fn record() {
    return [this](int code) {
      first = code;
      ended = true;
    };
  }
  // Waits for the end, `limit` at most; how long it took.
  std::optional<milliseconds> wait(milliseconds limit) const {
    const auto start = clock::now();
    while (!ended) {
      if (clock::now() - start > limit) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return std::chrono::duration_cast<milliseconds>(clock::now() - start);
  }
};

// Hands `event` to the handler as Windows does, on a thread of its own;
// after the events that end the process once the handler returns, the
// handler never returns, and that thread stays until the tests end.
void deliver(DWORD event) { std::thread([event] { on_console_event(event); }).detach(); }

// Every event that ends the run is handed to the watcher: the run is asked
// to stop, is given the grace to end by itself, and is then ended; the
// other events are left to the next handler.
TEST(console_event, each_that_ends_the_run_is_handed_to_the_watcher) {
  const struct {
    const char* name;
    DWORD event;
    bool stops;
  } cases[] = {
      {"Ctrl-C", CTRL_C_EVENT, true},
      {"Ctrl-Break", CTRL_BREAK_EVENT, true},
      {"closing the console", CTRL_CLOSE_EVENT, true},
      {"a logoff", CTRL_LOGOFF_EVENT, true},
      {"a shutdown", CTRL_SHUTDOWN_EVENT, true},
      {"an event that Windows does not send", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stops_the_run(c.event), c.stops);
    if (!c.stops) {
      EXPECT_FALSE(on_console_event(c.event));
      continue;
    }
    recorded_end end;
    const interrupt_guard guard(end.record());
    deliver(c.event);
    const auto took = end.wait(stop_grace * 20);
    ASSERT_TRUE(took) << "the watcher never ended the run";
    EXPECT_TRUE(stop_requested()) << "the run was not asked to stop";
    EXPECT_GE(*took + stop_watch_every, stop_grace) << "no time for the run to stop and cut by itself";
    EXPECT_NE(end.first, 0);
  }
}

// A write in flight to an output that is to be cut holds the end until it
// is done: the cut then comes after every write that lands; a write asked
// for after the event is not made.
TEST(console_event, waits_for_the_write_in_flight) {
  recorded_end end;
  const interrupt_guard guard(end.record());
  const cut_on_end cut([](std::uint64_t) { return true; });
  ASSERT_TRUE(write_may_begin());
  deliver(CTRL_C_EVENT);
  EXPECT_FALSE(end.wait(stop_grace * 3)) << "ended with a write in flight";
  EXPECT_FALSE(write_may_begin()) << "a write began after the interrupt";
  write_ended();
  EXPECT_TRUE(end.wait(stop_grace * 3)) << "the end never came once the write was done";
}

// Reads and writes that keep completing, each short of stuck_after after
// the one before, keep a write in flight waited for past stuck_after.
TEST(console_event, moves_that_go_on_reset_the_quiet_time) {
  recorded_end end;
  const interrupt_guard guard(end.record());
  const cut_on_end cut([](std::uint64_t) { return true; });
  ASSERT_TRUE(write_may_begin());
  deliver(CTRL_C_EVENT);
  const auto between = std::chrono::duration_cast<milliseconds>(stuck_after) * 7 / 10;
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(end.wait(between)) << "ended while the reads still completed";
    pass_moved();
  }
  EXPECT_TRUE(end.wait(std::chrono::duration_cast<milliseconds>(stuck_after) * 2)) << "a stuck write never ended it";
  write_ended();
}

// While the probe may have changed a file and not yet put it back, no
// end comes, not even after a third event; the end waits until the probe
// lets go.
TEST(console_event, holds_its_end_while_the_probe_may_have_changed_a_file) {
  recorded_end end;
  const interrupt_guard guard(end.record());
  std::optional<end_deferred> probe;
  probe.emplace();
  for (int i = 0; i < 3; ++i) deliver(CTRL_C_EVENT);
  EXPECT_FALSE(end.wait(stop_grace * 3)) << "ended while the probe held it off";
  probe.reset();
  EXPECT_TRUE(end.wait(stop_grace * 3)) << "the end never came once the probe let go";
}

// A run that ends by itself has its guard go before the watcher acts: the
// event still asks the run to stop, so the tool's end ends the process by
// it, and the watcher ends nothing.
TEST(console_event, a_run_that_ends_by_itself_is_not_ended_by_the_watcher) {
  recorded_end end;
  {
    const interrupt_guard guard(end.record());
    deliver(CTRL_C_EVENT);
    const auto start = clock::now();
    while (!stop_requested() && clock::now() - start < stop_grace * 10) std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(stop_requested());
  }
  EXPECT_FALSE(end.wait(stop_grace * 2));
}

}  // namespace
}  // namespace hiflip
