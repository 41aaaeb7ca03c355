// The input under the names that mounts and devices give it: the same bytes
// behind another device number, a loop device, a second device node, a bind
// mount, an overlay or a FUSE mirror must be refused as the same file and
// left as they were, while different files that share an inode number on
// two file systems must still copy. Each test makes its mounts and loop
// devices in a temporary folder and removes them however it ends; it skips
// when not root or when the kernel refuses them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../support/files.hpp"
#include "launch.hpp"
#include "runner.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hiflip::testing {
namespace {

namespace fs = std::filesystem;

const std::string error3 = "Error 3: Input and output are the same file.\n";
const std::string success =
    "Working... this might take some time depending on the size of the file... \nSuccces!\n";

// A mount made for one test and detached when the test ends.
class scoped_mount {
 public:
  scoped_mount(const char* source, const fs::path& target, const char* type, unsigned long flags,
               const std::string& options = "") {
    std::error_code ignored;
    fs::create_directories(target, ignored);
    if (::mount(source, target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) == 0) {
      target_ = target;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~scoped_mount() {
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }
  scoped_mount(const scoped_mount&) = delete;
  scoped_mount& operator=(const scoped_mount&) = delete;

  bool made() const { return !target_.empty(); }
  const std::string& why() const { return why_; }

 private:
  fs::path target_;
  std::string why_;
};

// A loop device over a file, detached when the test ends.
class scoped_loop {
 public:
  explicit scoped_loop(const fs::path& backing) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int file = ::open(backing.c_str(), O_RDWR | O_CLOEXEC);
    // Another program may take the free device first: ask again.
    for (int attempt = 0; attempt < 10 && control >= 0 && file >= 0 && fd_ < 0; ++attempt) {
      const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) break;
      path_ = "/dev/loop" + std::to_string(number);
      const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0 && ::ioctl(fd, LOOP_SET_FD, file) == 0) {
        fd_ = fd;
      } else {
        why_ = std::strerror(errno);
        if (fd >= 0) ::close(fd);
      }
    }
    if (fd_ < 0 && why_.empty()) why_ = std::strerror(errno);
    if (file >= 0) ::close(file);
    if (control >= 0) ::close(control);
  }
  ~scoped_loop() {
    if (fd_ < 0) return;
    ::ioctl(fd_, LOOP_CLR_FD, 0);
    ::close(fd_);
  }
  scoped_loop(const scoped_loop&) = delete;
  scoped_loop& operator=(const scoped_loop&) = delete;

  bool made() const { return fd_ >= 0; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_, why_;
};

struct alias_case {
  const char* name;
  std::string input, output;
};

class mounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (crlf) GTEST_SKIP() << "mounts and devices are the Linux build's";
    if (::geteuid() != 0) GTEST_SKIP() << "mounts and loop devices need root";
    // A file system of the test's own, which takes device nodes and an
    // overlay's layers wherever the temporary folder lies.
    root_.emplace("hiflip-test", dir / "fs", "tmpfs", 0, "size=16m");
    if (!root_->made()) GTEST_SKIP() << "cannot mount a tmpfs: " << root_->why();
  }

  fs::path at(const std::string& name) const { return dir / "fs" / name; }

  launch_result run_tool(const std::string& input, const std::string& output) const {
    return launch(tool_command, {input, output}, dir.path(), child_setup::plain);
  }

  // Runs each case, which must be refused as the same file, and checks
  // that `kept` keeps its bytes.
  void expect_refused(const std::vector<alias_case>& cases, const fs::path& kept) const {
    const std::string bytes = read_file(kept);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const launch_result result = run_tool(c.input, c.output);
      EXPECT_EQ(result.exit_status, 3);
      EXPECT_EQ(result.out, error3);
      EXPECT_EQ(read_file(kept), bytes) << "the input changed";
    }
  }

  temp_dir dir;
  std::optional<scoped_mount> root_;
};

// Fresh tmpfs mounts number their inodes alike; the files are different
// and must copy, or the test would be by inode number alone.
TEST_F(mounts, copies_between_two_file_systems_that_give_the_same_inode_number) {
  const scoped_mount first("hiflip-test", at("a"), "tmpfs", 0, "size=1m");
  const scoped_mount second("hiflip-test", at("b"), "tmpfs", 0, "size=1m");
  ASSERT_TRUE(first.made() && second.made()) << first.why() << second.why();
  const std::string bytes = pattern(3000);
  write_file(at("a/in"), bytes);
  const launch_result result = run_tool(at("a/in"), at("b/out"));
  struct stat in_info {}, out_info {};
  ASSERT_EQ(::stat(at("a/in").c_str(), &in_info), 0);
  ASSERT_EQ(::stat(at("b/out").c_str(), &out_info), 0) << "no output was made";
  if (in_info.st_ino != out_info.st_ino) GTEST_SKIP() << "this kernel numbers tmpfs inodes across mounts";
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, success);
  EXPECT_EQ(read_file(at("b/out")), shifted(bytes));
  EXPECT_EQ(read_file(at("a/in")), bytes);
}

// A block device has a size, so it is a valid input.
TEST_F(mounts, copies_a_loop_device) {
  const std::string bytes = pattern(64 * 1024);
  write_file(at("back.img"), bytes);
  const scoped_loop loop(at("back.img"));
  if (!loop.made()) GTEST_SKIP() << "cannot set up a loop device: " << loop.why();
  const launch_result result = run_tool(loop.path(), at("out"));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, success);
  EXPECT_EQ(read_file(at("out")), shifted(bytes));
}

// A loop device's bytes are its backing file's; a device is its number,
// whatever node names it.
TEST_F(mounts, refuses_a_loop_device_its_backing_file_and_its_other_nodes) {
  write_file(at("back.img"), pattern(64 * 1024));
  const scoped_loop loop(at("back.img"));
  if (!loop.made()) GTEST_SKIP() << "cannot set up a loop device: " << loop.why();
  const scoped_loop second(at("back.img"));
  if (!second.made()) GTEST_SKIP() << "cannot set up a second loop device: " << second.why();
  struct stat device {};
  ASSERT_EQ(::stat(loop.path().c_str(), &device), 0);
  ASSERT_EQ(::mknod(at("node").c_str(), S_IFBLK | 0600, device.st_rdev), 0) << std::strerror(errno);
  const std::string back = at("back.img").string(), node = at("node").string();
  expect_refused({{"loop device, then its backing file", loop.path(), back},
                  {"backing file, then its loop device", back, loop.path()},
                  {"loop device, then another node of it", loop.path(), node},
                  {"another node, then the loop device", node, loop.path()},
                  {"two loop devices over one file", loop.path(), second.path()}},
                 at("back.img"));
}

TEST_F(mounts, refuses_the_input_through_a_bind_mount) {
  fs::create_directories(at("a"));
  write_file(at("a/in"), pattern(3000));
  const scoped_mount bind(at("a").c_str(), at("c"), nullptr, MS_BIND);
  ASSERT_TRUE(bind.made()) << bind.why();
  expect_refused({{"through the bind mount", at("a/in"), at("c/in")}}, at("a/in"));
}

// Only a user who may write the input may shift it; a read-only mount
// forbids that to root too.
TEST_F(mounts, refuses_an_input_on_a_read_only_mount) {
  fs::create_directories(at("a"));
  write_file(at("a/in"), pattern(3000));
  const scoped_mount bind(at("a").c_str(), at("ro"), nullptr, MS_BIND);
  ASSERT_TRUE(bind.made()) << bind.why();
  ASSERT_EQ(::mount(nullptr, at("ro").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  const launch_result result = run_tool(at("ro/in"), at("out"));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "Error 1: Input file does not exist?");
  EXPECT_FALSE(fs::exists(at("out")));
}

// The merged folder shows the upper layer's file under another device
// number; reading a lower layer's file must not copy it up.
TEST_F(mounts, refuses_an_overlay_file_under_its_upper_name_and_reads_without_copying_up) {
  for (const auto* folder : {"lower", "upper", "work", "merged"}) fs::create_directories(at(folder));
  write_file(at("upper/in"), pattern(3000));
  const std::string low = pattern(5000);
  write_file(at("lower/low"), low);
  const scoped_mount overlay("overlay", at("merged"), "overlay", 0,
                             "lowerdir=" + at("lower").string() + ",upperdir=" + at("upper").string() +
                                 ",workdir=" + at("work").string());
  if (!overlay.made()) GTEST_SKIP() << "cannot mount an overlay: " << overlay.why();
  expect_refused({{"merged, then upper", at("merged/in"), at("upper/in")},
                  {"upper, then merged", at("upper/in"), at("merged/in")}},
                 at("upper/in"));
  const launch_result result = run_tool(at("merged/low"), at("out"));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(read_file(at("out")), shifted(low));
  EXPECT_FALSE(fs::exists(at("upper/low"))) << "reading the input copied it up";
}

// bindfs mirrors a folder through FUSE: the same inode number, size and
// time under another device number.
TEST_F(mounts, refuses_the_input_through_a_fuse_mirror) {
  if (::access("/usr/bin/bindfs", X_OK) != 0) GTEST_SKIP() << "needs bindfs, which is not installed";
  fs::create_directories(at("a"));
  write_file(at("a/in"), pattern(3000));
  fs::create_directories(at("mirror"));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/bindfs", "bindfs", at("a").c_str(), at("mirror").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Detached however the test ends; bindfs leaves when its mount goes.
  struct detach {
    fs::path target;
    ~detach() { ::umount2(target.c_str(), MNT_DETACH); }
  } const mirror{at("mirror")};
  int wait_status = 0;
  ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) GTEST_SKIP() << "bindfs could not mount";
  expect_refused({{"source, then mirror", at("a/in"), at("mirror/in")},
                  {"mirror, then source", at("mirror/in"), at("a/in")}},
                 at("a/in"));
}

// A drive letter of the Wine prefix that the tool runs in, removed when the
// test ends: a folder as X:, or a device opened whole as \\.\X:.
class wine_drive {
 public:
  wine_drive(const fs::path& dosdevices, const fs::path& target, bool device) {
    for (char letter = 'y'; letter >= 'm' && link_.empty(); --letter) {
      const fs::path folder_link = dosdevices / std::string{letter, ':'};
      const fs::path device_link = dosdevices / std::string{letter, ':', ':'};
      if (fs::exists(fs::symlink_status(folder_link)) || fs::exists(fs::symlink_status(device_link))) continue;
      std::error_code failed;
      fs::create_symlink(target, device ? device_link : folder_link, failed);
      if (failed) {
        why_ = failed.message();
        break;
      }
      link_ = device ? device_link : folder_link;
      letter_ = static_cast<char>(letter - 'a' + 'A');
    }
    if (link_.empty() && why_.empty()) why_ = "no drive letter is free";
  }
  ~wine_drive() {
    std::error_code ignored;
    if (!link_.empty()) fs::remove(link_, ignored);
  }
  wine_drive(const wine_drive&) = delete;
  wine_drive& operator=(const wine_drive&) = delete;

  bool made() const { return !link_.empty(); }
  const std::string& why() const { return why_; }
  // The Windows name of `name` on the drive, or of the device itself.
  std::string file(const std::string& name) const { return std::string{letter_, ':', '\\'} + name; }
  std::string device() const { return std::string("\\\\.\\") + letter_ + ':'; }

 private:
  fs::path link_;
  char letter_ = 0;
  std::string why_;
};

// Outputs on drives that the tests give the Windows build's Wine prefix:
// a volume through a loop device, and a small disk that fills up.
class wine_drives : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!crlf || tool_command.size() < 2) GTEST_SKIP() << "drive letters are the Windows build's, under Wine";
    if (::geteuid() != 0) GTEST_SKIP() << "mounts and loop devices need root";
    root_.emplace("hiflip-test", dir / "fs", "tmpfs", 0, "size=16m");
    if (!root_->made()) GTEST_SKIP() << "cannot mount a tmpfs: " << root_->why();
    // Wine tells where its drive links are: C:'s folder lies among them.
    std::vector<std::string> winepath(tool_command.begin(), tool_command.end() - 1);
    winepath.push_back("winepath");
    const launch_result where = launch(winepath, {"-u", "C:\\"}, dir.path(), child_setup::plain);
    std::string c_drive = where.out.substr(0, where.out.find_first_of("\r\n"));
    while (c_drive.ends_with('/')) c_drive.pop_back();
    if (where.exit_status != 0 || !c_drive.ends_with("/c:")) GTEST_SKIP() << "Wine did not tell where its drives are";
    dosdevices_ = fs::path(c_drive).parent_path();
  }

  fs::path at(const std::string& name) const { return dir / "fs" / name; }

  temp_dir dir;
  std::optional<scoped_mount> root_;
  fs::path dosdevices_;
  const std::string working = "Working... this might take some time depending on the size of the file... \r\n";
};

// A volume has no size to set: it is written from its start, keeps what
// lies beyond the input's bytes, and is not cut. The input is large enough
// to be shared between threads, which write at offsets.
TEST_F(wine_drives, writes_a_volume_opened_whole_without_a_cut) {
  const std::string old(12 << 20, 'o');
  write_file(at("volume.img"), old);
  const scoped_loop loop(at("volume.img"));
  if (!loop.made()) GTEST_SKIP() << "cannot set up a loop device: " << loop.why();
  const wine_drive drive(dosdevices_, loop.path(), true);
  ASSERT_TRUE(drive.made()) << drive.why();
  const std::string bytes = pattern((40 << 18) + 5);
  write_file(dir / "in", bytes);
  const launch_result result = launch(tool_command, {"in", drive.device()}, dir.path(), child_setup::plain);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, working + "Succces!\r\n");
  const std::string volume = read_file(loop.path());
  EXPECT_EQ(volume.size(), old.size());
  EXPECT_TRUE(volume == shifted(bytes) + old.substr(bytes.size())) << "the volume is not the input, then its own bytes";
}

// An output that exactly fills its disk is whole and needs no cut, which
// Wine would make by writing past the end; one byte more does not fit, and
// the output keeps the shifted bytes the disk took.
TEST_F(wine_drives, fills_a_disk_exactly_and_fails_one_byte_past_it) {
  constexpr std::size_t disk = 1 << 20;
  const scoped_mount full("hiflip-test", at("full"), "tmpfs", 0, "size=1m");
  ASSERT_TRUE(full.made()) << full.why();
  const wine_drive drive(dosdevices_, at("full"), false);
  ASSERT_TRUE(drive.made()) << drive.why();
  struct fill_case {
    const char* name;
    std::size_t size;
    int exit_status;
    std::string end;
  };
  const fill_case cases[] = {
      {"exactly the disk", disk, 0, "Succces!\r\n"},
      {"one byte past the disk", disk + 1, 5, "Error 5: Output file could not be written.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = pattern(c.size);
    write_file(dir / "in", bytes);
    const launch_result result = launch(tool_command, {"in", drive.file("out")}, dir.path(), child_setup::plain);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, working + c.end);
    const std::string out = read_file(at("full/out"));
    EXPECT_EQ(out.size(), std::min(bytes.size(), disk)) << "the disk takes every byte it has room for";
    EXPECT_TRUE(out == shifted(bytes).substr(0, out.size())) << "the output is not the input's shifted start";
    fs::remove(at("full/out"));
  }
}

}  // namespace
}  // namespace hiflip::testing
