#include "progress.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <vector>

namespace hiflip {
namespace {

using namespace std::chrono_literals;
using seconds = std::chrono::duration<double>;

constexpr std::uint64_t kib = 1024, mib = kib << 10, gib = mib << 10, tib = gib << 10;
constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

struct line_case {
  const char* name;
  std::uint64_t done, total;
  seconds elapsed;
  const char* text;
};

TEST(progress_line, shows_percent_sizes_rate_and_time_left) {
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
      {"minutes", gib, 100 * gib, 16s, "   1%  1.0 GiB of 100.0 GiB  64.0 MiB/s  26:24 left"},
      {"hours", gib, tib, 8s, "   0%  1.0 GiB of 1.0 TiB  128.0 MiB/s  2:16:24 left"},
      {"too long to tell", kib, tib, 1s, "   0%  1.0 KiB of 1.0 TiB  1.0 KiB/s  >99:59:59 left"},
      {"the largest sizes", most - 1, most, 1ns,
       "  99%  16777216.0 TiB of 16777216.0 TiB  16777216.0 TiB/s  0:01 left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(progress_line(c.done, c.total, c.elapsed), c.text);
  }
}

TEST(progress_line, never_wider_than_79_columns) {
  const std::uint64_t sizes[] = {0, 1, 1023, kib, 4 * gib + 1, tib - 1, 1000 * tib, most / 2, most};
  const seconds times[] = {0s, 1ns, 1s, 1e9s};
  for (const auto total : sizes) {
    for (const auto done : sizes) {
      if (done > total) continue;
      for (const auto elapsed : times) {
        const std::string line = progress_line(done, total, elapsed);
        EXPECT_LE(line.size(), 79u) << line;
      }
    }
  }
}

// A clock that moves only when the test moves it.
struct test_clock {
  std::chrono::steady_clock::time_point now{};
  progress_meter::clock_fn reader() {
    return [this] { return now; };
  }
};

TEST(progress_meter, shows_nothing_in_the_first_second_nor_erases) {
  test_clock clock;
  std::ostringstream terminal;
  progress_meter meter(terminal, 100 * mib, clock.reader());
  for (int block = 1; block <= 9; ++block) {
    clock.now += 100ms;
    meter.bytes_done(static_cast<std::uint64_t>(block) * mib);
  }
  clock.now += 99ms;
  meter.bytes_done(10 * mib);
  meter.erase();
  EXPECT_EQ(terminal.str(), "");
}

TEST(progress_meter, draws_from_the_first_second_two_to_four_times_a_second) {
  test_clock clock;
  std::ostringstream terminal;
  progress_meter meter(terminal, 1000 * mib, clock.reader());
  std::vector<std::chrono::milliseconds> drawn_at;
  for (std::chrono::milliseconds t = 10ms; t <= 5s; t += 10ms) {
    clock.now = std::chrono::steady_clock::time_point{} + t;
    const auto before = terminal.str().size();
    meter.bytes_done(static_cast<std::uint64_t>(t.count()) * mib / 10);
    if (terminal.str().size() != before) drawn_at.push_back(t);
  }
  ASSERT_FALSE(drawn_at.empty());
  EXPECT_EQ(drawn_at.front(), 1s);
  for (std::size_t i = 1; i < drawn_at.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(drawn_at[i] - drawn_at[i - 1], 250ms);
    EXPECT_LE(drawn_at[i] - drawn_at[i - 1], 500ms);
  }
}

TEST(progress_meter, redraws_in_place_and_erases_the_widest_line) {
  test_clock clock;
  std::ostringstream terminal;
  progress_meter meter(terminal, 10 * gib, clock.reader());
  clock.now += 1s;
  meter.bytes_done(1000 * mib);
  const std::string first = progress_line(1000 * mib, 10 * gib, 1s);
  const std::string cr = "\r";
  EXPECT_EQ(terminal.str(), cr + first);

  clock.now += 1s;
  meter.bytes_done(2 * gib);
  const std::string last = progress_line(2 * gib, 10 * gib, 2s);
  ASSERT_LT(last.size(), first.size()) << "the rows should make a narrower line";
  EXPECT_EQ(terminal.str(), cr + first + cr + last + std::string(first.size() - last.size(), ' '));

  terminal.str("");
  meter.erase();
  EXPECT_EQ(terminal.str(), cr + std::string(first.size(), ' ') + cr);
  terminal.str("");
  meter.erase();
  EXPECT_EQ(terminal.str(), "") << "a second erase has nothing to blank";
}

}  // namespace
}  // namespace hiflip
