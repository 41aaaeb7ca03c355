#include "interrupt.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>

namespace hiflip {
namespace {

// The console handler's work, run here with a pause that counts and an
// end that only records: Ctrl-C, Ctrl-Break and closing the console ask
// the run to stop and give it time to stop and cut by itself before the
// handler ends it; the other events are left to the next handler.
TEST(console_event, asks_to_stop_and_gives_the_run_time_before_it_ends) {
  const struct {
    const char* name;
    DWORD event;
    bool handled;
  } cases[] = {
      {"Ctrl-C", CTRL_C_EVENT, true},
      {"Ctrl-Break", CTRL_BREAK_EVENT, true},
      {"closing the console", CTRL_CLOSE_EVENT, true},
      {"a logoff, which a console program outlives", CTRL_LOGOFF_EVENT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const interrupt_guard guard(false);
    unsigned pauses = 0;
    bool asked_first = false, ended = false;
    const bool handled = handle_console_event(
        c.event,
        [&] {
          if (pauses++ == 0) asked_first = stop_requested();
        },
        [&] { ended = true; });
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(ended, c.handled);
    if (!c.handled) {
      EXPECT_FALSE(stop_requested());
      continue;
    }
    EXPECT_TRUE(asked_first) << "the run was not asked to stop before the wait";
    EXPECT_GE(stop_watch_every * pauses, stop_grace) << "no time for the run to stop and cut by itself";
  }
}

// A write in flight holds the end until it is done: the cut then comes
// after every write that lands.
TEST(console_event, waits_for_the_write_in_flight) {
  const interrupt_guard guard(false);
  ASSERT_TRUE(write_may_begin());
  constexpr unsigned write_done_after = 30;  // pauses, past stop_grace
  unsigned pauses = 0;
  bool ended = false;
  handle_console_event(
      CTRL_C_EVENT,
      [&] {
        if (++pauses == write_done_after) write_ended();
      },
      [&] { ended = true; });
  EXPECT_TRUE(ended);
  EXPECT_GE(pauses, write_done_after);
  EXPECT_FALSE(write_may_begin()) << "a write began after the interrupt";
}

// While the probe may have changed a file and not yet put it back, no
// end comes: not after the grace, nor by the stuck rule; the end waits
// until the probe lets go.
TEST(console_event, holds_its_end_while_the_probe_may_have_changed_a_file) {
  const interrupt_guard guard(false);
  std::optional<end_deferred> probe;
  probe.emplace();
  const unsigned let_go_after = 2 * static_cast<unsigned>(stuck_after / stop_watch_every);
  unsigned pauses = 0;
  bool ended = false;
  handle_console_event(
      CTRL_C_EVENT,
      [&] {
        if (++pauses == let_go_after) probe.reset();
      },
      [&] { ended = true; });
  EXPECT_TRUE(ended);
  EXPECT_GE(pauses, let_go_after) << "ended while the probe held it off";
}

}  // namespace
}  // namespace hiflip
