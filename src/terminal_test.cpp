#include "terminal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace hiflip {
namespace {

// A system write that goes as the test scripts it, one step a call, and
// keeps what it was given to write.
struct scripted_writes {
  std::vector<write_step> steps;  // each a count to take, a failure or an interruption
  std::size_t calls = 0;
  std::string taken;

  write_step operator()(std::string_view rest) {
    write_step step = calls < steps.size() ? steps[calls] : write_step{rest.size()};
    ++calls;
    if (step.written > rest.size()) step.written = rest.size();
    taken += rest.substr(0, step.written);
    return step;
  }
};

constexpr write_step interrupted{0, false, true};
constexpr write_step failed{0, true, false};

struct write_case {
  const char* name;
  std::vector<write_step> steps;
  bool run_goes_on;  // what again() answers: the signal does not end the run
  bool whole;
  const char* taken;
  std::size_t calls;
};

TEST(write_whole, writes_again_after_an_interruption_and_a_short_write) {
  const write_case cases[] = {
      {"at once", {}, true, true, "Succces!\n", 1},
      {"interrupted before any byte, then whole", {interrupted}, true, true, "Succces!\n", 2},
      {"interrupted again and again", {interrupted, interrupted, interrupted}, true, true, "Succces!\n", 4},
      {"cut short, then the rest", {write_step{3}}, true, true, "Succces!\n", 2},
      {"cut short, interrupted, then the rest", {write_step{3}, interrupted, write_step{2}}, true, true,
       "Succces!\n", 4},
      {"interrupted by a signal that ends the run", {interrupted}, false, false, "", 1},
      {"a failure is not tried again", {failed}, true, false, "", 1},
      {"a failure after a short write", {write_step{4}, failed}, true, false, "Succ", 2},
      {"nothing taken and no error", {write_step{0}}, true, false, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_writes put{c.steps, 0, {}};
    EXPECT_EQ(write_whole("Succces!\n", std::ref(put), [&c] { return c.run_goes_on; }), c.whole);
    EXPECT_EQ(put.taken, c.taken);
    EXPECT_EQ(put.calls, c.calls);
  }
}

TEST(write_whole, writes_nothing_for_an_empty_text) {
  scripted_writes put{{failed}, 0, {}};
  EXPECT_TRUE(write_whole("", std::ref(put), [] { return true; }));
  EXPECT_EQ(put.calls, 0u);
}

}  // namespace
}  // namespace hiflip
