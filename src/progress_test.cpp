/*
 * Checks the progress line text, the recent rate and the progress meter from progress.hpp with
 * tables of cases and exact expected strings. The progress_line tests pin the text at full width,
 * a ceiling of 79 columns over extreme sizes and times, and the fitting at every width from 1 to
 * 200 by whole fields. The meter tests drive a progress_meter through test_terminal, which bundles
 * a clock the test moves by hand, a console that keeps every write, a width the test sets and a
 * record of each covers call. Each test builds its own terminal, so no state passes between tests.
 */
#include "progress.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace hiflip {
namespace {

using namespace std::chrono_literals;
using seconds = std::chrono::duration<double>;

// Each unit is the one before shifted by 10 bits: mib is 1,048,576 and tib is 2^40.
constexpr std::uint64_t kib = 1024, mib = kib << 10, gib = mib << 10, tib = gib << 10;
// 2^64 - 1, the largest count of bytes; divided by tib it gives the 16777216.0 TiB that the widest
// cases expect.
constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

// One row of the full-width table: the rate comes from average_rate over `elapsed`, not from the
// row.
struct line_case {
  const char* name;
  std::uint64_t done, total;
  seconds elapsed;
  const char* text;
};

// At full width, from the average rate over `elapsed`.
std::string full_line(std::uint64_t done, std::uint64_t total, seconds elapsed) {
  // 80 columns leave room for every field: a 47-character line plus the two echo columns stays
  // short of the last column.
  return progress_line(done, total, average_rate(done, elapsed), 80);
}

TEST(progress_line, shows_percent_sizes_rate_and_time_left) {
  // Worked from the rows: "a third" is 2 GiB in 2 s, so 1 GiB/s with 4 GiB left gives 0:04. The
  // percentage is cut down, so 1023 of 1024 shows 99%. The time left is rounded up, so one byte
  // left at the capped rate shows 0:01. Nothing left shows 0:00 even at a rate of zero.
  const line_case cases[] = {
      {"a third", 2 * gib, 6 * gib, 2s, "  33%  2.0 GiB of 6.0 GiB  1.0 GiB/s  0:04 left"},
      {"nothing done at the start", 0, 1000, 0s, "   0%  0 B of 1000 B  0 B/s  --:-- left"},
      {"a rate of zero", 0, 5 * mib, 3s, "   0%  0 B of 5.0 MiB  0 B/s  --:-- left"},
      {"a total of zero", 0, 0, 1s, " 100%  0 B of 0 B  0 B/s  0:00 left"},
      {"all done", 6 * gib, 6 * gib, 3s, " 100%  6.0 GiB of 6.0 GiB  2.0 GiB/s  0:00 left"},
      {"past 4 GiB", 4 * gib + 512 * mib, 9 * gib, 1.5s, "  50%  4.5 GiB of 9.0 GiB  3.0 GiB/s  0:02 left"},
      {"bytes below a KiB", 512, 2048, 1s, "  25%  512 B of 2.0 KiB  512 B/s  0:03 left"},
      {"short of 100% until the end", 1023, 1024, 1s, "  99%  1023 B of 1.0 KiB  1023 B/s  0:01 left"},
      {"rounds up into the next unit", mib - 1, 2 * mib, 1s, "  49%  1.0 MiB of 2.0 MiB  1.0 MiB/s  0:02 left"},
      {"a rate that rounds up to a KiB", 2047, 4 * kib, 2s, "  49%  2.0 KiB of 4.0 KiB  1.0 KiB/s  0:03 left"},
      {"minutes", gib, 100 * gib, 16s, "   1%  1.0 GiB of 100.0 GiB  64.0 MiB/s  26:24 left"},
      {"exactly an hour", mib, 3601 * mib, 1s, "   0%  1.0 MiB of 3.5 GiB  1.0 MiB/s  1:00:00 left"},
      {"just short of two hours", mib, 7200 * mib, 1s, "   0%  1.0 MiB of 7.0 GiB  1.0 MiB/s  1:59:59 left"},
      {"hours", gib, tib, 8s, "   0%  1.0 GiB of 1.0 TiB  128.0 MiB/s  2:16:24 left"},
      {"the longest time told", mib, 360000 * mib, 1s, "   0%  1.0 MiB of 351.6 GiB  1.0 MiB/s  99:59:59 left"},
      {"a second too long to tell", mib, 360001 * mib, 1s,
       "   0%  1.0 MiB of 351.6 GiB  1.0 MiB/s  >99:59:59 left"},
      {"too long to tell", kib, tib, 1s, "   0%  1.0 KiB of 1.0 TiB  1.0 KiB/s  >99:59:59 left"},
      {"the largest sizes", most - 1, most, 1ns,
       "  99%  16777216.0 TiB of 16777216.0 TiB  16777216.0 TiB/s  0:01 left"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, since the loop gives no other clue.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(full_line(c.done, c.total, c.elapsed), c.text);
  }
}

TEST(progress_line, never_wider_than_79_columns) {
  // Sizes sit at unit boundaries and at the extremes, so each size field takes its widest form.
  const std::uint64_t sizes[] = {0, 1, 1023, kib, 4 * gib + 1, tib - 1, 1000 * tib, most / 2, most};
  // From no time (rate 0, "--:--") through a nanosecond (a capped rate) to 1e9 s (a rate near zero
  // and the longest times).
  const seconds times[] = {0s, 1ns, 1s, 1e9s};
  for (const auto total : sizes) {
    for (const auto done : sizes) {
      // progress_line requires done to be at most total, so those pairs are skipped.
      if (done > total) continue;
      for (const auto elapsed : times) {
        const std::string line = full_line(done, total, elapsed);
        EXPECT_LE(line.size(), 79u) << line;
      }
    }
  }
}

// A row that keeps the bytes done and the rate fixed and varies only the total and the width.
struct fit_case {
  const char* name;
  std::optional<std::uint64_t> total;  // nothing for a stream, whose end is not known
  std::size_t columns;
  const char* text;
};

TEST(progress_line, drops_fields_whole_from_the_right) {
  // The full line is 47 characters: 5 for the percentage, 20 for the
  // sizes, 11 for the rate and 11 for the time left; then 2 for an echoed
  // "^C" and the last column. A stream's has no percentage, no total and
  // no time left.
  const fit_case cases[] = {
      {"room for all", 6 * gib, 50, "  33%  2.0 GiB of 6.0 GiB  1.0 GiB/s  0:04 left"},
      {"no room for an echo after all", 6 * gib, 49, "  33%  2.0 GiB of 6.0 GiB  1.0 GiB/s"},
      {"no time left", 6 * gib, 39, "  33%  2.0 GiB of 6.0 GiB  1.0 GiB/s"},
      {"no rate", 6 * gib, 38, "  33%  2.0 GiB of 6.0 GiB"},
      {"no sizes", 6 * gib, 27, "  33%"},
      {"the percentage alone", 6 * gib, 8, "  33%"},
      {"too narrow for the percentage", 6 * gib, 7, ""},
      {"one column", 6 * gib, 1, ""},
      {"no width", 6 * gib, 0, ""},
      {"a stream, room for both", std::nullopt, 80, "  2.0 GiB  1.0 GiB/s"},
      {"a stream, just room for both", std::nullopt, 23, "  2.0 GiB  1.0 GiB/s"},
      {"a stream, no rate", std::nullopt, 22, "  2.0 GiB"},
      {"a stream, the bytes alone", std::nullopt, 12, "  2.0 GiB"},
      {"a stream, too narrow for the bytes", std::nullopt, 11, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 2 GiB done at 1 GiB/s: with 6 GiB in all, 4 GiB is left, which gives the 0:04 in the rows.
    EXPECT_EQ(progress_line(2 * gib, c.total, 1.0 * gib, c.columns), c.text);
  }
  // A rate far beyond 2^64 still shows no wider than the largest size, so the stream line stays
  // bounded.
  EXPECT_EQ(progress_line(most, std::nullopt, 1e30, 80), "  16777216.0 TiB  16777216.0 TiB/s");
}

TEST(progress_line, fits_every_width_with_the_fields_that_fit) {
  const std::uint64_t sizes[] = {0, 1, 1023, 5 * gib, most};
  const double rates[] = {0, 1023.5, 3.0 * gib, 1e30};
  for (const auto total : sizes) {
    for (const auto done : sizes) {
      if (done > total) continue;
      for (const auto rate : rates) {
        const std::string full = progress_line(done, total, rate, 80);
        for (std::size_t columns = 1; columns <= 200; ++columns) {
          const std::string line = progress_line(done, total, rate, columns);
          SCOPED_TRACE(testing::Message() << columns << " columns: \"" << full << '"');
          // The strict "<" keeps the line plus an echoed "^C" off the last column; an empty line
          // has nothing that could wrap.
          EXPECT_TRUE(line.empty() || line.size() + echo_columns < columns)
              << "it or an echo after it reaches the last column: " << line;
          // ASSERT rather than EXPECT: the checks below index `full` at line.size(), which is only
          // meaningful for a prefix.
          ASSERT_TRUE(full.starts_with(line)) << line;
          // Whole fields only: the line ends where the full one ends or
          // where its next field starts, and that field would not fit.
          if (line.size() == full.size()) continue;
          // Fields are joined by two spaces; the search starts past the separator that opens the
          // next field. For example, at 38 columns the line "  33%  2.0 GiB of 6.0 GiB" is 25
          // long, and the rate field ends at 36.
          const std::size_t next_end = full.find("  ", line.size() + 2);
          // A shortened line stops exactly where a separator begins, never inside a field.
          EXPECT_TRUE(line.empty() || full.compare(line.size(), 2, "  ") == 0) << line;
          // The dropped field really had no room: in the example, 36 + 2 >= 38, so adding the rate
          // would reach the echo columns.
          EXPECT_GE((next_end == std::string::npos ? full.size() : next_end) + echo_columns, columns) << line;
        }
      }
    }
  }
}

// Worked: after a pause, at 11000 ms only the newest sample is in the window, so the rate reaches
// back to 1000 ms and gives 1 MiB in 10 s, which is 0.1. A sample exactly 3 s old is left out, so
// at 4000 ms the rate runs from 2000 ms: 200 MiB in 2 s.
TEST(recent_rate, reaches_back_a_few_seconds_at_most) {
  using ms = std::chrono::milliseconds;
  struct sample {
    ms at;
    std::uint64_t mib_done;
  };
  struct rate_case {
    const char* name;
    // Each case starts from the constructor's sample of 0 bytes at `start`, which never appears in
    // this list.
    std::vector<sample> samples;  // after one of 0 MiB at 0 ms
    double mib_per_second;        // the rate at the last sample
  };
  const rate_case cases[] = {
      {"the first sample reaches back to the start", {{1000ms, 100}}, 100},
      {"a steady rate", {{1000ms, 100}, {1500ms, 150}, {2000ms, 200}, {2500ms, 250}, {5000ms, 500}}, 100},
      {"after a pause, from the sample before it", {{1000ms, 100}, {11000ms, 101}}, 0.1},
      {"then from the window alone", {{1000ms, 100}, {11000ms, 101}, {11500ms, 151}}, 100},
      {"a speed change, once the window is past it",
       {{1000ms, 100}, {2000ms, 200}, {3000ms, 300}, {4000ms, 700}, {5000ms, 1100}, {6000ms, 1500}, {7000ms, 1900}},
       400},
      {"a stop", {{1000ms, 100}, {2000ms, 200}, {3000ms, 200}, {4000ms, 200}, {5000ms, 200}, {6000ms, 200}}, 0},
      {"a sample exactly the window old is out of it", {{1000ms, 100}, {2000ms, 300}, {4000ms, 500}}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock's epoch serves as the start; only the differences between time points matter.
    const std::chrono::steady_clock::time_point start{};
    recent_rate rate(start, 0);
    double last = -1;
    for (const auto& s : c.samples) last = rate.add(start + s.at, s.mib_done * mib);
    // The comparison allows a few units in the last place, because the division of durations may
    // not be exact.
    EXPECT_DOUBLE_EQ(last, c.mib_per_second * mib);
  }
}

// A clock that moves only when the test moves it.
struct test_clock {
  std::chrono::steady_clock::time_point now{};
  progress_meter::clock_fn reader() {
    // The lambda captures this, so the clock must outlive every meter built from it.
    return [this] { return now; };
  }
};

// Keeps what the meter writes, as a string the test reads and clears.
struct text_console : console {
  std::string text;
  // Always reports success, so the meter's failure paths are never taken here.
  bool write(std::string_view more) override {
    text += more;
    return true;
  }
  const std::string& str() const { return text; }
  // Clearing between steps lets each expectation see only what one call wrote.
  void str(std::string replaced) { text = std::move(replaced); }
};

// A terminal as wide as the test says, with a clock the test moves; it
// records each count of columns the meter says the line covers, with the
// count of bytes written by then.
struct test_terminal {
  test_clock clock;
  text_console out;
  std::size_t columns = 80;
  // written_before tells whether a covers call came before or after a given write.
  struct cover {
    std::size_t columns, written_before;
  };
  std::vector<cover> covers;

  // The meter keeps `out` and lambdas that capture this, so the terminal must stay in place and
  // outlive the meter; each test declares it first.
  progress_meter meter(std::uint64_t total) {
    return progress_meter(out, total, clock.reader(), [this] { return columns; },
                          [this](std::size_t c) { covers.push_back({c, out.str().size()}); });
  }
  // Sets an absolute time since the clock's start, which is also when the meter was built.
  void at(std::chrono::milliseconds t) { clock.now = std::chrono::steady_clock::time_point{} + t; }
};

TEST(progress_meter, shows_nothing_in_the_first_second_nor_erases) {
  test_terminal terminal;
  progress_meter meter = terminal.meter(100 * mib);
  // Nine blocks at 100 ms and then one at 99 ms end at 999 ms, just inside the first second.
  for (int block = 1; block <= 9; ++block) {
    terminal.clock.now += 100ms;
    meter.bytes_done(static_cast<std::uint64_t>(block) * mib);
  }
  terminal.clock.now += 99ms;
  meter.bytes_done(10 * mib);
  // Nothing was drawn, so erase writes nothing and gives no covers call.
  meter.erase();
  EXPECT_EQ(terminal.out.str(), "");
  EXPECT_TRUE(terminal.covers.empty()) << "an interrupt has nothing to blank";
}

TEST(progress_meter, draws_from_the_first_second_two_to_four_times_a_second) {
  test_terminal terminal;
  progress_meter meter = terminal.meter(1000 * mib);
  std::vector<std::chrono::milliseconds> drawn_at;
  for (std::chrono::milliseconds t = 10ms; t <= 5s; t += 10ms) {
    terminal.at(t);
    const auto before = terminal.out.str().size();
    meter.bytes_done(static_cast<std::uint64_t>(t.count()) * mib / 10);
    if (terminal.out.str().size() != before) drawn_at.push_back(t);
  }
  ASSERT_FALSE(drawn_at.empty());
  // The first draw comes at exactly 1 s, so the quiet first second ends at 1 s and excludes it.
  EXPECT_EQ(drawn_at.front(), 1s);
  for (std::size_t i = 1; i < drawn_at.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(drawn_at[i] - drawn_at[i - 1], 250ms);
    EXPECT_LE(drawn_at[i] - drawn_at[i - 1], 500ms);
  }
}

TEST(progress_meter, draws_only_when_due_by_the_clock) {
  using ms = std::chrono::milliseconds;
  struct clock_case {
    const char* name;
    std::vector<ms> blocks_at, drawn_at;
  };
  // The cases show that the next draw falls due 333 ms after the last one: after the draw at 5000
  // ms, 5332 ms is early and 5333 ms draws. The 999 ms block is still inside the first second.
  const clock_case cases[] = {
      {"a clock that stalls", {1000ms, 1700ms, 1710ms, 1720ms, 2400ms, 2410ms}, {1000ms, 1700ms, 2400ms}},
      {"one slow block, then fast ones", {999ms, 5000ms, 5001ms, 5332ms, 5333ms, 5334ms}, {5000ms, 5333ms}},
      {"blocks just inside the first second", {1ms, 500ms, 999ms}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_terminal terminal;
    progress_meter meter = terminal.meter(1000 * gib);
    std::vector<ms> drawn_at;
    for (const auto t : c.blocks_at) {
      terminal.at(t);
      const auto before = terminal.out.str().size();
      meter.bytes_done(static_cast<std::uint64_t>(t.count()) * mib);
      if (terminal.out.str().size() != before) drawn_at.push_back(t);
    }
    EXPECT_EQ(drawn_at, c.drawn_at);
  }
}

TEST(progress_meter, redraws_in_place_and_erases_the_widest_line) {
  test_terminal terminal;
  progress_meter meter = terminal.meter(10 * gib);
  terminal.at(1s);
  meter.bytes_done(1000 * mib);
  // The rate at 1 s runs back to the starting sample: 1000 MiB in 1 s.
  const std::string first = progress_line(1000 * mib, 10 * gib, 1000.0 * mib, 80);
  const std::string cr = "\r";
  EXPECT_EQ(terminal.out.str(), cr + first + cr) << "the cursor stays at the line's start";

  terminal.at(2s);
  meter.bytes_done(2 * gib);
  const std::string last = progress_line(2 * gib, 10 * gib, 1.0 * gib, 80);
  ASSERT_LT(last.size(), first.size()) << "the rows should make a narrower line";
  // The narrower second line is padded with blanks to the first line's width, so no characters of
  // the first are left on the row.
  EXPECT_EQ(terminal.out.str(), cr + first + cr + cr + last + std::string(first.size() - last.size(), ' ') + cr);

  terminal.out.str("");
  meter.erase();
  // The erase blanks the widest line drawn plus the echo columns, then returns to the start of the
  // row.
  EXPECT_EQ(terminal.out.str(), cr + std::string(first.size() + echo_columns, ' ') + cr)
      << "the widest line and an echoed \"^C\" after it";
  terminal.out.str("");
  meter.erase();
  EXPECT_EQ(terminal.out.str(), "") << "a second erase has nothing to blank";
}

// A terminal that narrows wraps the line onto more rows below the cursor,
// which stays at the line's start: the next redraw, or the erase, first
// clears them, so that only the messages stay.
TEST(progress_meter, fits_each_redraw_and_the_erase_to_the_current_width) {
  // The wrapped rows are cleared only by that sequence, so without it the expected strings cannot
  // be built.
  if (cleared_below().empty()) GTEST_SKIP() << "this console takes no escape sequences";
  test_terminal terminal;
  progress_meter meter = terminal.meter(8 * gib);
  const std::string cr = "\r";
  const auto blanks = [](std::size_t n) { return std::string(n, ' '); };
  // At the second step, 2 GiB of 8 GiB is done at 1 GiB/s, which gives 25% and 6 s left.
  const std::string whole_at_2 = "  25%  2.0 GiB of 8.0 GiB  1.0 GiB/s  0:06 left";  // 47 columns
  struct step {
    const char* name;
    std::size_t columns;
    std::string written;
  };
  // Every draw at 1 GiB/s; one more GiB done each second.
  const step steps[] = {
      {"too narrow for anything", 5, ""},
      {"the whole line", 80, cr + whole_at_2 + cr},
      {"narrower: the row it wrapped onto is cleared", 30, cr + cleared_below() + "  37%  3.0 GiB of 8.0 GiB" + cr},
      {"too narrow for the percentage: its rows cleared", 6, cr + cleared_below() + cr},
      {"too narrow for a blank", 3, ""},
      {"one column: nothing can be written", 1, ""},
      {"wider again: the whole line", 80, cr + "  87%  7.0 GiB of 8.0 GiB  1.0 GiB/s  0:01 left" + cr},
      {"a little narrower, with no wrap: blanks up to the new width", 48,
       cr + "  99%  8.0 GiB of 8.0 GiB  1.0 GiB/s" + blanks(9) + cr},
  };
  // One GiB a second keeps the recent rate at 1 GiB/s for every step.
  std::uint64_t done = gib;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    terminal.clock.now += 1s;
    terminal.columns = s.columns;
    terminal.out.str("");
    // Held one byte short of the total, so the last step shows 99% with its sizes at 8.0 GiB.
    meter.bytes_done(std::min(done, 8 * gib - 1));
    done += gib;
    EXPECT_EQ(terminal.out.str(), s.written);
  }
  terminal.columns = 46;
  terminal.out.str("");
  meter.erase();
  // At 46 columns a line may reach 43 columns and an echo 2 more, so the blanks stop at 45, one
  // short of the last column.
  EXPECT_EQ(terminal.out.str(), cr + blanks(45) + cr) << "the erase blanks as far as a line may reach now";
  terminal.columns = 80;
  // Records all 8 GiB at the instant of the last draw; the draw comes a second later, with the
  // full line at 80 columns.
  meter.bytes_done(8 * gib);
  terminal.clock.now += 1s;
  meter.bytes_done(8 * gib);
  terminal.columns = 20;
  terminal.out.str("");
  meter.erase();
  // The 47-column line wraps at 20 columns, so the erase clears the rows below instead of writing
  // blanks.
  EXPECT_EQ(terminal.out.str(), cr + cleared_below()) << "the erase clears the rows the line wrapped onto";
}

TEST(progress_meter, tells_what_the_line_covers_before_each_write) {
  test_terminal terminal;
  progress_meter meter = terminal.meter(10 * gib);
  terminal.at(1s);
  meter.bytes_done(1000 * mib);
  // The first write is the line between two carriage returns.
  const std::size_t first = terminal.out.str().size() - 2;
  terminal.at(2s);
  meter.bytes_done(2 * gib);
  meter.erase();
  ASSERT_EQ(terminal.covers.size(), 3u);
  EXPECT_EQ(terminal.covers[0].columns, first + echo_columns) << "the line and an echoed \"^C\" after it";
  EXPECT_EQ(terminal.covers[0].written_before, 0u) << "told before the line is drawn";
  EXPECT_EQ(terminal.covers[1].columns, first + echo_columns) << "the blanks after a narrower line count";
  // The second write is as long as the first, because its blanks reach the first line's width.
  EXPECT_EQ(terminal.covers[1].written_before, first + 2);
  EXPECT_EQ(terminal.covers[2].columns, 0u) << "nothing is covered once it is erased";
  // Two writes of first + 2 bytes each, then the erase's blanks over the line and the echo,
  // between two carriage returns.
  EXPECT_EQ(terminal.covers[2].written_before, 2 * (first + 2) + first + echo_columns + 2) << "told after the erase";
}

TEST(progress_meter, shows_the_recent_speed_within_a_second_of_a_pause) {
  test_terminal terminal;
  progress_meter meter = terminal.meter(2000 * mib);
  std::uint64_t done = 0;
  // 100 MiB/s for 5 s in blocks of 1 MiB, then a pause of 10 s, then 100 MiB/s again.
  for (std::chrono::milliseconds t = 10ms; t <= 5s; t += 10ms) {
    terminal.at(t);
    meter.bytes_done(done += mib);
  }
  std::string after_pause;
  for (std::chrono::milliseconds t = 15s; t <= 16s; t += 10ms) {
    terminal.at(t);
    terminal.out.str("");
    meter.bytes_done(done += mib);
    if (!terminal.out.str().empty()) after_pause = terminal.out.str();
  }
  // The average since the start would be about 40 MiB/s and 38 s left.
  EXPECT_EQ(after_pause, "\r  28%  569.0 MiB of 2.0 GiB  100.0 MiB/s  0:15 left\r");
}

TEST(progress_meter, shows_a_change_of_speed_within_a_few_seconds) {
  test_terminal terminal;
  progress_meter meter = terminal.meter(4000 * mib);
  std::uint64_t done = 0;
  std::string last;
  // 100 MiB/s for 10 s, then 400 MiB/s, in blocks every 10 ms.
  for (std::chrono::milliseconds t = 10ms; t <= 14s; t += 10ms) {
    terminal.at(t);
    terminal.out.str("");
    // One MiB every 10 ms is 100 MiB/s, and four MiB is 400 MiB/s.
    meter.bytes_done(done += t <= 10s ? mib : 4 * mib);
    if (!terminal.out.str().empty()) last = terminal.out.str();
  }
  // The average since the start would be about 186 MiB/s.
  EXPECT_EQ(last, "\r  64%  2.5 GiB of 3.9 GiB  400.0 MiB/s  0:04 left  \r");
}

}  // namespace
}  // namespace hiflip
