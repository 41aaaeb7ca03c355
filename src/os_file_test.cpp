#include "os_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "../tests/support/files.hpp"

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

}  // namespace
}  // namespace hiflip
