#include "os_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "../tests/support/files.hpp"
#include "os_identity.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

namespace hiflip {
namespace {

using testing::read_file;
using testing::temp_dir;
using testing::write_file;

// Opens `path` as an output whether or not this open makes it.
os_file open_output(const std::filesystem::path& path, const os_file& model) {
  bool created = false;
  return os_file::open_unemptied(path, model, created);
}

TEST(os_file, tells_whether_the_output_open_made_the_file) {
  temp_dir dir;
  write_file(dir / "in", "input");
  write_file(dir / "old", "old");
  const os_file input = os_file::open_existing(dir / "in");
  ASSERT_TRUE(input.is_open());
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "a missing file" : "an existing file");
    bool created = !fresh;
    const os_file output = os_file::open_unemptied(dir / (fresh ? "new" : "old"), input, created);
    ASSERT_TRUE(output.is_open());
    EXPECT_EQ(created, fresh);
  }
  EXPECT_EQ(read_file(dir / "old"), "old") << "opening emptied the file";
}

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
    os_file output = open_output(dir / "out", input);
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

// An identity that cannot be read might be the input's: never "different".
TEST(os_file, takes_a_file_it_cannot_identify_for_the_same_file) {
  temp_dir dir;
  write_file(dir / "in", "input");
  const os_file input = os_file::open_existing(dir / "in");
  ASSERT_TRUE(input.is_open());
  const os_file closed;
  EXPECT_TRUE(closed.is_same_file(input));
  EXPECT_TRUE(input.is_same_file(closed));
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

  os_file output = open_output(dir / "out", input);
  ASSERT_TRUE(output.is_open());
  const std::string tail = "ab", head = "xyz";
  ASSERT_EQ(output.write_all_at({reinterpret_cast<const unsigned char*>(tail.data()), tail.size()}, 5), tail.size());
  ASSERT_EQ(output.write_all_at({reinterpret_cast<const unsigned char*>(head.data()), head.size()}, 0), head.size());
  EXPECT_EQ(read_file(dir / "out"), std::string("xyz\0\0ab", 7)) << "the gap reads as zeros";
  ASSERT_TRUE(output.set_size(4));
  EXPECT_EQ(read_file(dir / "out"), std::string("xyz\0", 4));
  ASSERT_TRUE(output.set_size(0));
  EXPECT_EQ(read_file(dir / "out"), "");
  EXPECT_EQ(read_file(dir / "in"), "0123456789");
}

#ifdef _WIN32
TEST(os_file, refuses_an_input_with_the_read_only_attribute) {
  temp_dir dir;
  write_file(dir / "in", "input");
  EXPECT_TRUE(os_file::open_existing(dir / "in").is_open());
  std::filesystem::permissions(dir / "in", std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                               std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  EXPECT_FALSE(os_file::open_existing(dir / "in").is_open());
  std::filesystem::permissions(dir / "in", std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
}

// Held for reading only, the input stays open to programs that share only
// reads with others (cmd's `type`, say), and a running program is an input.
TEST(os_file, holds_the_input_as_a_reader_that_others_can_share) {
  temp_dir dir;
  write_file(dir / "in", "input");
  const os_file input = os_file::open_existing(dir / "in");
  ASSERT_TRUE(input.is_open());
  const HANDLE reader = ::CreateFileW((dir / "in").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "error " << ::GetLastError();
  if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);

  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0U);
  EXPECT_TRUE(os_file::open_existing(self).is_open());
}

// A named pipe has no size: it opens as an input, a stream read to the end
// that its server makes by closing it, or by flushing and disconnecting it
// as the platform's documentation says. The pipe folder takes no bytes, so
// it is no output.
TEST(os_file, reads_a_named_pipe_as_a_stream_and_refuses_the_pipe_folder) {
  const std::wstring name = L"\\\\.\\pipe\\hiflip-test-" + std::to_wstring(::GetCurrentProcessId());
  for (const bool disconnects : {false, true}) {
    SCOPED_TRACE(disconnects ? "the server disconnects" : "the server closes");
    const HANDLE server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, 0, 1, 512, 512, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << "error " << ::GetLastError();
    os_file input = os_file::open_existing(name);
    EXPECT_TRUE(input.is_open()) << "taken for a read-only file";
    EXPECT_FALSE(input.end_position()) << "a pipe has no end";
    EXPECT_TRUE(input.is_stream());
    DWORD put = 0;
    EXPECT_TRUE(::WriteFile(server, "abc", 3, &put, nullptr));
    unsigned char bytes[8];
    EXPECT_EQ(input.read_some(bytes), std::optional<std::size_t>(3));
    if (disconnects) {
      ::FlushFileBuffers(server);
      ::DisconnectNamedPipe(server);
    }
    ::CloseHandle(server);
    EXPECT_EQ(input.read_some(bytes), std::optional<std::size_t>(0)) << "the server's end is the stream's";
  }
  const os_file model;
  bool created = false;
  EXPECT_FALSE(os_file::open_unemptied(L"\\\\.\\pipe\\", model, created).is_open());
}

// A pipe holds no file's bytes, whichever of the two is asked about.
TEST(os_file, never_takes_a_pipe_for_a_disk_file) {
  temp_dir dir;
  write_file(dir / "in", "input");
  const os_file file = os_file::open_existing(dir / "in");
  HANDLE read_end, write_end;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  const HANDLE saved = ::GetStdHandle(STD_INPUT_HANDLE);
  ::SetStdHandle(STD_INPUT_HANDLE, read_end);
  const os_file pipe = os_file::standard_input();
  ::SetStdHandle(STD_INPUT_HANDLE, saved);
  ::CloseHandle(read_end);
  ::CloseHandle(write_end);
  ASSERT_TRUE(file.is_open() && pipe.is_open());
  EXPECT_EQ(file.compare_with(pipe).answer, sameness::different);
  EXPECT_EQ(pipe.compare_with(file).answer, sameness::different);
}

// Two anonymous pipes as standard input and output (`hiflip - -` in a
// pipeline) show no file identity, and neither holds a file: not the same.
// One pipe's two ends are one pipe: the run would read its own output.
TEST(os_file, tells_one_pipe_as_both_streams_from_two_pipes) {
  for (const bool one_pipe : {false, true}) {
    SCOPED_TRACE(one_pipe ? "one pipe" : "two pipes");
    HANDLE in_read, in_write, out_read, out_write;
    ASSERT_TRUE(::CreatePipe(&in_read, &in_write, nullptr, 0));
    ASSERT_TRUE(::CreatePipe(&out_read, &out_write, nullptr, 0));
    const HANDLE saved_input = ::GetStdHandle(STD_INPUT_HANDLE), saved_output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_INPUT_HANDLE, in_read);
    ::SetStdHandle(STD_OUTPUT_HANDLE, one_pipe ? in_write : out_write);
    const os_file input = os_file::standard_input(), output = os_file::standard_output();
    const bool input_is_output = input.is_standard_output();
    ::SetStdHandle(STD_INPUT_HANDLE, saved_input);
    ::SetStdHandle(STD_OUTPUT_HANDLE, saved_output);
    for (const HANDLE h : {in_read, in_write, out_read, out_write}) ::CloseHandle(h);
    ASSERT_TRUE(input.is_open());
    ASSERT_TRUE(output.is_open());
    EXPECT_EQ(output.compare_with(input).answer, one_pipe ? sameness::same : sameness::different);
    EXPECT_EQ(input.compare_with(output).answer, one_pipe ? sameness::same : sameness::different);
    EXPECT_EQ(input_is_output, one_pipe);
  }
}
#else
// Closes one standard descriptor for a scope and gives it back after.
class scoped_closed_descriptor {
 public:
  explicit scoped_closed_descriptor(int fd) : fd_(fd), saved_(::dup(fd)) { ::close(fd); }
  ~scoped_closed_descriptor() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }
  scoped_closed_descriptor(const scoped_closed_descriptor&) = delete;
  scoped_closed_descriptor& operator=(const scoped_closed_descriptor&) = delete;

 private:
  int fd_, saved_;
};

// A file on descriptor 1 would receive the console messages.
TEST(os_file, never_leaves_a_file_on_a_standard_descriptor) {
  temp_dir dir;
  write_file(dir / "in", "input");
  for (const int fd : {0, 1, 2}) {
    SCOPED_TRACE(fd);
    const scoped_closed_descriptor closed(fd);
    os_file input = os_file::open_existing(dir / "in");
    os_file output = open_output(dir / "out", input);
    ASSERT_TRUE(input.is_open() && output.is_open());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "a file took the closed descriptor";
  }
}

// A device is its device number: a second node of /dev/null's number is
// /dev/null, whatever its inode.
TEST(os_file, knows_a_device_by_its_number_under_another_node) {
  temp_dir dir;
  struct stat null_info {};
  ASSERT_EQ(::stat("/dev/null", &null_info), 0);
  if (::mknod((dir / "null").c_str(), S_IFCHR | 0666, null_info.st_rdev) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  os_file node = open_output(dir / "null", os_file::open_existing("/dev/null"));
  if (!node.is_open()) GTEST_SKIP() << "the temporary folder's file system refuses device nodes";
  EXPECT_TRUE(node.is_same_file(os_file::open_existing("/dev/null")));
  EXPECT_FALSE(node.is_same_file(os_file::open_existing("/dev/zero")));
}

// A block device whose layers the system does not tell (no such device in
// sysfs) might hold any file's bytes: unknown, either way round.
TEST(os_file, takes_a_device_whose_layers_cannot_be_read_for_unknown) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  const dev_t absent = makedev(7, 0xFFFFF);  // a loop device of the highest number
  if (::access("/sys/dev/block/7:1048575", F_OK) == 0) GTEST_SKIP() << "that loop device exists here";
  temp_dir dir;
  write_file(dir / "in", "input");
  if (::mknod((dir / "node").c_str(), S_IFBLK | 0600, absent) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  const os_file input = os_file::open_existing(dir / "in");
  const os_file node = os_file::open_to_compare(dir / "node");
  ASSERT_TRUE(input.is_open() && node.is_open());
  EXPECT_EQ(node.compare_with(input).answer, sameness::unknown);
  EXPECT_EQ(input.compare_with(node).answer, sameness::unknown);
  // A pipe keeps no file's bytes: it is told from the device by its kind,
  // whatever lies below the device.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int node_path = ::open((dir / "node").c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(node_path, 0);
  EXPECT_EQ(compare_storage(ends[0], node_path), sameness::different);
  EXPECT_EQ(compare_storage(node_path, ends[1]), sameness::different);
  for (const int fd : {ends[0], ends[1], node_path}) ::close(fd);
}

#ifdef F_SETPIPE_SZ
// A pipe narrower than asked for is widened to that; a wider one is left
// as it is.
TEST(os_file, widens_a_pipe_to_the_size_asked_and_never_narrows_one) {
  temp_dir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The test's own end, so that opening the FIFO does not wait for a writer.
  const int writer = ::open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "x", 1), 1);
  os_file fifo = os_file::open_existing(dir / "fifo");
  ASSERT_TRUE(fifo.is_open());
  // Both within the 1 MiB that the system lets anyone ask for.
  constexpr int asked = 256 << 10, wider = 1 << 20;
  if (::fcntl(writer, F_SETPIPE_SZ, 64 << 10) < 0) GTEST_SKIP() << "this system sets no pipe's size";
  fifo.widen_pipe(asked);
  EXPECT_EQ(::fcntl(writer, F_GETPIPE_SZ), asked) << "not widened";
  if (::fcntl(writer, F_SETPIPE_SZ, wider) != wider) GTEST_SKIP() << "this system limits a pipe to less than 1 MiB";
  fifo.widen_pipe(asked);
  EXPECT_EQ(::fcntl(writer, F_GETPIPE_SZ), wider) << "narrowed";
  ::close(writer);
}
#endif

// A file system mounted in the test's folder, detached when the test ends.
class scoped_tmpfs {
 public:
  explicit scoped_tmpfs(const std::filesystem::path& where) : where_(where) {
    std::filesystem::create_directories(where);
    made_ = ::mount("hiflip-test", where.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~scoped_tmpfs() {
    if (made_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  scoped_tmpfs(const scoped_tmpfs&) = delete;
  scoped_tmpfs& operator=(const scoped_tmpfs&) = delete;
  bool made() const { return made_; }

 private:
  std::filesystem::path where_;
  bool made_;
};

// A FUSE mirror shows a file with its inode number, size and time under
// another device number; a copy on a second fresh tmpfs may show the same
// number and size, and the time only to the second when its copier kept
// less. Only a time equal to the nanosecond makes them perhaps one file.
TEST(os_file, takes_a_mirrored_file_for_perhaps_another_only_at_the_same_nanosecond) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  if (::access("/usr/bin/bindfs", X_OK) != 0) GTEST_SKIP() << "needs bindfs, which is not installed";
  temp_dir dir;
  const scoped_tmpfs first(dir / "a"), second(dir / "b");
  if (!first.made() || !second.made()) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  write_file(dir / "a/x", "seen twice");
  write_file(dir / "b/x", "seen twice");
  struct stat a {}, b {};
  ASSERT_EQ(::stat((dir / "a/x").c_str(), &a), 0);
  ASSERT_EQ(::stat((dir / "b/x").c_str(), &b), 0);
  if (a.st_ino != b.st_ino) GTEST_SKIP() << "this kernel numbers tmpfs inodes across mounts";
  std::filesystem::create_directories(dir / "mirror");
  const std::string mount_mirror = "/usr/bin/bindfs " + (dir / "a").string() + " " + (dir / "mirror").string();
  if (std::system(mount_mirror.c_str()) != 0) GTEST_SKIP() << "bindfs could not mount";
  struct mirror_case {
    const char* name;
    long nanoseconds;  // of the copy's time, after the mirrored file's second
    sameness expected;
  };
  const mirror_case cases[] = {
      {"the same time to the nanosecond", a.st_mtim.tv_nsec, sameness::perhaps},
      {"the same second, another nanosecond", (a.st_mtim.tv_nsec + 1) % 1'000'000'000, sameness::different},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const timespec times[2] = {{0, UTIME_OMIT}, {a.st_mtim.tv_sec, c.nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "b/x").c_str(), times, 0), 0);
    const os_file mirrored = os_file::open_existing(dir / "mirror/x");
    const os_file copy = os_file::open_existing(dir / "b/x");
    ASSERT_TRUE(mirrored.is_open() && copy.is_open());
    EXPECT_EQ(mirrored.compare_with(copy).answer, c.expected);
    EXPECT_EQ(copy.compare_with(mirrored).answer, c.expected);
  }
  ::umount2((dir / "mirror").c_str(), MNT_DETACH);
}
#endif

TEST(os_file, tells_a_file_with_offsets_from_one_written_in_order) {
  temp_dir dir;
  write_file(dir / "in", "abc");
  os_file input = os_file::open_existing(dir / "in");
  ASSERT_TRUE(input.is_open());
  EXPECT_TRUE(input.is_positional()) << "a regular file";
  EXPECT_TRUE(open_output(dir / "new", input).is_positional()) << "a new, empty file";
  EXPECT_FALSE(os_file().is_positional()) << "a closed file";
#ifndef _WIN32
  // A writer of the test's own, with a byte written, so that opening the
  // FIFO does not wait for one.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int writer = ::open((dir / "fifo").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "x", 1), 1);
  for (const char* in_order : {"fifo", "/dev/null", "/dev/full"}) {
    SCOPED_TRACE(in_order);
    const os_file file = os_file::open_existing(dir / in_order);
    EXPECT_FALSE(file.is_positional());
    // Only the FIFO is a stream, read to its end; the devices have no end.
    EXPECT_EQ(file.is_stream(), in_order == std::string("fifo"));
  }
  ::close(writer);
#else
  EXPECT_FALSE(os_file::open_existing("NUL").is_positional()) << "the null device";
  EXPECT_FALSE(os_file::open_existing("NUL").is_stream()) << "the null device";
#endif

  EXPECT_FALSE(input.is_stream()) << "a regular file";
}

}  // namespace
}  // namespace hiflip
