/*
 * Runs the whole tool on files in a temporary directory and checks its status, every byte it
 * printed through text_console and the files it left. The cases are a wrong argument count, a
 * finished copy, a terminal during a short copy, a console that refuses every write, and a missing
 * input.
 */
#include "run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tests/support/files.hpp"

namespace hiflip {
namespace {

using paths = std::vector<std::filesystem::path>;

// Keeps what the run writes; `refuses` makes it a console that takes nothing.
struct text_console : console {
  std::string text;
  bool refuses = false;
  // Returning false reports a failed write to the run, which must end with the same status as when
  // the write succeeds.
  bool write(std::string_view more) override {
    if (!refuses) text += more;
    return !refuses;
  }
  const std::string& str() const { return text; }
};

constexpr const char* usage_text =
    "-------------------------------\n"
    "Syntax: hiflip filein finleout\n"
    "-------------------------------";

// Zero, one and three arguments each give status 0 and the usage text alone, and b, the file a
// copy would create, never appears.
TEST(run, shows_the_usage_for_any_count_but_two_and_touches_nothing) {
  testing::temp_dir dir;
  testing::write_file(dir / "a", "a");
  const paths counts[] = {{}, {dir / "a"}, {dir / "a", dir / "b", dir / "c"}};
  for (const auto& args : counts) {
    SCOPED_TRACE(args.size());
    text_console console;
    EXPECT_EQ(run(args, console), 0);
    EXPECT_EQ(console.str(), usage_text);
    EXPECT_FALSE(std::filesystem::exists(dir / "b"));
  }
}

// Each byte gains 128 modulo 256 in place: 0x41 becomes 0xC1 and 0xC1 wraps to 0x41, and the two
// bytes keep their order.
TEST(run, prints_progress_then_success_and_writes_the_copy) {
  testing::temp_dir dir;
  testing::write_file(dir / "in", "\x41\xC1");
  text_console console;
  EXPECT_EQ(run(paths{dir / "in", dir / "out"}, console), 0);
  EXPECT_EQ(console.str(),
            "Working... this might take some time depending on the size of the file... \n"
            "Succces!\n");
  EXPECT_EQ(testing::read_file(dir / "out"), "\xC1\x41");
}

TEST(run, leaves_the_terminal_blank_for_a_copy_within_a_second) {
  testing::temp_dir dir;
  testing::write_file(dir / "in", "abc");
  text_console console, terminal;
  EXPECT_EQ(run(paths{dir / "in", dir / "out"}, console, &terminal), 0);
  EXPECT_EQ(console.str(),
            "Working... this might take some time depending on the size of the file... \n"
            "Succces!\n");
  // A three-byte copy ends before any progress line is due, so the terminal gets nothing.
  EXPECT_EQ(terminal.str(), "");
}

TEST(run, ends_the_same_when_the_console_fails) {
  testing::temp_dir dir;
  testing::write_file(dir / "in", "abc");
  text_console console;
  console.refuses = true;
  EXPECT_EQ(run(paths{dir / "in", dir / "out"}, console), 0);
  EXPECT_EQ(testing::read_file(dir / "out"), testing::shifted("abc"));
  EXPECT_EQ(run(paths{dir / "missing", dir / "out2"}, console), 1);
}

TEST(run, leaves_the_output_alone_when_the_input_does_not_open) {
  testing::temp_dir dir;
  testing::write_file(dir / "out", "keep");
  text_console console;
  EXPECT_EQ(run(paths{dir / "missing", dir / "out"}, console), 1);
  // The message ends without a newline, and the existing output still reads keep.
  EXPECT_EQ(console.str(), "Error 1: Input file does not exist?");
  EXPECT_EQ(testing::read_file(dir / "out"), "keep");
}

}  // namespace
}  // namespace hiflip
