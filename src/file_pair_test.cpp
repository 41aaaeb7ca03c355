#include "file_pair.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../tests/support/files.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include "os_layers.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#endif

#include "shift.hpp"

namespace hiflip {
namespace {

using testing::all_byte_values;
using testing::pattern;
using testing::read_file;
using testing::shifted;
using testing::temp_dir;
using testing::write_file;

std::string shift_string(std::string bytes) {
  shift_block({reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()});
  return bytes;
}

struct shift_case {
  const char* name;
  std::string in, out;
};

TEST(shift_block, maps_each_byte) {
  const std::string upper_half_first = all_byte_values().substr(128) + all_byte_values().substr(0, 128);
  const shift_case cases[] = {
      {"sets the top bit", "\x41", "\xC1"},
      {"clears the top bit", "\xC1", "\x41"},
      {"zero", std::string(1, '\0'), "\x80"},
      {"all ones", "\xFF", "\x7F"},
      {"line ends and end-of-file mark are plain bytes", "\x0D\x0A\x1A\x41", "\x8D\x8A\x9A\xC1"},
      {"white space is a plain byte", "\x20\x09\x0A\x0B\x0C\x0D", "\xA0\x89\x8A\x8B\x8C\x8D"},
      {"every value in order", all_byte_values(), upper_half_first},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shift_string(c.in), c.out);
    EXPECT_EQ(shift_string(c.out), c.in) << "shifting twice gives the bytes back";
  }
}

class file_pair_test : public ::testing::Test {
 protected:
  temp_dir dir;
  std::filesystem::path input = dir / "in.bin";
  std::filesystem::path output = dir / "out.bin";

  // Opens a pair on `in` and `out` as a run does, up to its pass; gives the
  // first status that is not ok.
  static status open_pair(file_pair& pair, const std::filesystem::path& in, const std::filesystem::path& out) {
    status s = pair.open_input(in);
    if (s == status::ok) s = pair.measure_input();
    if (s == status::ok) pair.prepare_pass();
    if (s == status::ok) s = pair.open_output(out);
    return s;
  }

  // Drives a pair through a whole run and gives the first status that is
  // not ok.
  status shift_file(const std::filesystem::path& in, const std::filesystem::path& out) {
    file_pair pair;
    status s = open_pair(pair, in, out);
    if (s == status::ok) s = pair.shift_bytes();
    if (s == status::ok) s = pair.close_pair();
    return s;
  }
};

// Two files for the probe, in memory: the output is another file, or the
// input under another name, whose writes may reach the input only once
// flushed; the input is read through a cache that holds its first read
// until it is dropped. Each fault is one that a real output or input shows.
class fake_probe_files final : public probe_files {
 public:
  std::string input, output;
  bool aliased = false;             // the output is the input
  bool shows_once_flushed = false;  // writes reach the input only on a flush
  bool output_unreadable = false;
  bool refuses_emptying = false;    // and any other cut, as a sealed file does
  bool refuses_writing = false;     // takes no byte at all
  bool refuses_growing = false;     // takes no byte past its end
  bool second_read_fails = false;   // the input's read after its cache is dropped
  bool refuses_put_back = false;    // takes the probe, then no write again
  bool flush_fails = false;
  bool size_says_zero = false;      // a volume that tells no size
  bool cache_stays = false;         // a cache below the input that cannot be dropped
  int writes = 0;
  int times_set_back = 0;

  std::optional<std::size_t> read_input(std::span<unsigned char> buffer) override {
    if (!cache) {
      if (dropped && second_read_fails) return std::nullopt;
      cache = input;
    }
    return copy_out(*cache, buffer);
  }
  bool forget_input(std::size_t) override {
    if (cache_stays) return false;
    cache.reset();
    dropped = true;
    return true;
  }
  void restore_output_times() override { ++times_set_back; }
  std::optional<std::size_t> read_output(std::span<unsigned char> buffer) override {
    if (output_unreadable) return std::nullopt;
    return copy_out(aliased ? input : output, buffer);
  }
  std::optional<std::uint64_t> output_size() override {
    return size_says_zero ? 0 : static_cast<std::uint64_t>(target().size());
  }
  std::size_t write_output(std::span<const unsigned char> bytes) override {
    if (refuses_writing || (refuses_put_back && writes > 0)) return 0;
    ++writes;
    std::string& to = aliased && shows_once_flushed ? unflushed() : target();
    std::size_t n = bytes.size();
    if (refuses_growing) n = std::min(n, to.size());
    if (to.size() < n) to.resize(n);
    to.replace(0, n, reinterpret_cast<const char*>(bytes.data()), n);
    return n;
  }
  bool flush_output() override {
    if (flush_fails) return false;
    if (pending) input = *std::exchange(pending, std::nullopt);
    return true;
  }
  bool set_output_size(std::uint64_t size) override {
    if (refuses_emptying && size != target().size()) return false;
    target().resize(static_cast<std::size_t>(size));
    return true;
  }

 private:
  static std::size_t copy_out(const std::string& from, std::span<unsigned char> buffer) {
    const std::size_t n = std::min(from.size(), buffer.size());
    std::memcpy(buffer.data(), from.data(), n);
    return n;
  }
  std::string& target() { return aliased ? input : output; }
  std::string& unflushed() {
    if (!pending) pending = input;
    return *pending;
  }
  std::optional<std::string> cache, pending;
  bool dropped = false;
};

// Whatever the probe finds, the input ends as it was, and the output either
// emptied (ok) or byte for byte and at its size as it was; only a put-back
// that the output refuses leaves it changed, and says so.
TEST(probe_output, tells_the_input_from_another_file_by_its_bytes) {
  enum class stop_at { never, before_probe, after_write };
  struct probe_case {
    const char* name;
    fake_probe_files faults;
    probe_plan plan;
    status expected;
    std::string old_out = std::string(2000, 'o');
    stop_at stop = stop_at::never;
  };
  const probe_plan unknown{false, true}, different{true, false};
  const auto with = [](auto set) {
    fake_probe_files f;
    set(f);
    return f;
  };
  const fake_probe_files plain;
  const probe_case cases[] = {
      {"another file is emptied", plain, different, status::ok},
      {"another file, not known to be one, is emptied too", plain, unknown, status::ok},
      {"the input under another name", with([](auto& f) { f.aliased = true; }), different, status::same_file},
      {"the input, whose writes show once flushed", with([](auto& f) { f.aliased = f.shows_once_flushed = true; }),
       unknown, status::same_file},
      {"another file that refuses emptying is put back", with([](auto& f) { f.refuses_emptying = true; }),
       different, status::output_unusable},
      {"shorter than the probe and refusing to shrink: probed with its own length",
       with([](auto& f) { f.refuses_emptying = true; }), different, status::output_unusable, std::string(300, 'o')},
      {"shorter than the probe and refusing to grow", with([](auto& f) { f.refuses_growing = true; }), unknown,
       status::ok, std::string(300, 'o')},
      {"an empty output needs no probe", with([](auto& f) { f.refuses_writing = true; }), unknown, status::ok, ""},
      {"a size of 0 that the bytes belie: probed", with([](auto& f) { f.aliased = f.size_says_zero = true; }),
       unknown, status::same_file},
      {"an output that refuses writing is refused, unchanged", with([](auto& f) { f.refuses_writing = true; }),
       unknown, status::output_unusable},
      {"an output whose flush fails", with([](auto& f) { f.flush_fails = true; }), unknown, status::write_failed},
      {"the input that fails its second read", with([](auto& f) { f.second_read_fails = true; }), unknown,
       status::read_failed},
      {"a put-back refused is a failed write",
       with([](auto& f) { f.refuses_put_back = f.refuses_emptying = true; }), different, status::write_failed},
      {"another file that cannot be read back, known to be one", with([](auto& f) { f.output_unreadable = true; }),
       different, status::ok},
      {"another file that cannot be read back and refuses emptying",
       with([](auto& f) { f.output_unreadable = f.refuses_emptying = true; }), different, status::output_unusable},
      {"a file that cannot be read back, not known to be another",
       with([](auto& f) { f.aliased = f.output_unreadable = true; }), unknown, status::same_file},
      {"a cache that cannot be dropped proves nothing: refused, put back",
       with([](auto& f) { f.cache_stays = true; }), different, status::same_file},
      {"the input behind a cache that cannot be dropped", with([](auto& f) { f.aliased = f.cache_stays = true; }),
       unknown, status::same_file},
      {"an interrupt before the probe: nothing written", plain, unknown, status::interrupted,
       std::string(2000, 'o'), stop_at::before_probe},
      {"an interrupt during the probe: put back, not emptied", plain, unknown, status::interrupted,
       std::string(2000, 'o'), stop_at::after_write},
      {"an interrupt during the probe of the input: put back", with([](auto& f) { f.aliased = true; }), unknown,
       status::same_file, std::string(2000, 'o'), stop_at::after_write},
  };
  const std::string in = pattern(3 * 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_probe_files files = c.faults;
    files.input = in;
    files.output = c.old_out;
    const stop_fn stop = [&] {
      return c.stop == stop_at::before_probe || (c.stop == stop_at::after_write && files.writes > 0);
    };
    EXPECT_EQ(probe_output(files, 1000, c.plan, stop), c.expected);
    files.flush_output();  // whatever a later flush would still bring
    if (c.expected != status::write_failed) {
      EXPECT_EQ(files.input, in) << "the input changed";
    }
    if (!c.faults.aliased && c.expected != status::write_failed) {
      EXPECT_EQ(files.output, c.expected == status::ok ? "" : c.old_out);
    }
    if (c.stop == stop_at::before_probe || c.faults.refuses_writing) {
      EXPECT_EQ(files.writes, 0) << "the probe wrote";
    }
    // A put-back sets the times back; an emptied output keeps its new ones.
    if (c.expected == status::ok) {
      EXPECT_EQ(files.times_set_back, 0);
    } else if (files.writes > 0 && c.expected != status::write_failed) {
      EXPECT_EQ(files.times_set_back, 1);
    }
  }
}

TEST_F(file_pair_test, shifts_files_of_sizes_around_the_block_edges) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, block_size - 1, block_size, block_size + 1, 3 * block_size + 7}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern(size);
    write_file(input, bytes);
    ASSERT_EQ(shift_file(input, output), status::ok);
    EXPECT_EQ(read_file(output), shifted(bytes));
    EXPECT_EQ(read_file(input), bytes);
  }
}

TEST_F(file_pair_test, tells_the_bytes_done_once_a_block) {
  using counts = std::vector<std::uint64_t>;
  const std::pair<std::size_t, counts> cases[] = {
      {0, {}},
      {block_size, {block_size}},
      {2 * block_size + 1, {block_size, 2 * block_size, 2 * block_size + 1}},
  };
  for (const auto& [size, expected] : cases) {
    SCOPED_TRACE(size);
    write_file(input, pattern(size));
    file_pair pair;
    ASSERT_EQ(open_pair(pair, input, output), status::ok);
    counts seen;
    EXPECT_EQ(pair.shift_bytes([&seen](std::uint64_t done) { seen.push_back(done); }), status::ok);
    EXPECT_EQ(seen, expected);
  }
}

// Around the size from which a pass shares the file between threads, to a
// file and to a FIFO, whose bytes must come in order.
TEST_F(file_pair_test, shifts_files_whole_on_either_side_of_the_threaded_pass) {
  for (const std::uint64_t size : {parallel_pass_from - 1, parallel_pass_from, 2 * parallel_pass_from + 3}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern(static_cast<std::size_t>(size));
    write_file(input, bytes);
    write_file(output, std::string(static_cast<std::size_t>(size) + 5, 'x'));
    ASSERT_EQ(shift_file(input, output), status::ok);
    EXPECT_EQ(read_file(output), shifted(bytes));
  }
}

TEST_F(file_pair_test, reports_the_measured_size) {
  write_file(input, pattern(1000));
  file_pair pair;
  ASSERT_EQ(pair.open_input(input), status::ok);
  ASSERT_EQ(pair.measure_input(), status::ok);
  pair.prepare_pass();
  EXPECT_EQ(pair.input_size(), 1000U);
}

TEST_F(file_pair_test, empties_a_longer_existing_output) {
  write_file(input, "abc");
  write_file(output, pattern(10000));
  ASSERT_EQ(shift_file(input, output), status::ok);
  EXPECT_EQ(read_file(output), shifted("abc"));
}

TEST_F(file_pair_test, refuses_an_input_it_cannot_open) {
  std::filesystem::create_directory(dir / "folder");
  for (const auto& name : {"missing.bin", "folder"}) {
    SCOPED_TRACE(name);
    file_pair pair;
    EXPECT_EQ(pair.open_input(dir / name), status::input_unusable);
  }
}

TEST_F(file_pair_test, refuses_an_output_it_cannot_open_and_leaves_the_input) {
  write_file(input, "abc");
  std::filesystem::create_directory(dir / "folder");
  for (const auto& name : {"folder", "missing-folder/out.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shift_file(input, dir / name), status::output_unusable);
    EXPECT_EQ(read_file(input), "abc");
  }
}

TEST_F(file_pair_test, refuses_the_input_itself_by_any_name) {
  const std::string bytes = pattern(5000);
  write_file(input, bytes);
  std::filesystem::create_hard_link(input, dir / "hard-link.bin");
  std::vector<std::filesystem::path> spellings = {input, dir / "." / "in.bin", dir / "hard-link.bin"};
#ifdef _WIN32
  spellings.push_back(dir / "IN.BIN");  // Windows names ignore letter case
#endif
  std::error_code no_symlinks;  // Wine has none
  std::filesystem::create_symlink(input, dir / "symlink.bin", no_symlinks);
  if (!no_symlinks) spellings.push_back(dir / "symlink.bin");
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(shift_file(input, spelling), status::same_file);
    EXPECT_EQ(read_file(input), bytes);
  }
}

TEST_F(file_pair_test, fails_the_read_of_an_input_that_shrank_after_measuring) {
  const std::string bytes = pattern(600'000);
  write_file(input, bytes);
  write_file(output, pattern(900'000));  // longer than the input: cut to the bytes written
  file_pair pair;
  ASSERT_EQ(pair.open_input(input), status::ok);
  ASSERT_EQ(pair.measure_input(), status::ok);
  pair.prepare_pass();
  std::filesystem::resize_file(input, 300'001);
  ASSERT_EQ(pair.open_output(output), status::ok);
  EXPECT_EQ(pair.shift_bytes(), status::read_failed);
  EXPECT_EQ(pair.close_pair(), status::ok);
  EXPECT_EQ(read_file(output), shifted(bytes.substr(0, 300'001)));
}

// An input that grows during the pass would leave a copy of a prefix that
// passed for the whole file.
TEST_F(file_pair_test, fails_an_input_that_grew_after_measuring_and_keeps_what_was_read) {
  const std::string bytes = pattern(block_size + 10);
  write_file(input, bytes);
  file_pair pair;
  ASSERT_EQ(pair.open_input(input), status::ok);
  ASSERT_EQ(pair.measure_input(), status::ok);
  pair.prepare_pass();
  std::ofstream(input, std::ios::binary | std::ios::app) << "more";
  ASSERT_EQ(pair.open_output(output), status::ok);
  EXPECT_EQ(pair.shift_bytes(), status::read_failed);
  EXPECT_EQ(pair.close_pair(), status::ok);
  EXPECT_EQ(read_file(output), shifted(bytes));
  EXPECT_EQ(read_file(input), bytes + "more");
}

TEST_F(file_pair_test, confirms_the_end_of_an_input_that_kept_its_size) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, block_size}) {
    SCOPED_TRACE(size);
    write_file(input, pattern(size));
    file_pair pair;
    ASSERT_EQ(open_pair(pair, input, output), status::ok);
    EXPECT_EQ(pair.shift_bytes(), status::ok);
  }
}

#ifndef _WIN32
// Points the standard descriptor `which` at the open `fd` for one scope,
// and closes `fd`.
class scoped_standard_stream {
 public:
  scoped_standard_stream(int which, int fd) : which_(which), saved_(::dup(which)) {
    std::fflush(nullptr);
    EXPECT_GE(fd, 0);
    ::dup2(fd, which);
    ::close(fd);
    forget_standard_stream_facts();
  }
  ~scoped_standard_stream() {
    ::dup2(saved_, which_);
    ::close(saved_);
    forget_standard_stream_facts();
  }
  scoped_standard_stream(const scoped_standard_stream&) = delete;
  scoped_standard_stream& operator=(const scoped_standard_stream&) = delete;

 private:
  int which_;
  int saved_;
};

// Points standard output at `path` for one scope.
scoped_standard_stream standard_output_to(const std::filesystem::path& path) {
  return scoped_standard_stream(STDOUT_FILENO, ::open(path.c_str(), O_WRONLY | O_CLOEXEC));
}

// Standard output or error that is the input would take messages into it.
TEST_F(file_pair_test, knows_standard_output_that_is_the_input) {
  write_file(input, "abc");
  write_file(output, "");
  for (const bool onto_input : {false, true}) {
    const auto console = standard_output_to(onto_input ? input : output);
    file_pair pair;
    ASSERT_EQ(pair.open_input(input), status::ok);
    EXPECT_EQ(pair.input_is_standard_output(), onto_input);
  }
  EXPECT_EQ(read_file(input), "abc");
}

// A program being run cannot be opened for writing; read-only, it copies.
TEST_F(file_pair_test, copies_a_running_program) {
  const std::filesystem::path self = "/proc/self/exe";
  file_pair pair;
  ASSERT_EQ(open_pair(pair, self, output), status::ok);
  ASSERT_EQ(pair.shift_bytes(), status::ok);
  ASSERT_EQ(pair.close_pair(), status::ok);
  EXPECT_EQ(read_file(output), shifted(read_file(self)));
}

// Watchers of the input must not be told that it was written, nor an
// overlay copy it up: it is opened for reading only.
TEST_F(file_pair_test, never_opens_the_input_for_writing) {
  write_file(input, "abc");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, input.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0);
  ASSERT_EQ(shift_file(input, output), status::ok);
  alignas(inotify_event) char events[4096];
  const ssize_t got = ::read(watch, events, sizeof events);
  ::close(watch);
  ASSERT_GT(got, 0) << "the watch saw no close";
  for (ssize_t at = 0; at < got;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    EXPECT_EQ(event->mask & IN_CLOSE_WRITE, 0U);
    EXPECT_NE(event->mask & IN_CLOSE_NOWRITE, 0U);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
}

// Files of /proc report a size of 0 and still hold bytes.
TEST_F(file_pair_test, fails_an_input_whose_size_says_less_than_it_holds) {
  const std::filesystem::path sizeless = "/proc/self/oom_score_adj";
  file_pair pair;
  ASSERT_EQ(pair.open_input(sizeless), status::ok);
  ASSERT_EQ(pair.measure_input(), status::ok);
  pair.prepare_pass();
  ASSERT_EQ(pair.input_size(), 0U);
  ASSERT_EQ(pair.open_output(output), status::ok);
  EXPECT_EQ(pair.shift_bytes(), status::read_failed);
}

// An existing output that cannot be emptied is refused before the pass, as
// it was: written over, it would keep an older file's tail. The probe
// writes the output's first block before emptying it: a refused emptying
// puts that block back, for an output of the input's size too.
TEST_F(file_pair_test, refuses_an_output_that_cannot_be_emptied_and_leaves_it) {
  const std::string old_bytes = pattern(10'000);
  for (const std::string& bytes : {std::string("abc"), shifted(pattern(10'000)).substr(1) + "x"}) {
    SCOPED_TRACE(bytes.size());
    write_file(input, bytes);
    const int sealed = ::memfd_create("longer output", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(sealed, 0);
    ASSERT_EQ(::write(sealed, old_bytes.data(), old_bytes.size()), static_cast<ssize_t>(old_bytes.size()));
    ASSERT_EQ(::fcntl(sealed, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    const std::string path = "/proc/self/fd/" + std::to_string(sealed);
    EXPECT_EQ(shift_file(input, path), status::output_unusable);
    EXPECT_EQ(read_file(path), old_bytes);
    EXPECT_EQ(read_file(input), bytes);
    ::close(sealed);
  }
}

// A character device may never end (/dev/zero) or is no file at all (a
// terminal): it is refused, as standard input too.
TEST_F(file_pair_test, fails_to_measure_a_character_device) {
  for (const auto& device : {std::filesystem::path("/dev/zero"), std::filesystem::path("/dev/null")}) {
    SCOPED_TRACE(device);
    file_pair pair;
    ASSERT_EQ(pair.open_input(device), status::ok);
    EXPECT_EQ(pair.measure_input(), status::read_failed);
  }
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const scoped_standard_stream standard_input(STDIN_FILENO, null);
  file_pair pair;
  ASSERT_EQ(pair.open_input("-"), status::ok);
  EXPECT_EQ(pair.measure_input(), status::read_failed);
}

// The FIFO's writer comes only after the tool has begun to open it: the
// open waits for it instead of finding the FIFO empty.
TEST_F(file_pair_test, reads_a_fifo_to_its_end_from_a_late_writer) {
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  const std::string bytes = pattern(3 * block_size + 5);
  std::thread writer([&] {
    const int fifo = ::open(input.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    EXPECT_EQ(::write(fifo, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fifo);
  });
  file_pair pair;
  ASSERT_EQ(open_pair(pair, input, output), status::ok);
  EXPECT_EQ(pair.input_size(), std::nullopt);
  EXPECT_EQ(pair.shift_bytes(), status::ok);
  EXPECT_EQ(pair.close_pair(), status::ok);
  writer.join();
  EXPECT_EQ(read_file(output), shifted(bytes));
}

// Standard input that is a file is read from where it stands to its end;
// standard output that is a file is written from where it stands, never
// cut, and keeps appending when it was opened so.
TEST_F(file_pair_test, reads_and_writes_the_standard_streams_from_where_they_stand) {
  const std::string bytes = pattern(2 * block_size + 9);
  write_file(input, bytes);
  write_file(output, "old bytes that stay");
  const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::lseek(in, 100, SEEK_SET), 100);
  const scoped_standard_stream standard_input(STDIN_FILENO, in);
  const scoped_standard_stream standard_output(STDOUT_FILENO, ::open(output.c_str(), O_WRONLY | O_APPEND));
  file_pair pair;
  ASSERT_EQ(open_pair(pair, "-", "-"), status::ok);
  EXPECT_EQ(pair.input_size(), std::nullopt);
  EXPECT_EQ(pair.shift_bytes(), status::ok);
  EXPECT_EQ(pair.close_pair(), status::ok);
  EXPECT_EQ(read_file(output), "old bytes that stay" + shifted(bytes.substr(100)));
  EXPECT_EQ(read_file(input), bytes);
}

// Standard input that is the output, or standard output that is the
// input, is the same file: refused before a byte is written.
TEST_F(file_pair_test, refuses_standard_streams_that_are_the_other_file) {
  write_file(input, "abc");
  {
    const scoped_standard_stream standard_input(STDIN_FILENO, ::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    file_pair pair;
    EXPECT_EQ(open_pair(pair, "-", input), status::same_file);
  }
  {
    const scoped_standard_stream standard_output(STDOUT_FILENO, ::open(input.c_str(), O_WRONLY | O_APPEND));
    file_pair pair;
    EXPECT_EQ(open_pair(pair, input, "-"), status::same_file);
  }
  EXPECT_EQ(read_file(input), "abc");
}

// One socket as both standard streams (inetd, socket activation) is two
// streams: what is written goes to its peer. One pipe whose read end is
// standard input and write end standard output would read the tool's own
// output forever.
TEST_F(file_pair_test, takes_one_socket_for_two_streams_and_refuses_one_pipe) {
  int sockets[2], pipe_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  struct streams_case {
    const char* name;
    int in, out;
    status expected;
  };
  const streams_case cases[] = {
      {"one socket", sockets[0], sockets[0], status::ok},
      {"one pipe", pipe_ends[0], pipe_ends[1], status::same_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scoped_standard_stream standard_input(STDIN_FILENO, ::dup(c.in));
    const scoped_standard_stream standard_output(STDOUT_FILENO, ::dup(c.out));
    file_pair pair;
    EXPECT_EQ(open_pair(pair, "-", "-"), c.expected);
  }
  for (const int fd : {sockets[0], sockets[1], pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

// A stream has no permission bits worth copying: its copy is made as a
// shell's redirection makes a file.
TEST_F(file_pair_test, gives_a_copy_of_a_stream_the_bits_of_a_new_file) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[1]);
  const scoped_standard_stream standard_input(STDIN_FILENO, ends[0]);
  const mode_t old_mask = ::umask(022);
  const status s = shift_file("-", output);
  ::umask(old_mask);
  EXPECT_EQ(s, status::ok);
  struct stat info {};
  ASSERT_EQ(::stat(output.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644U);
}

// Sets the process's umask for one scope.
class scoped_umask {
 public:
  explicit scoped_umask(mode_t mask) : old_(::umask(mask)) {}
  ~scoped_umask() { ::umask(old_); }
  scoped_umask(const scoped_umask&) = delete;
  scoped_umask& operator=(const scoped_umask&) = delete;

 private:
  mode_t old_;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST_F(file_pair_test, gives_a_new_output_the_permission_bits_of_the_input) {
  struct mode_case {
    const char* name;
    mode_t input_mode, mask;
    int existing_output_mode;  // -1: no output exists
    mode_t output_mode;
  };
  const mode_case cases[] = {
      {"private input, private output", 0600, 022, -1, 0600},
      {"the umask still applies", 0666, 022, -1, 0644},
      {"a stricter umask applies too", 0644, 077, -1, 0600},
      {"set-user-ID and set-group-ID are not passed on", 06755, 022, -1, 0755},
      {"an existing output keeps its own", 0600, 022, 0644, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(output);
    write_file(input, "abc");
    ASSERT_EQ(::chmod(input.c_str(), c.input_mode), 0);
    if (c.existing_output_mode >= 0) {
      write_file(output, "old");
      ASSERT_EQ(::chmod(output.c_str(), static_cast<mode_t>(c.existing_output_mode)), 0);
    }
    const scoped_umask mask(c.mask);
    ASSERT_EQ(shift_file(input, output), status::ok);
    EXPECT_EQ(mode_of(output), c.output_mode);
    EXPECT_EQ(read_file(output), shifted("abc"));
  }
}

TEST_F(file_pair_test, refuses_standard_outputs_own_file_and_leaves_it) {
  write_file(input, "abc");
  write_file(output, "console so far");
  {
    const auto console = standard_output_to(output);
    EXPECT_EQ(shift_file(input, output), status::output_unusable);
  }
  EXPECT_EQ(read_file(output), "console so far");
  EXPECT_EQ(read_file(input), "abc");
}

TEST_F(file_pair_test, shares_the_null_device_with_standard_output) {
  write_file(input, "abc");
  const auto console = standard_output_to("/dev/null");
  EXPECT_EQ(shift_file(input, "/dev/null"), status::ok);
}

TEST_F(file_pair_test, fails_the_write_to_a_full_device) {
  for (const std::size_t size : {std::size_t{3}, std::size_t{parallel_pass_from + 1}}) {
    SCOPED_TRACE(size);
    write_file(input, pattern(size));
    file_pair pair;
    ASSERT_EQ(open_pair(pair, input, "/dev/full"), status::ok);
    EXPECT_EQ(pair.shift_bytes(), status::write_failed);
    EXPECT_EQ(pair.bytes_written(), 0U);
  }
}

// The failures of a pass that the threads share, on inputs of many blocks.
// Each ends with the output cut back to the bytes the pass counts as
// written, which must then hold shifted input bytes and nothing else.
class threaded_pass_test : public file_pair_test {
 protected:
  static constexpr std::size_t size = 48 * block_size + 123;
  const std::string bytes = pattern(size);

  void SetUp() override {
    if (pass_threads() < 2) GTEST_SKIP() << "one core: every pass runs on one thread";
    write_file(input, bytes);
  }

  // Opens the pair on `out`, lets `between` change the files after the input
  // is measured, and runs the pass.
  status shift_failing(file_pair& pair, const std::filesystem::path& out, const std::function<void()>& between = {}) {
    EXPECT_EQ(pair.open_input(input), status::ok);
    EXPECT_EQ(pair.measure_input(), status::ok);
    pair.prepare_pass();
    if (between) between();
    EXPECT_EQ(pair.open_output(out), status::ok);
    return pair.shift_bytes();
  }

  // Closes the pair, which cuts the output to the written count, and checks
  // what stays.
  void expect_whole_prefix(file_pair& pair, const std::filesystem::path& out, std::uint64_t at_most) {
    EXPECT_LE(pair.bytes_written(), at_most);
    EXPECT_EQ(pair.close_pair(), status::ok);
    EXPECT_EQ(read_file(out), shifted(bytes.substr(0, static_cast<std::size_t>(pair.bytes_written()))));
  }
};

TEST_F(threaded_pass_test, stops_at_an_input_that_shrank) {
  constexpr std::size_t shrunk = 11 * block_size + block_size / 2;
  file_pair pair;
  EXPECT_EQ(shift_failing(pair, output, [&] { std::filesystem::resize_file(input, shrunk); }), status::read_failed);
  expect_whole_prefix(pair, output, shrunk);
}

// Ignores one signal for a scope, as the tool does with SIGPIPE and
// SIGXFSZ, so that the failing write returns an error instead.
class scoped_ignored_signal {
 public:
  explicit scoped_ignored_signal(int signal) : signal_(signal), old_(std::signal(signal, SIG_IGN)) {}
  ~scoped_ignored_signal() { std::signal(signal_, old_); }
  scoped_ignored_signal(const scoped_ignored_signal&) = delete;
  scoped_ignored_signal& operator=(const scoped_ignored_signal&) = delete;

 private:
  int signal_;
  void (*old_)(int);
};

TEST_F(threaded_pass_test, stops_at_the_file_size_limit) {
  constexpr rlim_t limit = 9 * block_size + 1000;
  const scoped_ignored_signal no_xfsz(SIGXFSZ);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit lowered = old;
  lowered.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  file_pair pair;
  const status s = shift_failing(pair, output);
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(s, status::write_failed);
  expect_whole_prefix(pair, output, limit);
}

// A file system of 1 MiB, mounted in the test's folder and unmounted
// whatever happens.
class small_file_system {
 public:
  explicit small_file_system(const std::filesystem::path& where) : where_(where) {
    std::filesystem::create_directory(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=1m") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~small_file_system() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  small_file_system(const small_file_system&) = delete;
  small_file_system& operator=(const small_file_system&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  std::string error_;
};

TEST_F(threaded_pass_test, stops_at_a_full_file_system) {
  const small_file_system full(dir / "small");
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << full.error();
  const auto out = dir / "small" / "out.bin";
  file_pair pair;
  EXPECT_EQ(shift_failing(pair, out), status::write_failed);
  expect_whole_prefix(pair, out, 1 << 20);
  pair = file_pair();  // closed before the unmount
}

// The output is a FIFO whose reader takes a few blocks and goes away: the
// writes then fail, and the reader got shifted input bytes in order.
TEST_F(threaded_pass_test, stops_when_the_reader_of_a_fifo_goes_away) {
  const scoped_ignored_signal no_pipe_signal(SIGPIPE);
  ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
  // Opened first, so that the pass's open for writing does not wait.
  const int fifo = ::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  ::fcntl(fifo, F_SETFL, 0);
  // A writer of the test's own, so that the reader finds no end before the
  // pass has opened the FIFO: it would go away, and the pass's open for
  // writing would wait for a reader for ever.
  const int own_writer = ::open(output.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(own_writer, 0);
  std::string received;
  std::thread reader([&] {
    std::vector<char> chunk(block_size);
    while (received.size() < 3 * block_size) {
      const ssize_t n = ::read(fifo, chunk.data(), chunk.size());
      if (n > 0) received.append(chunk.data(), static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) break;
    }
    ::close(fifo);
  });
  file_pair pair;
  const status s = shift_failing(pair, output);
  reader.join();
  ::close(own_writer);
  EXPECT_EQ(s, status::write_failed);
  // The pipe took bytes that the reader, gone, never read: the count covers
  // what it received and may pass it.
  EXPECT_GE(pair.bytes_written(), received.size());
  EXPECT_EQ(received, shifted(bytes.substr(0, received.size())));
}
#endif

}  // namespace
}  // namespace hiflip
