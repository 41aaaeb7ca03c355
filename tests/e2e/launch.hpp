#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hiflip::testing {

// How the child's process is set up before the tool starts, to make a
// fault that the file system alone cannot show.
enum class child_setup {
  plain,
  unprivileged,       // runs as nobody, so that permission bits apply to root too
  effective_nobody,   // real user and group root, effective ones nobody: only the effective IDs may decide
  file_size_limit,    // may not write more than file_size_limit_bytes to a file
  console_pipe_gone,  // standard output is a pipe whose reader has gone
  no_std_streams,     // standard input, output and error are closed
  error_on_terminal,  // standard error is a pseudo-terminal in raw mode
  console_in_output,  // standard output is console_file_name in the folder, emptied first
  error_closed,       // standard error is closed
  no_std_streams_nor_null,  // as no_std_streams, in a mount namespace whose /dev is empty (needs root)
  error_closed_nor_null,    // as error_closed, and /dev is empty as above
  console_appends_to_input,            // standard output appends to input_file_name (>> in)
  console_rewrites_input,              // standard output writes over input_file_name (1<> in)
  console_and_errors_append_to_input,  // both append to input_file_name (>> in 2>&1)
  output_close_fails,  // the fault library makes close() of "out" report EIO, after closing it
  input_read_fails,    // the fault library makes every read of input_file_name fail with EIO
  input_read_fails_after,  // as input_read_fails, from read_fault_offset on; the bytes before it read well
  stopped_and_continued,  // the child is stopped and continued every few milliseconds
  input_from_input,       // standard input reads input_file_name from its start (< in)
  input_from_output,      // standard input reads console_file_name, the output (< out)
  no_threads,  // runs as nobody, who may run one process and no thread beside it (RLIMIT_NPROC of 1)
  input_read_slow,    // the fault library makes every read of input_file_name wait slow_call_ms first
  output_write_slow,  // every write to "out" takes half its bytes, waits slow_call_ms, then the rest
  output_write_late,  // the write to "out" at late_write_offset waits late_write_ms first
  input_closed,   // standard input is closed (<&-)
  output_closed,  // standard output is closed (>&-)
  errors_into_console,            // standard error is standard output's pipe (2>&1)
  console_and_errors_in_output,   // as console_in_output, with standard error the same file (> out 2>&1)
  errors_append_to_input,         // standard error appends to input_file_name (2>> in)
  console_after_output_bytes,     // standard output writes console_file_name from its end, without appending
  console_identity_unreadable,    // as console_in_output, and the fault library fails its statx (fstat answers)
  input_identity_unreadable,      // the fault library fails the statx of input_file_name (fstat answers)
  input_read_held,    // every read of input_file_name waits held_call_ms first: it never returns in a test's time
  output_write_held,  // the write to "out" at offset 0 waits held_call_ms first
  // As console_in_output; the tool's first open for writing of the name
  // swapped_output_name finds swapped_in_name renamed over it just before.
  output_swapped_at_open,
};

// The names that child_setup::output_swapped_at_open swaps.
inline constexpr const char* swapped_output_name = "link";
inline constexpr const char* swapped_in_name = "next";

// How long the slow reads and writes of child_setup wait: longer than a
// block takes at a normal speed, and than the old grace for a stop.
inline constexpr int slow_call_ms = 1200;

// How long the reads and writes that child_setup holds wait: far longer
// than any test lasts.
inline constexpr int held_call_ms = 600 * 1000;

// Where child_setup::output_write_late waits, and how long: at the block
// below the last of an input of 40 blocks and a few bytes.
inline constexpr long long late_write_offset = 39 * 256 * 1024;
inline constexpr int late_write_ms = 4000;

// The name of the file that child_setup::console_in_output makes standard output.
inline constexpr const char* console_file_name = "out";

// The input that the redirections and faults of child_setup act on.
inline constexpr const char* input_file_name = "in";

// Where child_setup::input_read_fails_after fails reads: a few bytes into
// the 21st block of the tool's.
inline constexpr long long read_fault_offset = 20 * 256 * 1024 + 3;

// One whole block of the tool and a part of the next.
inline constexpr long file_size_limit_bytes = 1000;

struct launch_result {
  int exit_status = -1;  // -1 when the child did not exit normally
  int signal = 0;        // the signal that ended the child, 0 when it exited
  std::string out, err;
  bool could_not_start = false;  // the program, a file its leading arguments name, or a folder was out of reach
  bool fault_injected = false;   // the fault library of the setup was loaded into the tool
  bool killed_late = false;      // the child outlived its deadline and was killed
  // From the signal of launch_interrupted to the child's end; zero when no
  // signal was sent.
  std::chrono::steady_clock::duration signal_to_end{};
};

// Called with the standard output collected so far, each time more arrives.
using console_watcher = std::function<void(const std::string&)>;

// Runs `command` (a program and its first arguments) with `args` added, in
// the folder `cwd`, and collects its exit status and console output.
launch_result launch(const std::vector<std::string>& command, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, child_setup setup, const console_watcher& watch = {});

// Writes the bytes of the child's standard input into `fd`, a pipe that is
// closed once it returns; on a thread of its own, while the child runs.
using input_feed = std::function<void(int fd)>;

// Takes the child's standard output as it comes, in place of
// launch_result::out; returning false closes the pipe, as a reader that
// goes away does.
using output_sink = std::function<bool(std::string_view bytes)>;

// As launch, with standard input a pipe that `feed` fills (when set), and
// standard output, when `sink` is set, given to it as it comes. The child
// is killed when it runs longer than `deadline` (zero for none).
launch_result launch_piped(const std::vector<std::string>& command, const std::vector<std::string>& args,
                           const std::filesystem::path& cwd, child_setup setup, const input_feed& feed,
                           const output_sink& sink = {}, std::chrono::seconds deadline = {});

// The pseudo-terminal of launch_on_terminal and how it drives the child.
struct terminal_setup {
  unsigned short columns = 0;  // the width it reports; 0 leaves it unset
  int signal_once_drawn = 0;   // sent once standard error holds a '%'; 0 for none
};

// How launch_interrupted ends the tool's run early.
struct interruption {
  int signal = 0;                      // sent to the tool's process
  std::chrono::milliseconds after{0};  // this long after "Working..." reached standard output
  bool error_on_terminal = false;      // standard error a pseudo-terminal, where the progress line shows
  child_setup setup = child_setup::plain;  // the fault, when error_on_terminal is not set
  int then = 0;                            // a second signal sent right after the first; 0 for none
  // Standard output a pipe that is full before the tool starts, so that
  // "Working..." cannot be written: the signal goes `after` the tool has
  // opened "out" and it is empty (a signal during the test of an existing
  // output's bytes leaves it as it was), and the pipe is read only then.
  bool console_full = false;
};

// As launch with child_setup::plain (or error_on_terminal), sending the
// signal of `interruption` once the pass has begun; the child is killed
// when it outlives a deadline of seconds.
launch_result launch_interrupted(const std::vector<std::string>& command, const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd, const interruption& interruption);

// Signals that the fault library lands at one step of a run, from inside
// the call that makes it (see inject_faults.cpp for the steps).
struct step_signals {
  std::string step;
  std::vector<int> signals;
  std::string input, output;          // the two files, by names relative to the folder
  std::chrono::milliseconds hold{0};  // how long the step's call then waits
  long long fail_write_at = -1;       // the offset of the output whose write fails, -1 for none
  bool eintr_after = false;           // the first write to the output after the signals fails with EINTR
};

// As launch with child_setup::plain, with the signals of `at` landed at its
// step; result.fault_injected tells that they were sent. Skips nothing: a
// build that cannot preload the library (static, or under a launcher) sends
// none, which fault_injected shows.
launch_result launch_at_step(const std::vector<std::string>& command, const std::vector<std::string>& args,
                             const std::filesystem::path& cwd, const step_signals& at);

// As launch with child_setup::error_on_terminal, on a terminal set up as
// `terminal` says.
launch_result launch_on_terminal(const std::vector<std::string>& command, const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd, const terminal_setup& terminal);

// Opens the reading end of the FIFO `path` before the tool opens it for
// writing, so that the tool's open does not wait; reads block as usual.
int open_fifo_reader(const std::filesystem::path& path);

// Everything from `fifo` up to its end.
std::string drain_fifo(int fifo);

// A program that runs beside the tool until the test lets it go, such as a
// Windows helper under Wine: it starts in `cwd` with its standard input a
// pipe from the test, whose closing tells it to end.
class companion {
 public:
  companion(const std::vector<std::string>& command, const std::filesystem::path& cwd);
  ~companion() { finish(); }
  companion(const companion&) = delete;
  companion& operator=(const companion&) = delete;

  // Waits until its standard output holds `word`; false when it ended, or
  // `deadline` passed, first.
  bool says(const std::string& word, std::chrono::seconds deadline);

  // Closes its standard input and waits for it to end (killed when it
  // outlives a deadline); its exit status, or -1 when it did not exit.
  int finish();

 private:
  // Adds what it writes next to out_; false once it has ended or `end` passed.
  bool read_more(std::chrono::steady_clock::time_point end);

  int pid_ = -1, to_ = -1, from_ = -1;
  std::string out_;
};

}  // namespace hiflip::testing
