#include "file_pair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tests/support/files.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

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

  // Drives a pair through a whole run and gives the first status that is
  // not ok.
  status shift_file(const std::filesystem::path& in, const std::filesystem::path& out) {
    file_pair pair;
    status s = pair.open_input(in);
    if (s == status::ok) s = pair.measure_input();
    if (s == status::ok) s = pair.open_output(out);
    if (s == status::ok) s = pair.shift_bytes();
    if (s == status::ok) s = pair.close_pair();
    return s;
  }
};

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
    ASSERT_EQ(pair.open_input(input), status::ok);
    ASSERT_EQ(pair.measure_input(), status::ok);
    ASSERT_EQ(pair.open_output(output), status::ok);
    counts seen;
    EXPECT_EQ(pair.shift_bytes([&seen](std::uint64_t done) { seen.push_back(done); }), status::ok);
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(file_pair_test, reports_the_measured_size) {
  write_file(input, pattern(1000));
  file_pair pair;
  ASSERT_EQ(pair.open_input(input), status::ok);
  ASSERT_EQ(pair.measure_input(), status::ok);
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
  file_pair pair;
  ASSERT_EQ(pair.open_input(input), status::ok);
  ASSERT_EQ(pair.measure_input(), status::ok);
  std::filesystem::resize_file(input, 300'001);
  ASSERT_EQ(pair.open_output(output), status::ok);
  EXPECT_EQ(pair.shift_bytes(), status::read_failed);
  EXPECT_EQ(pair.close_pair(), status::ok);
  EXPECT_EQ(read_file(output), shifted(bytes.substr(0, 300'001)));
}

#ifndef _WIN32
TEST_F(file_pair_test, fails_to_measure_an_input_without_an_end) {
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  file_pair pair;
  ASSERT_EQ(pair.open_input(input), status::ok);
  EXPECT_EQ(pair.measure_input(), status::read_failed);
}

TEST_F(file_pair_test, fails_the_write_to_a_full_device) {
  write_file(input, "abc");
  EXPECT_EQ(shift_file(input, "/dev/full"), status::write_failed);
}
#endif

}  // namespace
}  // namespace hiflip
