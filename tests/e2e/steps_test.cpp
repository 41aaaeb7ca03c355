// Every moment of a run at which a signal can land has a defined end: the
// input as it was; the output as it was, empty, or the shifted input's
// prefix in whole blocks; and the process ended by the signal. The fault
// library lands each signal from inside the call that makes the step, so a
// row names its moment instead of guessing it with a sleep.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "../support/files.hpp"
#include "launch.hpp"
#include "runner.hpp"
#include "scoped_mount.hpp"

namespace hiflip::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// What the output is before the run: none, another file that holds bytes
// of its own (on the input's own file system, which its numbers tell
// apart with no probe, or on another, which the probe tells), or the input
// itself under the name that an overlay gives it after a copy-up, which
// only the probe's bytes tell.
enum class output_kind { none, other_file, other_file_system, overlay_alias };
const char* const output_names[] = {"a new output", "another file", "another file on another file system",
                                    "the input through an overlay"};

// What the output holds once the run has ended by the signal.
enum class ending {
  absent,      // never made
  as_it_was,   // the probe put it back, or it was never written
  empty,       // made or emptied, nothing written yet
  prefix,      // the shifted input from its start, in whole blocks, short of the whole
  cut_prefix,  // the shifted input's first cut_blocks blocks, where a failed write cut it
  whole,       // the whole shifted input
};

struct step_row {
  const char* step;
  output_kind output;
  ending end;
};

// The probe's steps hold their call for twice the time an interrupted run
// is given to end by itself: an end that came inside them would show.
constexpr milliseconds probe_hold{600};

// In the cut rows the write of the block after cut_blocks fails, leaving
// the output as long as if it had been taken, so that the pass cuts it.
constexpr std::size_t cut_blocks = 3;

const step_row rows[] = {
    {"input_open", output_kind::none, ending::absent},
    {"input_open", output_kind::other_file, ending::as_it_was},
    {"input_open", output_kind::overlay_alias, ending::as_it_was},
    {"output_open", output_kind::none, ending::empty},
    {"output_open", output_kind::other_file, ending::as_it_was},
    {"output_open", output_kind::other_file_system, ending::as_it_was},
    {"output_open", output_kind::overlay_alias, ending::as_it_was},
    {"probe_write", output_kind::other_file_system, ending::as_it_was},
    {"probe_write", output_kind::overlay_alias, ending::as_it_was},
    {"probe_flush", output_kind::overlay_alias, ending::as_it_was},
    {"cache_drop", output_kind::other_file_system, ending::as_it_was},
    {"cache_drop", output_kind::overlay_alias, ending::as_it_was},
    {"second_read", output_kind::other_file_system, ending::as_it_was},
    {"second_read", output_kind::overlay_alias, ending::as_it_was},
    {"emptying", output_kind::other_file, ending::empty},
    {"emptying", output_kind::other_file_system, ending::empty},
    {"pass", output_kind::none, ending::prefix},
    {"pass", output_kind::other_file, ending::prefix},
    {"cut", output_kind::none, ending::cut_prefix},
    {"cut", output_kind::other_file, ending::cut_prefix},
    {"close", output_kind::none, ending::whole},
    {"close", output_kind::other_file, ending::whole},
};

struct signal_row {
  const char* name;
  std::vector<int> signals;
};

const signal_row signal_rows[] = {
    {"an interrupt", {SIGINT}},
    {"a termination", {SIGTERM}},
    {"a hang-up", {SIGHUP}},
    {"two interrupts back to back", {SIGINT, SIGINT}},
};

bool probe_step(const std::string& step) {
  return step == "probe_write" || step == "probe_flush" || step == "cache_drop" || step == "second_read" ||
         step == "emptying";
}

// The files of one row, in a folder of its own: "in" and "out", or for the
// overlay an upper file copied up from the lower layer as the input and
// the same file through the merged folder as the output, on a tmpfs of the
// row's own so that the overlay's layers may lie there.
class row_files {
 public:
  row_files(output_kind kind, const std::string& input_bytes, const std::string& old_output) {
    if (kind == output_kind::none || kind == output_kind::other_file) {
      write_file(dir / "in", input_bytes);
      if (kind == output_kind::other_file) write_file(dir / "out", old_output);
      return;
    }
    if (::geteuid() != 0) {
      skip_ = "a mount needs root";
      return;
    }
    if (kind == output_kind::other_file_system) {
      write_file(dir / "in", input_bytes);
      tmpfs_.emplace("hiflip-test", dir / "other", "tmpfs", 0, "size=16m");
      if (!tmpfs_->made()) {
        skip_ = "cannot mount a tmpfs: " + tmpfs_->why();
        return;
      }
      write_file(dir / "other/out", old_output);
      output = "other/out";
      return;
    }
    tmpfs_.emplace("hiflip-test", dir / "fs", "tmpfs", 0, "size=16m");
    if (!tmpfs_->made()) {
      skip_ = "cannot mount a tmpfs: " + tmpfs_->why();
      return;
    }
    for (const char* folder : {"lower", "upper", "work", "merged"}) fs::create_directories(dir / "fs" / folder);
    write_file(dir / "fs/lower/f", input_bytes);
    overlay_.emplace("overlay", dir / "fs/merged", "overlay", 0,
                     "lowerdir=" + (dir / "fs/lower").string() + ",upperdir=" + (dir / "fs/upper").string() +
                         ",workdir=" + (dir / "fs/work").string());
    if (!overlay_->made()) {
      skip_ = "cannot mount an overlay: " + overlay_->why();
      return;
    }
    fs::permissions(dir / "fs/merged/f", fs::perms::owner_exec, fs::perm_options::add);  // copies it up
    input = "fs/upper/f";
    output = "fs/merged/f";
  }

  const std::string& skip() const { return skip_; }

  temp_dir dir;
  std::string input = "in", output = "out";

 private:
  std::optional<scoped_mount> tmpfs_, overlay_;
  std::string skip_;
};

TEST(steps, a_signal_at_any_step_ends_the_run_with_the_files_whole) {
  if (crlf) GTEST_SKIP() << "signals are POSIX's; the Windows build's console events are another matter";
#ifndef HIFLIP_FAULT_LIBRARY
  GTEST_SKIP() << "the steps are landed by the fault library, which needs a dynamic build that runs here";
#endif
  if (tool_command.size() != 1) GTEST_SKIP() << "the fault library would load into the launcher, not the tool";
  const std::string input_bytes = pattern(8 * block + 100), old_output = shifted(pattern(5 * block + 7)) + "old";
  const std::string expected = shifted(input_bytes);
  for (const auto& row : rows) {
    for (const auto& signals : signal_rows) {
      SCOPED_TRACE(std::string(row.step) + ", " + output_names[static_cast<int>(row.output)] + ", " + signals.name);
      row_files files(row.output, input_bytes, old_output);
      if (!files.skip().empty()) {
        std::cout << "[  SKIPPED ] " << row.step << " on a mount: " << files.skip() << "\n";
        continue;
      }
      const std::string before = row.output == output_kind::overlay_alias ? input_bytes : old_output;
      step_signals at{row.step, signals.signals, files.input, files.output,
                      probe_step(row.step) ? probe_hold : milliseconds(0),
                      std::string(row.step) == "cut" ? static_cast<long long>(cut_blocks * block) : -1};
      const launch_result result = launch_at_step(tool_command, {files.input, files.output}, files.dir.path(), at);
      ASSERT_TRUE(result.fault_injected) << "the step never came, or the fault library was not loaded";
      EXPECT_FALSE(result.killed_late) << "the run did not end";
      EXPECT_EQ(result.signal, signals.signals.front()) << "ends as the signal ends it";
      EXPECT_EQ(read_file(files.dir / files.input), input_bytes) << "the input changed";
      const bool passed = row.end == ending::prefix || row.end == ending::cut_prefix || row.end == ending::whole;
      EXPECT_EQ(result.out, passed ? std::string(working) : "") << "only \"Working...\" may show, once the pass comes";
      EXPECT_EQ(result.err, "");
      const fs::path out = files.dir / files.output;
      const std::string got = fs::exists(out) ? read_file(out) : "";
      switch (row.end) {
        case ending::absent: EXPECT_FALSE(fs::exists(out)) << "an output was made"; break;
        case ending::as_it_was: EXPECT_TRUE(got == before) << "the output changed"; break;
        case ending::empty:
          EXPECT_TRUE(fs::exists(out));
          EXPECT_EQ(got.size(), 0u);
          break;
        case ending::prefix:
          EXPECT_LT(got.size(), expected.size()) << "a stopped run must leave the output visibly short";
          EXPECT_EQ(got.size() % block, 0u) << "the prefix is not whole blocks";
          EXPECT_TRUE(got == expected.substr(0, got.size())) << "a hole or an old byte in the prefix";
          break;
        case ending::cut_prefix: EXPECT_TRUE(got == expected.substr(0, cut_blocks * block)); break;
        case ending::whole: EXPECT_TRUE(got == expected) << "the finished output is not whole"; break;
      }
    }
  }
}

// An interrupt leaves retrying alone: a write to the output that fails
// with EINTR after it (a FUSE daemon can fail an interrupted write) is made
// again, so the probe's put-back still leaves an alias of the input whole.
TEST(steps, a_write_that_an_interrupt_cuts_short_is_made_again) {
  if (crlf) GTEST_SKIP() << "signals are POSIX's";
#ifndef HIFLIP_FAULT_LIBRARY
  GTEST_SKIP() << "the steps are landed by the fault library, which needs a dynamic build that runs here";
#endif
  if (tool_command.size() != 1) GTEST_SKIP() << "the fault library would load into the launcher, not the tool";
  const std::string input_bytes = pattern(8 * block + 100), old_output = shifted(pattern(5 * block + 7)) + "old";
  for (const output_kind kind : {output_kind::other_file_system, output_kind::overlay_alias}) {
    SCOPED_TRACE(output_names[static_cast<int>(kind)]);
    row_files files(kind, input_bytes, old_output);
    if (!files.skip().empty()) GTEST_SKIP() << files.skip();
    step_signals at{"probe_write", {SIGINT}, files.input, files.output, milliseconds(0)};
    at.eintr_after = true;
    const launch_result result = launch_at_step(tool_command, {files.input, files.output}, files.dir.path(), at);
    ASSERT_TRUE(result.fault_injected) << "the step never came, or the fault library was not loaded";
    EXPECT_EQ(result.signal, SIGINT);
    EXPECT_EQ(read_file(files.dir / files.input), input_bytes) << "the input changed";
    const std::string before = kind == output_kind::overlay_alias ? input_bytes : old_output;
    EXPECT_TRUE(read_file(files.dir / files.output) == before) << "the put-back gave up on EINTR";
  }
}

}  // namespace
}  // namespace hiflip::testing
