// The Windows build under Wine, where Windows differs from POSIX in what it
// refuses and how a run is stopped: an output that another program has
// mapped, and a console control event.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "../support/files.hpp"
#include "launch.hpp"
#include "runner.hpp"

namespace hiflip::testing {
namespace {

namespace fs = std::filesystem;

// The program that maps a file, built beside the tool in the Windows
// presets, with the tool's launcher before it; empty where it was not built.
std::vector<std::string> map_file_command(const std::string& file) {
  const fs::path helper = fs::path(tool_command.back()).parent_path() / "map_file.exe";
  if (!fs::exists(helper)) return {};
  std::vector<std::string> command(tool_command.begin(), tool_command.end() - 1);
  command.push_back(helper.string());
  command.push_back(file);
  return command;
}

// A mapped file cannot be emptied: the output is refused, and keeps every
// byte, the first block that the probe wrote included; an output of the
// input's size too, which is emptied like any other.
TEST(wine, refuses_an_output_that_another_program_has_mapped) {
  if (!crlf) GTEST_SKIP() << "a mapping that keeps a file from being cut is Windows'";
  const std::vector<std::string> mapper = map_file_command("out");
  if (mapper.empty()) GTEST_SKIP() << "map_file.exe is built beside the tool in the Windows presets only";
  for (const std::size_t size : {std::size_t{9000}, std::size_t{3000}}) {
    SCOPED_TRACE(size);
    temp_dir dir;
    write_file(dir / "in", pattern(3000));
    const std::string old = shifted(pattern(size)).substr(1) + "x";
    write_file(dir / "out", old);
    companion viewer(mapper, dir.path());
    ASSERT_TRUE(viewer.says("mapped", std::chrono::seconds(60))) << "the helper could not map the file";
    const launch_result result = launch(tool_command, {"in", "out"}, dir.path(), child_setup::plain);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "Error 2: Output file could not be opened.\r\n");
    EXPECT_EQ(read_file(dir / "out"), old) << "the mapped output changed";
    EXPECT_EQ(viewer.finish(), 0);
  }
}

// One anonymous pipe as standard input and output, as a Windows parent
// can hand it: the run would read its own output and never end. It is
// refused at once, whichever the output; spawn.exe ends a run that outlives
// its deadline with 99.
TEST(wine, refuses_one_pipe_as_both_standard_streams) {
  if (!crlf) GTEST_SKIP() << "a Windows parent's pipe is the Windows build's";
  const fs::path helper = fs::path(tool_command.back()).parent_path() / "spawn.exe";
  if (!fs::exists(helper)) GTEST_SKIP() << "spawn.exe is built beside the tool in the Windows presets only";
  std::string tool = "Z:" + fs::absolute(tool_command.back()).string();
  std::replace(tool.begin(), tool.end(), '/', '\\');
  for (const char* output : {"-", "out"}) {
    SCOPED_TRACE(output);
    temp_dir dir;
    std::vector<std::string> command(tool_command.begin(), tool_command.end() - 1);
    command.insert(command.end(), {helper.string(), "pipe", "pipe", "-", tool});
    const launch_result result = launch(command, {"-", output}, dir.path(), child_setup::plain);
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.err, "Error 3: Input and output are the same file.\r\n");
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

}  // namespace
}  // namespace hiflip::testing
