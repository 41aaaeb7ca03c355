#include "os_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "../tests/support/files.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace hiflip {
namespace {

using testing::read_file;
using testing::temp_dir;
using testing::write_file;

// The same-file test must hold for the files that were opened, whatever
// the name points at by the time it is made: otherwise a name swapped
// between the opening and the test lets the tool empty its own input.
TEST(os_file, knows_an_open_file_by_identity_after_its_name_is_swapped) {
  temp_dir dir;
  write_file(dir / "in", "input");
  write_file(dir / "other", "other");
  struct swap_case {
    const char* name;
    const char* opened_as_output;  // what "out" names when the output opens
    const char* swapped_in;        // what "out" names when the files are compared
    bool same;
  };
  const swap_case cases[] = {
      {"opened as the input, then the name moves away", "in", "other", true},
      {"opened as another file, then the name moves to the input", "other", "in", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_file input = os_file::open_existing(dir / "in");
    ASSERT_TRUE(input.is_open());
    std::filesystem::remove(dir / "out");
    std::filesystem::remove(dir / "moved");
    std::filesystem::create_hard_link(dir / c.opened_as_output, dir / "out");
    os_file output = os_file::open_unemptied(dir / "out", input);
    ASSERT_TRUE(output.is_open());
    // Moved away rather than deleted: Windows keeps the name of an open
    // file that is deleted until the file closes.
    std::error_code open_files_stay;
    std::filesystem::rename(dir / "out", dir / "moved", open_files_stay);
    if (open_files_stay) GTEST_SKIP() << "this system cannot rename an open file (Wine): " << open_files_stay.message();
    std::filesystem::create_hard_link(dir / c.swapped_in, dir / "out");
    EXPECT_EQ(output.is_same_file(input), c.same);
    EXPECT_EQ(read_file(dir / "in"), "input") << "opening emptied the file";
  }
}

TEST(os_file, reads_and_writes_at_offsets_and_sets_the_size) {
  temp_dir dir;
  write_file(dir / "in", "0123456789");
  os_file input = os_file::open_existing(dir / "in");
  ASSERT_TRUE(input.is_open());
  struct read_case {
    std::uint64_t offset;
    std::size_t wanted;
    std::string got;
  };
  const read_case reads[] = {{3, 4, "3456"}, {8, 4, "89"}, {10, 4, ""}, {1ULL << 40, 4, ""}, {0, 10, "0123456789"}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.offset);
    std::string buffer(r.wanted, '\0');
    const auto got = input.read_at({reinterpret_cast<unsigned char*>(buffer.data()), buffer.size()}, r.offset);
    ASSERT_TRUE(got);
    EXPECT_EQ(buffer.substr(0, *got), r.got);
  }

  os_file output = os_file::open_unemptied(dir / "out", input);
  ASSERT_TRUE(output.is_open());
  const std::string tail = "ab", head = "xyz";
  ASSERT_TRUE(output.write_all_at({reinterpret_cast<const unsigned char*>(tail.data()), tail.size()}, 5));
  ASSERT_TRUE(output.write_all_at({reinterpret_cast<const unsigned char*>(head.data()), head.size()}, 0));
  EXPECT_EQ(read_file(dir / "out"), std::string("xyz\0\0ab", 7)) << "the gap reads as zeros";
  ASSERT_TRUE(output.set_size(4));
  EXPECT_EQ(read_file(dir / "out"), std::string("xyz\0", 4));
  ASSERT_TRUE(output.set_size(0));
  EXPECT_EQ(read_file(dir / "out"), "");
  EXPECT_EQ(read_file(dir / "in"), "0123456789");
}

TEST(os_file, tells_a_file_with_offsets_from_one_written_in_order) {
  temp_dir dir;
  write_file(dir / "in", "abc");
  os_file input = os_file::open_existing(dir / "in");
  ASSERT_TRUE(input.is_open());
  EXPECT_TRUE(input.is_positional()) << "a regular file";
  EXPECT_TRUE(os_file::open_unemptied(dir / "new", input).is_positional()) << "a new, empty file";
  EXPECT_FALSE(os_file().is_positional()) << "a closed file";
#ifndef _WIN32
  // Opened for reading and writing, so the FIFO's open waits for no peer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* in_order : {"fifo", "/dev/null", "/dev/full"}) {
    SCOPED_TRACE(in_order);
    EXPECT_FALSE(os_file::open_existing(dir / in_order).is_positional());
  }
#else
  EXPECT_FALSE(os_file::open_existing("NUL").is_positional()) << "the null device";
#endif
}

}  // namespace
}  // namespace hiflip
