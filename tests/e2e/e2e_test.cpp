// Runs the built tool over a table of cases and checks its exit status,
// exact console bytes, an empty standard error, the output file, and that
// every other file in the folder is left as it was.
//
//   e2e_tests [gtest flags] -- [--crlf] PROGRAM [LEADING ARGS...]
//
// PROGRAM may be a launcher such as wine64 followed by the tool. --crlf is
// for a Windows build: console line ends are CR LF, and the Windows rows run
// in place of those that need POSIX.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "../support/files.hpp"
#include "launch.hpp"
#include "runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace hiflip::testing {

std::vector<std::string> tool_command;
bool crlf = false;

namespace {

namespace fs = std::filesystem;

constexpr const char* usage =
    "-------------------------------\n"
    "Syntax: hiflip filein finleout\n"
    "-------------------------------";

using prepare_fn = std::function<void(const fs::path&)>;

// Leaves a socket's name at `path`: a file that no open can read.
void bind_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

// The bytes are shared, not copied with every copy of the row: the table
// is made again in every process of the runner, one a test.
prepare_fn file(std::string name, std::string bytes, fs::perms mode = fs::perms::none) {
  return [=, bytes = std::make_shared<const std::string>(std::move(bytes))](const fs::path& dir) {
    write_file(dir / name, *bytes);
    if (mode != fs::perms::none) fs::permissions(dir / name, mode);
  };
}

prepare_fn sparse(std::string name, std::uint64_t size) {
  return [=](const fs::path& dir) { sparse_file(dir / name, size); };
}

prepare_fn folder(std::string name) {
  return [=](const fs::path& dir) { fs::create_directory(dir / name); };
}

prepare_fn all(std::vector<prepare_fn> steps) {
  return [=](const fs::path& dir) {
    for (const auto& step : steps) step(dir);
  };
}

prepare_fn nothing() {
  return [](const fs::path&) {};
}

enum class runs_on {
  both,
  posix,    // needs a FIFO, a device, a signal, an account or a standard output's identity, which Wine lacks
  windows,  // wildcards and letter case are the Windows build's own
};

enum class expect_output {
  exact,    // "out" holds exactly output_bytes
  absent,   // no "out" was made
  as_was,   // "out" is checked with the other files: left as it was
  console,  // "out" is standard output's file and holds exactly the console text
  standard_output,  // standard output holds exactly output_bytes, and no "out" was made
};

struct e2e_case {
  const char* name;
  prepare_fn prepare;
  std::vector<std::string> args;
  int exit_status;
  std::string console;  // with \n line ends; unchecked when the console is gone
  expect_output output;
  std::string output_bytes;
  child_setup setup = child_setup::plain;
  runs_on only = runs_on::both;
  std::string output_name = "out";
  std::string errors = "";  // standard error's bytes, with \n line ends
  std::optional<std::string> piped_input = std::nullopt;  // standard input's bytes, through a pipe
};

const std::string small = pattern(3000);
const std::string many_blocks = pattern(40 * block + 5);  // large enough to be shared between threads
constexpr std::uint64_t long_copy = 2ULL << 30;  // sparse, copied to the null device in over a second

std::vector<e2e_case> cases() {
  const std::string error1 = "Error 1: Input file does not exist?";
  const std::string error2 = "Error 2: Output file could not be opened.\n";
  const std::string error3 = "Error 3: Input and output are the same file.\n";
  const std::string error4 = "Error 4: Input file could not be read.\n";
  const std::string error5 = std::string(working) + "Error 5: Output file could not be written.\n";
  const std::string error4_in_pass = std::string(working) + error4;
  const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const fs::perms write_only = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  const fs::perms read_write = read_only | write_only;
  return {
      {"no arguments", file("in", "a"), {}, 0, usage, expect_output::absent, ""},
      {"one argument", file("in", "a"), {"in"}, 0, usage, expect_output::absent, ""},
      {"three arguments", file("in", "a"), {"in", "out", "x"}, 0, usage, expect_output::absent, ""},

      {"sets the top bit", file("in", "\x41"), {"in", "out"}, 0, success, expect_output::exact, "\xC1"},
      {"clears the top bit", file("in", "\xC1"), {"in", "out"}, 0, success, expect_output::exact, "\x41"},
      {"zero byte", file("in", std::string(1, '\0')), {"in", "out"}, 0, success, expect_output::exact, "\x80"},
      {"all-ones byte", file("in", "\xFF"), {"in", "out"}, 0, success, expect_output::exact, "\x7F"},
      {"every byte value", file("in", all_byte_values()), {"in", "out"}, 0, success, expect_output::exact,
       shifted(all_byte_values())},
      {"line ends and 0x1A untranslated", file("in", "\x0D\x0A\x1A\x41"), {"in", "out"}, 0, success,
       expect_output::exact, "\x8D\x8A\x9A\xC1"},
      {"white space read like any byte", file("in", "\x20\x09\x0A\x0B\x0C\x0D"), {"in", "out"}, 0, success,
       expect_output::exact, "\xA0\x89\x8A\x8B\x8C\x8D"},
      {"empty input", file("in", ""), {"in", "out"}, 0, success, expect_output::exact, ""},
      {"empty input onto an existing output, which it empties", all({file("in", ""), file("out", "old bytes")}),
       {"in", "out"}, 0, success, expect_output::exact, ""},
      {"longer output emptied first", all({file("in", "ab"), file("out", pattern(9000))}), {"in", "out"}, 0,
       success, expect_output::exact, shifted("ab")},
      {"longer output of several blocks emptied first", all({file("in", pattern(block + 5)), file("out", pattern(3 * block))}),
       {"in", "out"}, 0, success, expect_output::exact, shifted(pattern(block + 5))},
      {"one byte short of a block", file("in", pattern(block - 1)), {"in", "out"}, 0, success,
       expect_output::exact, shifted(pattern(block - 1))},
      {"exactly a block", file("in", pattern(block)), {"in", "out"}, 0, success, expect_output::exact,
       shifted(pattern(block))},
      {"one byte past a block", file("in", pattern(block + 1)), {"in", "out"}, 0, success, expect_output::exact,
       shifted(pattern(block + 1))},
      {"names with spaces", file("my in", small), {"my in", "my out"}, 0, success, expect_output::exact,
       shifted(small), child_setup::plain, runs_on::both, "my out"},

      {"missing input", nothing(), {"in", "out"}, 1, error1, expect_output::absent, ""},
      {"missing input keeps an existing output", file("out", "keep"), {"in", "out"}, 1, error1,
       expect_output::as_was, ""},
      {"input is a folder", folder("in"), {"in", "out"}, 1, error1, expect_output::absent, ""},
      {"read-only input", file("in", small, read_only), {"in", "out"}, 1, error1, expect_output::absent, "",
       child_setup::unprivileged, runs_on::posix},
      {"read-only input to a user whose real ID is root", file("in", small, read_only), {"in", "out"}, 1, error1,
       expect_output::absent, "", child_setup::effective_nobody, runs_on::posix},
      {"input is a socket", [](const fs::path& d) { bind_socket(d / "in"); }, {"in", "out"}, 1, error1,
       expect_output::absent, "", child_setup::plain, runs_on::posix},

      {"output in a missing folder", file("in", small), {"in", "no/out"}, 2, error2, expect_output::absent, ""},
      {"output is a folder", all({file("in", small), folder("out")}), {"in", "out"}, 2, error2,
       expect_output::as_was, ""},
      {"output is a symbolic link to a missing file",
       all({file("in", small), [](const fs::path& d) { fs::create_symlink("made", d / "out"); }}), {"in", "out"},
       0, success, expect_output::exact, shifted(small), child_setup::plain, runs_on::posix, "made"},
      {"output is a symbolic link into a missing folder",
       all({file("in", small), [](const fs::path& d) { fs::create_symlink("no/made", d / "out"); }}),
       {"in", "out"}, 2, error2, expect_output::as_was, "", child_setup::plain, runs_on::posix},
      {"read-only output", all({file("in", small, read_write), file("out", "keep", read_only)}), {"in", "out"}, 2,
       error2, expect_output::as_was, "", child_setup::unprivileged, runs_on::posix},
      {"write-only output", all({file("in", small, read_write), file("out", pattern(9000), write_only)}),
       {"in", "out"}, 0, success, expect_output::exact, shifted(small), child_setup::unprivileged, runs_on::posix},
      // Standard output that is the output takes no message: they go to
      // standard error.
      {"output is standard output's file", file("in", small), {"in", "out"}, 2, "", expect_output::console,
       "", child_setup::console_in_output, runs_on::posix, "out", error2},
      {"output is standard output's file through /dev/stdout", file("in", small), {"in", "/dev/stdout"}, 2,
       "", expect_output::console, "", child_setup::console_in_output, runs_on::posix, "out", error2},
      {"output is standard output's pipe", file("in", small), {"in", "/dev/stdout"}, 2, "",
       expect_output::absent, "", child_setup::plain, runs_on::posix, "out", error2},
      {"output on the null device that standard output uses", file("in", small), {"in", "/dev/stdout"},
       0, "", expect_output::absent, "", child_setup::no_std_streams, runs_on::posix},
      {"output on the null device that standard error uses", file("in", small), {"in", "/dev/stderr"}, 0, success,
       expect_output::absent, "", child_setup::error_closed, runs_on::posix},
      // A file whose identity cannot be read might be the input or the
      // output: the messages keep out of it, and the run goes on.
      {"standard output's file whose identity cannot be read", all({file("in", small), file("out", "")}),
       {"in", "copy"}, 0, "", expect_output::exact, shifted(small), child_setup::console_identity_unreadable,
       runs_on::posix, "copy", success},
      // Kinds decide before identities: a pipe is never the input.
      {"an input whose identity cannot be read, standard output a pipe", file("in", small), {"in", "out"}, 0,
       success, expect_output::exact, shifted(small), child_setup::input_identity_unreadable, runs_on::posix},

      {"same path twice", file("in", small), {"in", "in"}, 3, error3, expect_output::absent, ""},
      {"same file through ./", file("in", small), {"in", "./in"}, 3, error3, expect_output::absent, ""},
      {"same file through a hard link",
       all({file("in", small), [](const fs::path& d) { fs::create_hard_link(d / "in", d / "link"); }}),
       {"in", "link"}, 3, error3, expect_output::absent, ""},
      {"same file through a symbolic link",
       all({file("in", small), [](const fs::path& d) { fs::create_symlink("in", d / "link"); }}),
       {"in", "link"}, 3, error3, expect_output::as_was, ""},
      // Standard output that is the input: the message goes to standard
      // error, or nowhere when that is the input too.
      {"standard output appends to the input", file("in", small), {"in", "out"}, 3, "", expect_output::absent, "",
       child_setup::console_appends_to_input, runs_on::posix, "out", error3},
      {"standard output writes over the input", file("in", small), {"in", "out"}, 3, "", expect_output::absent, "",
       child_setup::console_rewrites_input, runs_on::posix, "out", error3},
      {"standard output and error append to the input", file("in", small), {"in", "out"}, 3, "",
       expect_output::absent, "", child_setup::console_and_errors_append_to_input, runs_on::posix},
      {"input is output and standard output appends to it", file("in", small), {"in", "in"}, 3, "",
       expect_output::absent, "", child_setup::console_appends_to_input, runs_on::posix, "out", error3},
      {"output is the input and standard output's file", file("out", small), {"out", "out"}, 3, "",
       expect_output::console, "", child_setup::console_in_output, runs_on::posix, "out", error3},
      // Wine cannot tell which file a Linux shell's redirection names: the
      // messages go to standard error instead, and nothing reaches that file.
      {"standard output appends to a file that cannot be identified", file("in", small), {"in", "out"}, 0, "",
       expect_output::exact, shifted(small), child_setup::console_appends_to_input, runs_on::windows, "out",
       success},
      {"standard output writes over a file that cannot be identified", file("in", small), {"in", "out"}, 0, "",
       expect_output::exact, shifted(small), child_setup::console_rewrites_input, runs_on::windows, "out",
       success},

      {"input is /dev/zero", nothing(), {"/dev/zero", "out"}, 4, error4, expect_output::absent, "",
       child_setup::plain, runs_on::posix},
      {"input is /dev/null", nothing(), {"/dev/null", "out"}, 4, error4, expect_output::absent, "",
       child_setup::plain, runs_on::posix},
      {"input is the null device", nothing(), {"NUL", "out"}, 4, error4, expect_output::absent, "",
       child_setup::plain, runs_on::windows},
      {"input that reports a size of 0 but holds bytes", nothing(), {"/proc/self/oom_score_adj", "out"}, 4,
       error4_in_pass, expect_output::exact, "", child_setup::plain, runs_on::posix},
      {"a read error ends the pass", file("in", small), {"in", "out"}, 4, error4_in_pass, expect_output::exact, "",
       child_setup::input_read_fails, runs_on::posix},
      {"a read error where an empty input should end", file("in", ""), {"in", "out"}, 4, error4_in_pass,
       expect_output::exact, "", child_setup::input_read_fails, runs_on::posix},
      {"a read error ends a pass shared between threads, and a longer output is cut",
       all({file("in", many_blocks), file("out", pattern(50 * block))}), {"in", "out"}, 4, error4_in_pass,
       expect_output::exact, "", child_setup::input_read_fails, runs_on::posix},

      {"output on the null device", file("in", small), {"in", "/dev/null"}, 0, success, expect_output::absent, "",
       child_setup::plain, runs_on::posix},
      {"output is the null device", file("in", small), {"in", "NUL"}, 0, success, expect_output::absent, "",
       child_setup::plain, runs_on::windows},
      {"output on a full device", file("in", small), {"in", "/dev/full"}, 5, error5, expect_output::absent, "",
       child_setup::plain, runs_on::posix},
      {"output on a full device, read ahead by a second thread", file("in", many_blocks), {"in", "/dev/full"}, 5,
       error5, expect_output::absent, "", child_setup::plain, runs_on::posix},
      {"output over the file-size limit", file("in", small), {"in", "out"}, 5, error5, expect_output::exact,
       shifted(small).substr(0, file_size_limit_bytes), child_setup::file_size_limit, runs_on::posix},
      {"output over the file-size limit, a file shared between threads", file("in", many_blocks), {"in", "out"}, 5,
       error5, expect_output::exact, shifted(many_blocks).substr(0, file_size_limit_bytes),
       child_setup::file_size_limit, runs_on::posix},
      {"output close fails", file("in", small), {"in", "out"}, 5, error5, expect_output::exact, shifted(small),
       child_setup::output_close_fails, runs_on::posix},
      {"a read error outranks a failed close", nothing(), {"/proc/self/oom_score_adj", "out"}, 4, error4_in_pass,
       expect_output::exact, "", child_setup::output_close_fails, runs_on::posix},

      {"console pipe without a reader", file("in", small), {"in", "out"}, 0, "", expect_output::exact,
       shifted(small), child_setup::console_pipe_gone, runs_on::posix},
      {"started without standard streams", file("in", small), {"in", "out"}, 0, "", expect_output::exact,
       shifted(small), child_setup::no_std_streams, runs_on::posix},
      {"started without standard streams or /dev/null", file("in", small), {"in", "out"}, 0, "",
       expect_output::exact, shifted(small), child_setup::no_std_streams_nor_null, runs_on::posix},
      {"started without standard error", file("in", small), {"in", "out"}, 0, success, expect_output::exact,
       shifted(small), child_setup::error_closed, runs_on::posix},
      // Long enough for the progress line to be due, which only a terminal gets.
      {"no progress line on standard error that is a pipe", sparse("in", long_copy), {"in", "/dev/null"}, 0,
       success, expect_output::absent, "", child_setup::plain, runs_on::posix},
      {"started without standard error or /dev/null", file("in", small), {"in", "out"}, 0, success,
       expect_output::exact, shifted(small), child_setup::error_closed_nor_null, runs_on::posix},

      // "-" is standard input as the input and standard output as the
      // output; the messages then go to standard error.
      {"standard input to a file", nothing(), {"-", "out"}, 0, success, expect_output::exact, shifted(small),
       child_setup::plain, runs_on::both, "out", "", small},
      {"a file to standard output", file("in", small), {"in", "-"}, 0, "", expect_output::standard_output,
       shifted(small), child_setup::plain, runs_on::both, "out", success},
      {"standard input to standard output", nothing(), {"-", "-"}, 0, "", expect_output::standard_output,
       shifted(all_byte_values() + small), child_setup::plain, runs_on::both, "out", success,
       all_byte_values() + small},
      {"an empty stream", nothing(), {"-", "-"}, 0, "", expect_output::standard_output, "", child_setup::plain,
       runs_on::both, "out", success, ""},
      {"standard input that is a file, read from its start", file("in", pattern(block + 3)), {"-", "out"}, 0,
       success, expect_output::exact, shifted(pattern(block + 3)), child_setup::input_from_input},
      {"a file named - reached as ./-", file("-", small), {"./-", "out"}, 0, success, expect_output::exact,
       shifted(small)},
      {"a missing input to standard output", nothing(), {"in", "-"}, 1, "", expect_output::absent, "",
       child_setup::plain, runs_on::both, "out", error1},
      {"standard input is the output", file("out", small), {"-", "out"}, 3, error3, expect_output::as_was, "",
       child_setup::input_from_output, runs_on::posix},
      {"standard output is the input", file("in", small), {"in", "-"}, 3, "", expect_output::absent, "",
       child_setup::console_appends_to_input, runs_on::both, "out", error3},
      {"standard error is the input", file("in", small), {"in", "-"}, 0, "", expect_output::standard_output,
       shifted(small), child_setup::errors_append_to_input, runs_on::posix},
      // Standard output that carries the data carries nothing else, and
      // neither does standard error that is the same file or pipe.
      {"standard error onto the data in a file", file("in", small), {"in", "-"}, 0, "", expect_output::exact,
       shifted(small), child_setup::console_and_errors_in_output, runs_on::posix},
      {"standard error onto the data in a pipe", file("in", small), {"in", "-"}, 0, "",
       expect_output::standard_output, shifted(small), child_setup::errors_into_console, runs_on::posix},
      {"a missing input to standard output, standard error onto the data", nothing(), {"in", "-"}, 1, "",
       expect_output::standard_output, "", child_setup::errors_into_console, runs_on::posix},
      // Standard output is written from where it stands, in order: a file
      // that a shell left positioned after its bytes keeps them.
      {"standard output in a file, after its bytes", all({file("in", many_blocks), file("out", "head")}),
       {"in", "-"}, 0, "", expect_output::exact, "head" + shifted(many_blocks),
       child_setup::console_after_output_bytes, runs_on::posix, "out", success},
      {"a file to standard output's file", file("in", small), {"in", "-"}, 0, "", expect_output::exact,
       shifted(small), child_setup::console_in_output, runs_on::posix, "out", success},
      {"standard input to standard output's file", nothing(), {"-", "-"}, 0, "", expect_output::exact,
       shifted(small), child_setup::console_in_output, runs_on::both, "out", success, small},
      // Wine cannot tell which file a Linux shell's redirection names: it
      // might be the input, so the data is refused, and the message goes to
      // standard error.
      {"a file to standard output's file that cannot be identified", file("in", small), {"in", "-"}, 3, "",
       expect_output::console, "", child_setup::console_in_output, runs_on::windows, "out", error3},
      {"standard output closed", file("in", small), {"in", "-"}, 2, "", expect_output::absent, "",
       child_setup::output_closed, runs_on::posix, "out", error2},
      {"standard input closed", nothing(), {"-", "out"}, 1, error1, expect_output::absent, "",
       child_setup::input_closed, runs_on::posix},
      {"standard input is a folder", folder("in"), {"-", "out"}, 1, error1, expect_output::absent, "",
       child_setup::input_from_input, runs_on::posix},
      {"standard output without a reader", file("in", small), {"in", "-"}, 5, "", expect_output::absent, "",
       child_setup::console_pipe_gone, runs_on::posix, "out", error5},
      {"standard input closed, the null device in its place", nothing(), {"-", "out"}, 1, error1,
       expect_output::absent, "", child_setup::no_std_streams, runs_on::posix},

      {"names in other alphabets", file("na\xC3\xAFve-\xE6\x97\xA5\xE6\x9C\xAC.bin", small),
       {"na\xC3\xAFve-\xE6\x97\xA5\xE6\x9C\xAC.bin", "\xE5\x87\xBA.bin"}, 0, success, expect_output::exact,
       shifted(small), child_setup::plain, runs_on::both, "\xE5\x87\xBA.bin"},
      {"wildcard matching one file", file("input.bin", small), {"inp*.bin", "out"}, 0, success,
       expect_output::exact, shifted(small), child_setup::plain, runs_on::windows},
      {"wildcard matching two files", all({file("in1", "a"), file("in2", "b")}), {"in?", "out"}, 0, usage,
       expect_output::absent, "", child_setup::plain, runs_on::windows},
      {"wildcard matching two files alone", all({file("in1", "a"), file("in2", "b")}), {"in?"}, 0, usage,
       expect_output::absent, "", child_setup::plain, runs_on::windows},
      {"same file in another letter case", file("in", small), {"in", "IN"}, 3, error3, expect_output::absent, "",
       child_setup::plain, runs_on::windows},
  };
}

// Writes all of `bytes` into `fd`; stops early when the reader has gone.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Names the row, not its bytes, in test names and failures.
void PrintTo(const e2e_case& c, std::ostream* os) { *os << c.name; }

// The regular files of a folder and their bytes, and its symbolic links and
// what they name; a file too large to hold in memory (a sparse input of GiB)
// by its size and modification time, which any write to it changes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  constexpr std::uintmax_t held_whole = 64 << 20;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    const fs::file_status type = fs::symlink_status(entry.path());
    if (fs::is_symlink(type)) {
      files[name] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (!fs::is_regular_file(type)) {
      continue;
    } else if (entry.file_size() <= held_whole) {
      files[name] = read_file(entry.path());
    } else {
      files[name] = std::to_string(entry.file_size()) + " bytes written at " +
                    std::to_string(entry.last_write_time().time_since_epoch().count());
    }
  }
  return files;
}

// Listing the tests needs no program; running them does.
class command_given : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_FALSE(tool_command.empty()) << "usage: e2e_tests [gtest flags] -- [--crlf] PROGRAM [ARGS...]";
  }
};

class table : public ::testing::TestWithParam<e2e_case> {};

TEST_P(table, runs_as_expected) {
  const e2e_case& c = GetParam();
  if (crlf && c.only == runs_on::posix)
    GTEST_SKIP() << "needs a FIFO, a device, a signal, an account or a standard output's identity that Wine lacks";
  if (!crlf && c.only == runs_on::windows) GTEST_SKIP() << "wildcards and letter case belong to the Windows build";
  temp_dir dir;
  c.prepare(dir.path());
  const bool unprivileged = c.setup == child_setup::unprivileged || c.setup == child_setup::effective_nobody;
  if (unprivileged) fs::permissions(dir.path(), fs::perms::all);
  auto before = snapshot(dir.path());

  const auto feed = [&c](int fd) { write_all(fd, *c.piped_input); };
  const launch_result result = c.piped_input ? launch_piped(tool_command, c.args, dir.path(), c.setup, feed)
                                             : launch(tool_command, c.args, dir.path(), c.setup);
  if (result.could_not_start && unprivileged)
    GTEST_SKIP() << "the tool's build folder is out of an unprivileged user's reach";
  const bool without_null =
      c.setup == child_setup::no_std_streams_nor_null || c.setup == child_setup::error_closed_nor_null;
  if (result.could_not_start && without_null)
    GTEST_SKIP() << "hiding /dev needs a mount namespace of its own, which only root may make";
  const bool fault = c.setup == child_setup::output_close_fails || c.setup == child_setup::input_read_fails ||
                     c.setup == child_setup::console_identity_unreadable ||
                     c.setup == child_setup::input_identity_unreadable;
  if (fault && !result.fault_injected)
    GTEST_SKIP() << "the fault library could not be preloaded into the tool: it is linked statically, runs "
                    "under a launcher, or the library is not built";

  EXPECT_FALSE(result.killed_late) << "the tool ran past its deadline";
  EXPECT_EQ(result.exit_status, c.exit_status);
  const bool console_kept = c.setup != child_setup::console_pipe_gone && c.setup != child_setup::no_std_streams &&
                            c.setup != child_setup::no_std_streams_nor_null && c.setup != child_setup::output_closed;
  // Standard output's file that is checked as the output holds the data.
  const bool console_is_output =
      c.output == expect_output::exact &&
      (c.setup == child_setup::console_in_output || c.setup == child_setup::console_and_errors_in_output ||
       c.setup == child_setup::console_after_output_bytes);
  if (c.output == expect_output::standard_output) {
    EXPECT_TRUE(result.out == c.output_bytes) << "standard output holds " << result.out.size() << " bytes";
  } else if (console_kept && !console_is_output) {
    const bool console_in_file =
        c.setup == child_setup::console_in_output || c.setup == child_setup::console_identity_unreadable;
    const std::string console = console_in_file ? read_file(dir / console_file_name) : result.out;
    EXPECT_EQ(console, console_text(c.console));
  }
  // The kernel makes a process whose real and effective IDs differ
  // undumpable at exec: a LeakSanitizer build can then neither read its
  // options nor attach to itself at its end, and says so on standard error
  // (with status 1), whatever the tool did. The console and files still tell.
  const bool leak_check_refused = c.setup == child_setup::effective_nobody &&
                                  result.err.find("LeakSanitizer has encountered a fatal error") != std::string::npos;
  if (!leak_check_refused) {
    EXPECT_EQ(result.err, console_text(c.errors));
  }

  const fs::path out = dir / c.output_name;
  switch (c.output) {
    case expect_output::exact:
      // A missing output would read as empty.
      EXPECT_TRUE(fs::is_regular_file(out)) << "no output was made";
      EXPECT_EQ(read_file(out), c.output_bytes);
      break;
    case expect_output::absent: EXPECT_FALSE(fs::exists(fs::symlink_status(out))); break;
    case expect_output::as_was: break;
    case expect_output::console: EXPECT_EQ(c.output_name, console_file_name); break;
    case expect_output::standard_output: EXPECT_FALSE(fs::exists(fs::symlink_status(out))); break;
  }
  auto after = snapshot(dir.path());
  if (c.output == expect_output::exact || c.output == expect_output::console) {
    before.erase(c.output_name);
    after.erase(c.output_name);
  }
  EXPECT_EQ(after, before) << "files other than the output changed";
}

INSTANTIATE_TEST_SUITE_P(e2e, table, ::testing::ValuesIn(cases()), [](const auto& row) {
  std::string name = row.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(e2e, running_on_its_own_output_gives_the_input_back) {
  temp_dir dir;
  const std::string bytes = pattern(3 * block + 11);
  write_file(dir / "in", bytes);
  ASSERT_EQ(launch(tool_command, {"in", "mid"}, dir.path(), child_setup::plain).exit_status, 0);
  ASSERT_EQ(launch(tool_command, {"mid", "back"}, dir.path(), child_setup::plain).exit_status, 0);
  EXPECT_EQ(read_file(dir / "mid"), shifted(bytes));
  EXPECT_EQ(read_file(dir / "back"), bytes);
}

TEST(e2e, a_link_swapped_during_runs_never_empties_the_input) {
  if (crlf) GTEST_SKIP() << "needs symbolic links that Wine's programs follow like POSIX ones";
  temp_dir dir;
  const std::string bytes = pattern(3000);
  write_file(dir / "victim", bytes);
  write_file(dir / "decoy", "decoy");
  fs::create_symlink("decoy", dir / "out");
  // Points "out" at the input and at the decoy in turn, each swap one
  // atomic rename, for as long as the runs last.
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    for (bool at_victim = true; !stop; at_victim = !at_victim) {
      std::error_code ignored;
      fs::remove(dir / "next", ignored);
      fs::create_symlink(at_victim ? "victim" : "decoy", dir / "next", ignored);
      fs::rename(dir / "next", dir / "out", ignored);
    }
  });
  // A few seconds under the sanitizers: enough to hit both sides of the
  // swap; --gtest_repeat makes a longer trial. The unit test of os_file
  // pins the identity check down without timing.
  constexpr int runs = 25;
  int refused = 0, destroyed = 0;
  for (int i = 0; i < runs && destroyed == 0; ++i) {
    const launch_result result = launch(tool_command, {"victim", "out"}, dir.path(), child_setup::plain);
    if (result.exit_status == 3) ++refused;
    else EXPECT_EQ(result.exit_status, 0) << "run " << i;
    if (read_file(dir / "victim") != bytes) ++destroyed;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(destroyed, 0) << "the input was changed";
  // Both sides of the race were hit, or the loop proved nothing.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, runs);
}

// The tool writes into a FIFO whose reader starts draining it only once
// "Working..." has reached standard output; if the line waited in a buffer
// until the pass ends, it would come only after the drain gave up waiting.
TEST(e2e, working_reaches_the_console_before_the_pass) {
  if (crlf) GTEST_SKIP() << "needs a FIFO, which Wine lacks";
  temp_dir dir;
  const std::string bytes = pattern(4 * block);  // more than a FIFO holds, so the pass waits for the reader
  write_file(dir / "in", bytes);
  ASSERT_EQ(::mkfifo((dir / "out").c_str(), 0600), 0);
  // Opened before the tool starts, so its open for writing does not wait.
  const int fifo = open_fifo_reader(dir / "out");
  ASSERT_GE(fifo, 0);

  std::promise<void> line_seen;
  bool seen = false;
  std::string drained;
  std::thread reader([&, seen_future = line_seen.get_future()] {
    if (seen_future.wait_for(std::chrono::seconds(20)) == std::future_status::ready) seen = true;
    drained = drain_fifo(fifo);
  });
  bool told = false;
  const launch_result result =
      launch(tool_command, {"in", "out"}, dir.path(), child_setup::plain, [&](const std::string& out) {
        if (!told && out.starts_with(working)) {
          told = true;
          line_seen.set_value();
        }
      });
  reader.join();
  ::close(fifo);
  EXPECT_TRUE(seen) << "\"Working...\" came only after the pass";
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, success);
  EXPECT_EQ(drained, shifted(bytes));
}

// The input grows once the tool has measured it ("Working..." comes after
// that) and while the pass waits for the FIFO's reader: the copy of the
// measured size must not pass for a copy of the file, however little it
// grew; one byte is found only by a probe right at the measured end.
TEST(e2e, an_input_that_grows_during_the_pass_fails_the_read) {
  if (crlf) GTEST_SKIP() << "needs a FIFO, which Wine lacks";
  const struct {
    const char* name;
    std::string growth;
  } growths[] = {{"one byte", "g"}, {"a word", "grown"}};
  for (const auto& g : growths) {
    SCOPED_TRACE(g.name);
    temp_dir dir;
    const std::string bytes = pattern(4 * block);  // more than a FIFO holds
    write_file(dir / "in", bytes);
    ASSERT_EQ(::mkfifo((dir / "out").c_str(), 0600), 0);
    const int fifo = open_fifo_reader(dir / "out");
    ASSERT_GE(fifo, 0);
    std::promise<void> measured;
    std::string drained;
    std::thread reader([&, measured_future = measured.get_future()] {
      measured_future.wait();
      std::ofstream(dir / "in", std::ios::binary | std::ios::app) << g.growth;
      drained = drain_fifo(fifo);
    });
    bool told = false;
    const launch_result result =
        launch(tool_command, {"in", "out"}, dir.path(), child_setup::plain, [&](const std::string& out) {
          if (!told && out.starts_with(working)) {
            told = true;
            measured.set_value();
          }
        });
    if (!told) measured.set_value();
    reader.join();
    ::close(fifo);
    EXPECT_EQ(result.exit_status, 4);
    EXPECT_EQ(result.out, std::string(working) + "Error 4: Input file could not be read.\n");
    EXPECT_EQ(drained, shifted(bytes)) << "the bytes of the measured size, each once";
  }
}

// A process stopped in a write to a pipe returns from it with part of the
// bytes written; the rest must follow, neither lost nor sent twice.
TEST(e2e, writes_to_a_pipe_cut_short_by_stops_lose_and_repeat_nothing) {
  if (crlf) GTEST_SKIP() << "needs a FIFO and signals, which Wine lacks";
  temp_dir dir;
  const std::string bytes = pattern(32 * block + 17);
  write_file(dir / "in", bytes);
  ASSERT_EQ(::mkfifo((dir / "out").c_str(), 0600), 0);
  const int fifo = open_fifo_reader(dir / "out");
  ASSERT_GE(fifo, 0);
  // A writer of the runner's own, so that the reader finds no end before
  // the tool has opened the FIFO; closed once the tool has ended.
  const int own_writer = ::open((dir / "out").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(own_writer, 0);
  std::string drained;
  std::thread reader([&] { drained = drain_fifo(fifo); });
  const launch_result result = launch(tool_command, {"in", "out"}, dir.path(), child_setup::stopped_and_continued);
  ::close(own_writer);
  reader.join();
  ::close(fifo);
  EXPECT_FALSE(result.killed_late);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, success);
  EXPECT_EQ(drained.size(), bytes.size());
  EXPECT_TRUE(drained == shifted(bytes)) << "the drained bytes differ from the shifted input";
}

// The output's name leads elsewhere when the tool first looks, and to
// standard output's file when it opens it for writing, as a program that
// swaps links between the two can make it: the open file is what counts,
// and the data never goes into the messages' file.
TEST(e2e, an_output_swapped_to_standard_outputs_file_as_it_opens_is_refused) {
  if (crlf) GTEST_SKIP() << "needs the fault library and symbolic links";
  temp_dir dir;
  write_file(dir / "in", small);
  write_file(dir / "decoy", "decoy");
  fs::create_symlink("decoy", dir / swapped_output_name);
  fs::create_symlink(console_file_name, dir / swapped_in_name);
  const launch_result result =
      launch(tool_command, {"in", swapped_output_name}, dir.path(), child_setup::output_swapped_at_open);
  if (!result.fault_injected) GTEST_SKIP() << "the fault library could not be preloaded into the tool";
  ASSERT_FALSE(fs::exists(fs::symlink_status(dir / swapped_in_name))) << "the name was not swapped";
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err, "Error 2: Output file could not be opened.\n");
  EXPECT_EQ(read_file(dir / console_file_name), "") << "standard output's file was written";
  EXPECT_EQ(read_file(dir / "decoy"), "decoy");
  EXPECT_EQ(read_file(dir / "in"), small);
}

// Up to `count` bytes of `path` from `offset` on.
std::string read_at(const fs::path& path, std::uint64_t offset, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

TEST(e2e, shifts_an_input_past_4_gib_whole) {
  temp_dir dir;
  constexpr std::uintmax_t needed = 10ULL << 30;
  if (fs::space(dir.path()).available < needed) GTEST_SKIP() << "needs 10 GiB free for a 4 GiB output";
  // A sparse input: 4 GiB of zeros that take no disk, then a few bytes of data.
  constexpr std::uint64_t data_at = 4ULL << 30;
  const std::string tail = "tail";
  {
    std::ofstream in(dir / "in", std::ios::binary);
    in.seekp(static_cast<std::streamoff>(data_at));
    in << tail;
  }
  ASSERT_EQ(launch(tool_command, {"in", "out"}, dir.path(), child_setup::plain).exit_status, 0);
  EXPECT_EQ(fs::file_size(dir / "out"), data_at + tail.size());
  EXPECT_EQ(read_at(dir / "out", 0, 4), "\x80\x80\x80\x80");
  EXPECT_EQ(read_at(dir / "out", data_at - 2, 64), "\x80\x80" + shifted(tail));
}

// The parts of a terminal's bytes between carriage returns, a run of them
// counting as one.
std::vector<std::string> between_returns(const std::string& bytes) {
  std::vector<std::string> parts(1);
  for (const char c : bytes) {
    if (c == '\r') {
      if (parts.size() == 1 || !parts.back().empty()) parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

TEST(e2e, draws_a_progress_line_on_a_terminal_and_erases_it) {
  if (crlf) GTEST_SKIP() << "the pseudo-terminal is a POSIX device, not a Windows console";
  temp_dir dir;
  // Sparse and copied to the null device, so that no disk is filled; past
  // 4 GiB, and long enough to copy for a few seconds.
  constexpr std::uint64_t size = 5ULL << 30;
  sparse_file(dir / "in", size);

  const auto start = std::chrono::steady_clock::now();
  const launch_result result = launch(tool_command, {"in", "/dev/null"}, dir.path(), child_setup::error_on_terminal);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, success) << "standard output keeps its bytes";
  if (result.err.empty() && took < std::chrono::milliseconds(1500))
    GTEST_SKIP() << "the copy ended before the line was due; the machine is too fast for this input";

  // "\r" line "\r" line ... "\r" blanks "\r": redrawn in place, then erased.
  const std::vector<std::string> parts = between_returns(result.err);
  ASSERT_GE(parts.size(), 4u) << result.err;
  EXPECT_EQ(parts.front(), "") << "each line starts with a carriage return";
  EXPECT_EQ(parts.back(), "") << "the cursor ends at the start of the line";
  const std::string& blanks = parts[parts.size() - 2];
  EXPECT_EQ(blanks, std::string(blanks.size(), ' ')) << "the last line drawn is blank";
  for (std::size_t i = 1; i + 2 < parts.size(); ++i) {
    SCOPED_TRACE(parts[i]);
    EXPECT_NE(parts[i].find('%'), std::string::npos);
    EXPECT_NE(parts[i].find(" of 5.0 GiB "), std::string::npos);
    EXPECT_LE(parts[i].size(), blanks.size()) << "the blanks cover every line drawn";
    EXPECT_LE(parts[i].size(), 79u);
  }
}

// What a terminal row `columns` wide shows after `bytes` when the cursor
// starts at its left; nothing when a byte would touch another row: a line
// end or other control byte, or a write into the last column, after which a
// terminal may wrap.
std::optional<std::string> one_row(const std::string& bytes, std::size_t columns) {
  std::string row(columns, ' ');
  std::size_t at = 0;
  for (const char c : bytes) {
    if (c == '\r') {
      at = 0;
    } else if (std::iscntrl(static_cast<unsigned char>(c)) || at + 1 >= columns) {
      return std::nullopt;
    } else {
      row[at++] = c;
    }
  }
  return row;
}

TEST(e2e, fits_the_progress_line_to_a_narrow_terminal) {
  if (crlf) GTEST_SKIP() << "the pseudo-terminal is a POSIX device, not a Windows console";
  temp_dir dir;
  constexpr std::uint64_t size = 5ULL << 30;  // sparse, copied to the null device
  sparse_file(dir / "in", size);
  // The sizes fit in 40 columns but the time left never does.
  constexpr unsigned short columns = 40;
  const auto start = std::chrono::steady_clock::now();
  const launch_result result = launch_on_terminal(tool_command, {"in", "/dev/null"}, dir.path(), {columns});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, success);
  if (result.err.empty() && took < std::chrono::milliseconds(1500))
    GTEST_SKIP() << "the copy ended before the line was due; the machine is too fast for this input";
  const auto row = one_row(result.err, columns);
  ASSERT_TRUE(row.has_value()) << "wrote past the row or into its last column: " << result.err;
  EXPECT_EQ(*row, std::string(columns, ' ')) << "the row is blank at the end";
  const std::vector<std::string> parts = between_returns(result.err);
  ASSERT_GE(parts.size(), 4u) << result.err;
  for (std::size_t i = 1; i + 2 < parts.size(); ++i) {
    SCOPED_TRACE(parts[i]);
    EXPECT_NE(parts[i].find(" of 5.0 GiB"), std::string::npos);
    EXPECT_EQ(parts[i].find(" left"), std::string::npos) << "the time left is dropped whole";
  }
}

TEST(e2e, an_interrupt_erases_the_progress_line_and_ends_the_run) {
  if (crlf) GTEST_SKIP() << "the pseudo-terminal is a POSIX device, not a Windows console";
  temp_dir dir;
  // Sparse, copied to the null device, and long enough that the line shows.
  constexpr std::uint64_t size = 64ULL << 30;
  sparse_file(dir / "in", size);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    const launch_result result = launch_on_terminal(tool_command, {"in", "/dev/null"}, dir.path(), {80, signal});
    if (result.exit_status == 0 && result.err.empty())
      GTEST_SKIP() << "the copy ended before the line was due; the machine is too fast for this input";
    EXPECT_EQ(result.signal, signal) << "ends as the signal ends it";
    EXPECT_EQ(result.exit_status, -1);
    EXPECT_EQ(result.out, working);
    EXPECT_NE(result.err.find('%'), std::string::npos) << "the line was shown";
    const auto row = one_row(result.err, 80);
    ASSERT_TRUE(row.has_value()) << result.err;
    EXPECT_EQ(*row, std::string(80, ' ')) << "the line is gone: " << result.err;
    EXPECT_TRUE(result.err.ends_with('\r')) << "the cursor is back at the row's start";
  }
}

// An input of many blocks is shared between threads where the machine has
// more than one core; the output must still be the whole input, shifted.
TEST(e2e, shifts_an_input_of_many_blocks_whole) {
  temp_dir dir;
  const std::string bytes = pattern(40 * block + 5);
  write_file(dir / "in", bytes);
  const launch_result result = launch(tool_command, {"in", "out"}, dir.path(), child_setup::plain);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, console_text(success));
  EXPECT_EQ(read_file(dir / "out"), shifted(bytes));
}

// A FIFO named as the input whose writer comes only after the tool has
// started: the tool waits for it and reads the FIFO to its end. The writer
// comes a second late, or once "Working..." shows that the tool went on
// without it; it opens only while the tool holds the FIFO open.
TEST(e2e, reads_a_named_fifo_from_a_late_writer) {
  if (crlf) GTEST_SKIP() << "needs a FIFO, which Wine lacks";
  temp_dir dir;
  ASSERT_EQ(::mkfifo((dir / "in").c_str(), 0600), 0);
  const std::string bytes = pattern(5 * block + 3);
  std::promise<void> went_on;
  std::atomic<bool> ended = false, writer_came = false;
  std::thread writer([&, went_on_future = went_on.get_future()] {
    went_on_future.wait_for(std::chrono::seconds(1));
    int fifo = -1;
    // No reader yet fails the open (ENXIO) instead of waiting for one.
    while ((fifo = ::open((dir / "in").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && !ended)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fifo < 0) return;
    writer_came = true;
    ::fcntl(fifo, F_SETFL, 0);
    write_all(fifo, bytes);
    ::close(fifo);
  });
  bool told = false, told_alone = false;
  const launch_result result =
      launch(tool_command, {"in", "out"}, dir.path(), child_setup::plain, [&](const std::string& out) {
        if (!told && out.starts_with(working)) {
          told = true;
          told_alone = !writer_came;
          went_on.set_value();
        }
      });
  ended = true;
  writer.join();
  EXPECT_FALSE(told_alone) << "the tool went on before the FIFO had a writer";
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, success);
  EXPECT_TRUE(read_file(dir / "out") == shifted(bytes));
}

// `hiflip - - < big | head -c 10`: the reader takes a few bytes and goes
// away; the tool ends at once with Error 5 on standard error, not after
// the whole input.
TEST(e2e, ends_with_error_5_when_the_reader_of_standard_output_goes_away) {
  temp_dir dir;
  sparse_file(dir / "in", 64ULL << 30);  // far longer than the deadline allows to copy
  std::size_t taken = 0;
  const launch_result result =
      launch_piped(tool_command, {"-", "-"}, dir.path(), child_setup::input_from_input, {},
                   [&](std::string_view bytes) {
                     taken += bytes.size();
                     return taken < 10;
                   },
                   std::chrono::seconds(60));
  EXPECT_FALSE(result.killed_late) << "the tool went on after its reader had gone";
  EXPECT_EQ(result.exit_status, 5);
  EXPECT_EQ(result.err, console_text(std::string(working) + "Error 5: Output file could not be written.\n"));
}

// `(head -c 600000 big; sleep 60) | hiflip - - | head -c 524288`: the
// input stalls in the middle of a block, and the reader takes every whole
// block, then goes away while no write is due; the tool ends with Error 5
// at once, not when the input goes on or ends.
TEST(e2e, ends_with_error_5_when_the_reader_goes_away_while_the_input_stalls) {
  if (crlf) GTEST_SKIP() << "an anonymous pipe on Windows tells its writer of a reader gone only at a write";
  temp_dir dir;
  const std::string bytes = pattern(2 * block + 75000);
  // Stalls after the bytes until the tool lets go of its standard input.
  const auto feed = [&](int fd) {
    write_all(fd, bytes);
    pollfd tool_gone{fd, 0, 0};
    ::poll(&tool_gone, 1, 60 * 1000);
  };
  std::size_t taken = 0;
  const launch_result result = launch_piped(
      tool_command, {"-", "-"}, dir.path(), child_setup::plain, feed,
      [&](std::string_view got) {
        taken += got.size();
        return taken < 2 * block;
      },
      std::chrono::seconds(20));
  EXPECT_FALSE(result.killed_late) << "the tool waited for the input after its reader had gone";
  EXPECT_EQ(result.exit_status, 5);
  EXPECT_EQ(result.err, std::string(working) + "Error 5: Output file could not be written.\n");
}

// Under every limit of its address space, from the least the tool starts
// in up to one that lets it copy, it copies or ends with Error 4 and its
// message: never an abort, and no file touched.
TEST(e2e, ends_with_error_4_under_any_memory_limit) {
  if (crlf || tool_command.size() > 1) GTEST_SKIP() << "a launcher needs more memory than the tool";
  temp_dir dir;
  const std::string bytes = pattern(4 * block);
  write_file(dir / "in", bytes);
  const auto limited = [&](long kib, const std::vector<std::string>& args) {
    std::vector<std::string> command{"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + "; exec \"$0\" \"$@\"",
                                     fs::absolute(tool_command[0]).string()};
    return launch(command, args, dir.path(), child_setup::plain);
  };
  // The usage needs no more than the system's start of a program.
  constexpr long most = 32 << 10, step = 256;
  long kib = 4096;
  while (kib < most && limited(kib, {}).out != usage) kib += step;
  if (kib >= most) GTEST_SKIP() << "the tool does not start under 32 MiB of address space (a sanitizer build)";
  const auto before = snapshot(dir.path());
  bool copied = false;
  for (kib -= step; kib < most && !copied; kib += 24) {
    SCOPED_TRACE(kib);
    const launch_result result = limited(kib, {"in", "out"});
    if (result.exit_status == 0 && result.out == success) {
      copied = read_file(dir / "out") == shifted(bytes);
      EXPECT_TRUE(copied);
      break;
    }
    // Below the start of a program the system itself refuses, before the tool runs.
    if (result.out.empty() && result.exit_status == 127) continue;
    EXPECT_EQ(result.exit_status, 4) << result.err;
    EXPECT_EQ(result.out, "Error 4: Input file could not be read.\n");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  EXPECT_TRUE(copied);
}

// Random streams of many sizes, around the block and the ring's edges,
// against the byte-flip oracle.
TEST(e2e, filters_random_streams_of_many_sizes) {
  temp_dir dir;
  std::mt19937_64 random(21);
  const std::size_t sizes[] = {1,         2,         127,       block - 1,      block,         block + 1,
                               3 * block, 4 * block + 1, 9 * block + 17, 33 * block + 5};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const launch_result result = launch_piped(tool_command, {"-", "-"}, dir.path(), child_setup::plain,
                                              [&](int fd) { write_all(fd, bytes); });
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, console_text(success));
    EXPECT_TRUE(result.out == shifted(bytes)) << "standard output holds " << result.out.size() << " bytes";
  }
}

// 4 GiB and 3 bytes through a pipe in and a pipe out, checked as they
// come: no count of bytes wraps at 32 bits. Under an emulator it takes a
// minute or more, so it runs there only for a 32-bit build (the runner is
// built for the tool's machine), where a count of 32 bits could wrap.
TEST(e2e, filters_a_stream_past_4_gib_whole) {
  if (tool_command.size() > 1 && sizeof(void*) > 4)
    GTEST_SKIP() << "8 GiB through pipes under an emulator takes minutes; the 32-bit builds, where a count could "
                    "wrap, run it";
  temp_dir dir;
  constexpr std::uint64_t size = (4ULL << 30) + 3;
  // A period that is no multiple of a block, so that a block out of place shows.
  const std::string chunk = pattern(block * 4 + 7);
  const std::string expected = shifted(chunk);
  const auto feed = [&](int fd) {
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      write_all(fd, std::string_view(chunk).substr(0, n));
      left -= n;
    }
  };
  std::uint64_t received = 0;
  bool matches = true;
  const auto sink = [&](std::string_view bytes) {
    while (!bytes.empty() && matches) {
      const std::size_t at = static_cast<std::size_t>(received % expected.size());
      const std::size_t n = std::min(bytes.size(), expected.size() - at);
      matches = bytes.substr(0, n) == std::string_view(expected).substr(at, n);
      received += n;
      bytes.remove_prefix(n);
    }
    return true;
  };
  const launch_result result = launch_piped(tool_command, {"-", "-"}, dir.path(), child_setup::plain, feed, sink);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, success);
  EXPECT_EQ(received, size);
  EXPECT_TRUE(matches) << "a byte differs near offset " << received;
}

}  // namespace
}  // namespace hiflip::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A tool that stops reading its standard input fails the feed's writes,
  // which must not end the runner.
  std::signal(SIGPIPE, SIG_IGN);
  int i = 1;
  while (i < argc && std::string(argv[i]) != "--") ++i;
  if (i + 1 < argc && std::string(argv[i + 1]) == "--crlf") {
    hiflip::testing::crlf = true;
    ++i;
  }
  hiflip::testing::tool_command.assign(argv + std::min(i + 1, argc), argv + argc);
  ::testing::AddGlobalTestEnvironment(new hiflip::testing::command_given);
  return RUN_ALL_TESTS();
}
