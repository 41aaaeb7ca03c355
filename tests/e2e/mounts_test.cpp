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
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../support/files.hpp"
#include "launch.hpp"
#include "runner.hpp"
#include "scoped_mount.hpp"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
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

// Where a loop device's bytes lie in its backing file, and whether it may
// be written.
struct loop_range {
  std::uint64_t offset = 0, size_limit = 0;  // 0: to the backing file's end
  bool read_only = false;
};

// A loop device over a file, detached when the test ends.
class scoped_loop {
 public:
  explicit scoped_loop(const fs::path& backing, loop_range range = {}) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    // A backing file opened for reading only makes the device read-only.
    const int file = ::open(backing.c_str(), (range.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    // Another program may take the free device first: ask again.
    for (int attempt = 0; attempt < 10 && control >= 0 && file >= 0 && fd_ < 0; ++attempt) {
      const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) break;
      path_ = "/dev/loop" + std::to_string(number);
      const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd >= 0 && ::ioctl(fd, LOOP_SET_FD, file) == 0) {
        fd_ = fd;
        why_.clear();
        loop_info64 info{};
        info.lo_offset = range.offset;
        info.lo_sizelimit = range.size_limit;
        if (::ioctl(fd, LOOP_SET_STATUS64, &info) != 0) why_ = std::strerror(errno);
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
    // Partitions added by hand outlive the detach and would be in the way
    // of the device's next user.
    for (const int number : partitions_) {
      blkpg_partition partition{};
      partition.pno = number;
      blkpg_ioctl_arg request{};
      request.op = BLKPG_DEL_PARTITION;
      request.datalen = sizeof partition;
      request.data = &partition;
      ::ioctl(fd_, BLKPG, &request);
    }
    ::ioctl(fd_, LOOP_CLR_FD, 0);
    ::close(fd_);
  }
  scoped_loop(const scoped_loop&) = delete;
  scoped_loop& operator=(const scoped_loop&) = delete;

  bool made() const { return fd_ >= 0 && why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

  // Adds partition `number` of `length` bytes from `start`, as addpart does;
  // gives its device number, or 0 with errno set.
  dev_t add_partition(int number, std::uint64_t start, std::uint64_t length) {
    blkpg_partition partition{};
    partition.start = static_cast<long long>(start);
    partition.length = static_cast<long long>(length);
    partition.pno = number;
    blkpg_ioctl_arg request{};
    request.op = BLKPG_ADD_PARTITION;
    request.datalen = sizeof partition;
    request.data = &partition;
    if (::ioctl(fd_, BLKPG, &request) != 0) return 0;
    partitions_.push_back(number);
    const std::string name = fs::path(path_).filename().string();
    std::ifstream dev("/sys/block/" + name + "/" + name + "p" + std::to_string(number) + "/dev");
    unsigned major_number = 0, minor_number = 0;
    char colon = 0;
    if (!(dev >> major_number >> colon >> minor_number) || colon != ':') {
      errno = ENOENT;
      return 0;
    }
    return makedev(major_number, minor_number);
  }

 private:
  std::vector<int> partitions_;
  int fd_ = -1;
  std::string path_, why_;
};

// A FUSE mirror of a folder made by bindfs, detached when the test ends;
// bindfs leaves when its mount goes.
class scoped_mirror {
 public:
  scoped_mirror(const fs::path& source, const fs::path& target, const char* option = nullptr) {
    if (::access("/usr/bin/bindfs", X_OK) != 0) {
      why_ = "needs bindfs, which is not installed";
      return;
    }
    fs::create_directories(target);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (option != nullptr) {
        ::execl("/usr/bin/bindfs", "bindfs", option, source.c_str(), target.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl("/usr/bin/bindfs", "bindfs", source.c_str(), target.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    int wait_status = 0;
    if (pid < 0 || ::waitpid(pid, &wait_status, 0) != pid || !WIFEXITED(wait_status) ||
        WEXITSTATUS(wait_status) != 0) {
      why_ = "bindfs could not mount";
      ::umount2(target.c_str(), MNT_DETACH);
      return;
    }
    target_ = target;
  }
  ~scoped_mirror() {
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }
  scoped_mirror(const scoped_mirror&) = delete;
  scoped_mirror& operator=(const scoped_mirror&) = delete;

  bool made() const { return !target_.empty(); }
  const std::string& why() const { return why_; }

 private:
  fs::path target_;
  std::string why_;
};

struct alias_case {
  const char* name;
  std::string input, output;
};

class mounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (crlf && !for_windows_too()) GTEST_SKIP() << "mounts and devices are the Linux build's";
    if (::geteuid() != 0) GTEST_SKIP() << "mounts and loop devices need root";
    // A file system of the test's own, which takes device nodes and an
    // overlay's layers wherever the temporary folder lies.
    root_.emplace("hiflip-test", dir / "fs", "tmpfs", 0, "size=64m");
    if (!root_->made()) GTEST_SKIP() << "cannot mount a tmpfs: " << root_->why();
  }

  // Whether the test also drives the Windows build, through Wine's view of
  // the same folders.
  virtual bool for_windows_too() const { return false; }

  fs::path at(const std::string& name) const { return dir / "fs" / name; }

  launch_result run_tool(const std::string& input, const std::string& output) const {
    return launch(tool_command, {input, output}, dir.path(), child_setup::plain);
  }

  // Runs the tool in a mount namespace of its own whose /sys is an empty
  // file system: no device there shows its layers.
  launch_result run_without_sysfs(const std::string& input, const std::string& output) const {
    return run_from_shell(input, output, true, "");
  }

  // Runs the tool from a shell, with standard output `console` (unless
  // empty) opened for reading and writing from its start, as `1<>` opens
  // it; and `without_sysfs`, as run_without_sysfs does.
  launch_result run_from_shell(const std::string& input, const std::string& output, bool without_sysfs,
                               const std::string& console, const std::string& environment = "") const {
    std::string script = "exec env " + environment + " \"$@\"";
    if (!console.empty()) script += " 1<>'" + console + "'";
    std::vector<std::string> command;
    if (without_sysfs) {
      command = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
      script = "mount -t tmpfs none /sys && " + script;
    }
    command.insert(command.end(), {"/bin/sh", "-c", script, "sh"});
    command.push_back(fs::absolute(tool_command.front()).string());
    command.insert(command.end(), tool_command.begin() + 1, tool_command.end());
    return launch(command, {input, output}, dir.path(), child_setup::plain);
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

class mounts_for_both_builds : public mounts {
 protected:
  bool for_windows_too() const override { return true; }
};

// Fresh tmpfs mounts number their inodes alike; the files are different
// and must copy, or the test would be by inode number alone. A file that
// the output's open made is never the input, on either build.
TEST_F(mounts_for_both_builds, copies_between_two_file_systems_that_give_the_same_inode_number) {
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
  EXPECT_EQ(result.out, console_text(success));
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

// A loop device whose backing file was deleted shows no file to compare
// with; standard output, a pipe, is still never that device, so the
// messages go there as ever.
TEST_F(mounts, copies_a_loop_device_over_a_deleted_file_with_the_messages_on_a_pipe) {
  const std::string bytes = pattern(64 * 1024);
  write_file(at("back.img"), bytes);
  const scoped_loop loop(at("back.img"));
  if (!loop.made()) GTEST_SKIP() << "cannot set up a loop device: " << loop.why();
  fs::remove(at("back.img"));
  const launch_result result = run_tool(loop.path(), at("out"));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, success);
  EXPECT_TRUE(read_file(at("out")) == shifted(bytes)) << "the copy differs";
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
  fs::create_directories(at("a"));
  write_file(at("a/in"), pattern(3000));
  const scoped_mirror mirror(at("a"), at("mirror"));
  if (!mirror.made()) GTEST_SKIP() << mirror.why();
  expect_refused({{"source, then mirror", at("a/in"), at("mirror/in")},
                  {"mirror, then source", at("mirror/in"), at("a/in")}},
                 at("a/in"));
}

// What a row of the identity table made: the paths to run the tool on, the
// file whose bytes must stay, and what keeps the mounts and devices alive
// until the row is done.
struct identity_parts {
  std::string input, output;
  fs::path kept;  // the input's bytes; for a device, its backing file
  std::vector<std::unique_ptr<scoped_mount>> mounts;
  std::vector<std::unique_ptr<scoped_loop>> loops;
  std::vector<std::unique_ptr<scoped_mirror>> mirrors;
  std::string skip;  // why the kernel refused a part; empty when all were made
  std::function<void()> undo = [] {};
  bool without_sysfs = false;  // the tool runs where /sys is an empty folder
  std::string console;         // standard output's file, opened for reading and writing from its start
  const char* console_fault = nullptr;  // a fault of the fault library on standard output's file

  // Each adder gives the part, or nothing with `skip` set.
  const scoped_mount* mount(const char* type, const fs::path& target, const std::string& options = "") {
    return mount_from(type, target, type, 0, options);
  }
  const scoped_mount* mount_from(const std::string& source, const fs::path& target, const char* type,
                                 unsigned long flags, const std::string& options = "") {
    auto m = std::make_unique<scoped_mount>(source.c_str(), target, type, flags, options);
    if (!m->made() && skip.empty()) skip = "cannot mount " + source + ": " + m->why();
    mounts.push_back(std::move(m));
    return mounts.back()->made() ? mounts.back().get() : nullptr;
  }
  std::string loop(const fs::path& backing, loop_range range = {}) {
    auto l = std::make_unique<scoped_loop>(backing, range);
    if (!l->made() && skip.empty()) skip = "cannot set up a loop device: " + l->why();
    loops.push_back(std::move(l));
    return loops.back()->path();
  }
  void mirror(const fs::path& source, const fs::path& target, const char* option = nullptr) {
    auto m = std::make_unique<scoped_mirror>(source, target, option);
    if (!m->made() && skip.empty()) skip = m->why();
    mirrors.push_back(std::move(m));
  }
};

// Another node with the device number of the device at `device`.
void device_node(const std::string& device, const fs::path& node, identity_parts& parts) {
  struct stat info {};
  if (::stat(device.c_str(), &info) != 0 || ::mknod(node.c_str(), S_IFBLK | 0600, info.st_rdev) != 0)
    parts.skip = "cannot make a device node: " + std::string(std::strerror(errno));
}

// Adds a partition of `length` bytes from `start` to the loop device made
// last, and names it `node`.
void add_partition(identity_parts& parts, int number, std::uint64_t start, std::uint64_t length,
                   const fs::path& node) {
  if (!parts.skip.empty()) return;
  const dev_t device = parts.loops.back()->add_partition(number, start, length);
  if (device == 0 || ::mknod(node.c_str(), S_IFBLK | 0600, device) != 0)
    parts.skip = "cannot add a partition: " + std::string(std::strerror(errno));
}

// Sets the flags of `path` (chattr), and clears them again when the row ends.
void set_attribute_flags(identity_parts& parts, const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
    parts.skip = "cannot set the file's attributes: " + std::string(std::strerror(errno));
  } else {
    parts.undo = [path] {
      int none = 0;
      const int again = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ::ioctl(again, FS_IOC_SETFLAGS, &none);
      ::close(again);
    };
  }
  if (fd >= 0) ::close(fd);
}

// Gives `path` the modification time of `model` to the nanosecond, as a
// time-preserving copy does.
void same_time(const fs::path& model, const fs::path& path) {
  struct stat info {};
  ASSERT_EQ(::stat(model.c_str(), &info), 0);
  const timespec times[2] = {info.st_atim, info.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Runs `program` with `args` and gives whether it ended with status 0.
bool ran(const std::vector<std::string>& command) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int wait_status = 0;
  return pid > 0 && ::waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status) &&
         WEXITSTATUS(wait_status) == 0;
}

// An ext2 file system in the file `image`, mounted at `target` through a
// loop device.
void stored_file_system(identity_parts& parts, const fs::path& image, const fs::path& target) {
  write_file(image, std::string(4 * (1 << 20), '\0'));
  if (!ran({"mke2fs", "-q", "-F", image.string()})) {
    parts.skip = "cannot make an ext2 file system (mke2fs)";
    return;
  }
  const std::string device = parts.loop(image);
  // Without access times, so that the tool's reads there never write the image.
  if (parts.skip.empty()) parts.mount_from(device, target, "ext2", MS_NOATIME);
}

// The overlay of `lower`, `upper` and `work` at `merged`, in `root`.
void overlay(identity_parts& parts, const fs::path& root) {
  for (const char* folder : {"lower", "upper", "work", "merged"}) fs::create_directories(root / folder);
  parts.mount("overlay", root / "merged",
              "lowerdir=" + (root / "lower").string() + ",upperdir=" + (root / "upper").string() +
                  ",workdir=" + (root / "work").string());
}

// An overlay with xino at `merged`, its lower layer on one tmpfs and its
// upper on another, over the lower file lowfs/lower/f; false when a mount
// was refused.
bool xino_overlay(identity_parts& parts, const fs::path& root) {
  if (!parts.mount("tmpfs", root / "lowfs", "size=1m") || !parts.mount("tmpfs", root / "upfs", "size=1m"))
    return false;
  for (const char* folder : {"lowfs/lower", "upfs/upper", "upfs/work", "merged"})
    fs::create_directories(root / folder);
  write_file(root / "lowfs/lower/f", pattern(3000));
  return parts.mount("overlay", root / "merged",
                     "lowerdir=" + (root / "lowfs/lower").string() + ",upperdir=" + (root / "upfs/upper").string() +
                         ",workdir=" + (root / "upfs/work").string() + ",xino=on") != nullptr;
}

bool same_inode_number(const fs::path& a, const fs::path& b) {
  struct stat x {}, y {};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_ino == y.st_ino;
}

constexpr std::uint64_t mib = 1 << 20;

// A loop device over r/disk.img, shown as the file r/mirror/loop by a FUSE
// mirror of a folder that holds its node.
void loop_shown_by_mirror(const fs::path& r, identity_parts& p) {
  write_file(r / "disk.img", pattern(mib));
  const std::string device = p.loop(r / "disk.img");
  fs::create_directories(r / "dev");
  device_node(device, r / "dev/loop", p);
  if (p.skip.empty()) p.mirror(r / "dev", r / "mirror", "--block-devices-as-files");
}

struct identity_case {
  const char* name;
  std::function<void(const fs::path& root, identity_parts&)> make;
  int exit_status;  // 3: one file under two identities; 0: two files, copied
  std::string console;
};

// Every way the tool can reach its input must be refused, and only those:
// copies between different files that merely look alike must go ahead.
TEST_F(mounts, tells_the_input_under_every_layer_and_nothing_else) {
  const std::string error1 = "Error 1: Input file does not exist?";
  const std::string error2 = "Error 2: Output file could not be opened.\n";
  const std::vector<identity_case> cases = {
      {"a FUSE mirror whose cached time is older than the file's, then the file",
       [](const fs::path& r, identity_parts& p) {
         fs::create_directories(r / "src");
         write_file(r / "src/f", pattern(3000));
         p.mirror(r / "src", r / "mirror");
         if (!p.skip.empty()) return;
         struct stat cached {};
         ::stat((r / "mirror/f").c_str(), &cached);  // the kernel keeps these attributes a while
         const timespec later[2] = {{0, UTIME_OMIT}, {cached.st_mtim.tv_sec + 5, 0}};
         ::utimensat(AT_FDCWD, (r / "src/f").c_str(), later, 0);
         // Through the mirror as the input: an output's exclusive open
         // asks the file system afresh anyway.
         p.input = r / "mirror/f";
         p.output = r / "src/f";
         p.kept = r / "src/f";
       },
       3, error3},
      {"a partition, then its disk",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "disk.img", pattern(4 * mib));
         p.output = p.loop(r / "disk.img");
         add_partition(p, 1, mib, mib, r / "part1");
         p.input = r / "part1";
         p.kept = r / "disk.img";
       },
       3, error3},
      {"a disk, then its partition",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "disk.img", pattern(4 * mib));
         p.input = p.loop(r / "disk.img");
         add_partition(p, 1, mib, mib, r / "part1");
         p.output = r / "part1";
         p.kept = r / "disk.img";
       },
       3, error3},
      {"two partitions of one disk that share no byte",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "disk.img", pattern(4 * mib));
         p.loop(r / "disk.img");
         add_partition(p, 1, mib, mib, r / "part1");
         add_partition(p, 2, 2 * mib, mib, r / "part2");
         p.input = r / "part1";
         p.output = r / "part2";
       },
       0, success},
      {"two loop devices over disjoint ranges of one file",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "disk.img", pattern(4 * mib));
         p.input = p.loop(r / "disk.img", {mib, mib});
         p.output = p.loop(r / "disk.img", {2 * mib, mib});
       },
       0, success},
      {"two loop devices over overlapping ranges of one file",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "disk.img", pattern(4 * mib));
         p.input = p.loop(r / "disk.img", {mib, 2 * mib});
         p.output = p.loop(r / "disk.img", {2 * mib, 0});
         p.kept = r / "disk.img";
       },
       3, error3},
      {"a loop device over a second node of the input device",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "disk.img", pattern(mib));
         p.input = p.loop(r / "disk.img");
         device_node(p.input, r / "alias", p);
         if (p.skip.empty()) p.output = p.loop(r / "alias");
         p.kept = r / "disk.img";
       },
       3, error3},
      {"a loop device over a FUSE mirror of the input",
       [](const fs::path& r, identity_parts& p) {
         fs::create_directories(r / "src");
         write_file(r / "src/f", pattern(mib));
         p.mirror(r / "src", r / "mirror");
         if (p.skip.empty()) p.output = p.loop(r / "mirror/f");
         p.input = r / "src/f";
         p.kept = r / "src/f";
       },
       3, error3},
      {"a detached loop device and a second node of it",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "disk.img", pattern(mib));
         const std::string device = p.loop(r / "disk.img");
         if (!p.skip.empty()) return;
         p.loops.clear();  // detached: the device stays, with nothing behind it
         p.input = device;
         device_node(device, r / "alias", p);
         p.output = r / "alias";
       },
       3, error3},
      {"a loop device over a file, and an older file with its inode number on another tmpfs",
       [](const fs::path& r, identity_parts& p) {
         if (!p.mount("tmpfs", r / "a", "size=4m") || !p.mount("tmpfs", r / "b", "size=4m")) return;
         write_file(r / "a/disk.img", pattern(mib));
         write_file(r / "b/out", pattern(mib));
         same_time(r / "a/disk.img", r / "b/out");
         if (!same_inode_number(r / "a/disk.img", r / "b/out")) p.skip = "the two tmpfs numbered inodes apart";
         p.input = p.loop(r / "a/disk.img");
         p.output = r / "b/out";
       },
       0, success},
      {"a time-preserving copy between two fresh tmpfs mounts",
       [](const fs::path& r, identity_parts& p) {
         if (!p.mount("tmpfs", r / "a", "size=1m") || !p.mount("tmpfs", r / "b", "size=1m")) return;
         write_file(r / "a/x", pattern(3000));
         write_file(r / "b/x", pattern(3000));
         same_time(r / "a/x", r / "b/x");
         if (!same_inode_number(r / "a/x", r / "b/x")) p.skip = "the two tmpfs numbered inodes apart";
         p.input = r / "a/x";
         p.output = r / "b/x";
       },
       0, success},
      {"an overlay with xino over two file systems, then its lower file",
       [](const fs::path& r, identity_parts& p) {
         if (!xino_overlay(p, r)) return;
         p.input = r / "merged/f";
         p.output = r / "lowfs/lower/f";
         p.kept = r / "lowfs/lower/f";
       },
       3, error3},
      {"a loop device whose backing file's name now leads to another file, then that backing file",
       [](const fs::path& r, identity_parts& p) {
         fs::create_directories(r / "hidden");
         write_file(r / "hidden/img", pattern(4 * mib));
         if (!p.mount_from((r / "hidden").string(), r / "view", nullptr, MS_BIND)) return;
         p.output = p.loop(r / "hidden/img", {mib, 0});
         // A file system over the folder: the name now leads to a decoy.
         if (!p.skip.empty() || !p.mount("tmpfs", r / "hidden", "size=8m")) return;
         write_file(r / "hidden/img", pattern(4 * mib + 1));
         p.input = r / "view/img";
         p.kept = r / "view/img";
       },
       3, error3},
      {"the backing file whose name leads to another file, then its loop device",
       [](const fs::path& r, identity_parts& p) {
         fs::create_directories(r / "hidden");
         write_file(r / "hidden/img", pattern(mib));
         if (!p.mount_from((r / "hidden").string(), r / "view", nullptr, MS_BIND)) return;
         p.input = p.loop(r / "hidden/img");
         if (!p.skip.empty() || !p.mount("tmpfs", r / "hidden", "size=8m")) return;
         write_file(r / "hidden/img", pattern(mib));
         p.output = r / "view/img";
         p.kept = r / "view/img";
       },
       3, error3},
      {"a loop device over a deleted file, then a new file",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "gone.img", pattern(mib));
         p.input = p.loop(r / "gone.img");
         fs::remove(r / "gone.img");
         p.output = r / "out";
       },
       0, success},
      {"a loop device over the input where the system tells no layers, then the input",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "disk.img", pattern(mib));
         p.input = p.loop(r / "disk.img");
         p.output = r / "disk.img";
         p.kept = r / "disk.img";
         p.without_sysfs = true;
       },
       3, error3},
      {"the input, then a loop device over it, where the system tells no layers",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "disk.img", pattern(mib));
         p.input = r / "disk.img";
         p.output = p.loop(r / "disk.img");
         p.kept = r / "disk.img";
         p.without_sysfs = true;
       },
       3, error3},
      {"a file, then a loop device over another file, where the system tells no layers",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "in", pattern(3000));
         write_file(r / "disk.img", pattern(mib));
         p.input = r / "in";
         p.output = p.loop(r / "disk.img");
         p.kept = r / "in";
         p.without_sysfs = true;
       },
       0, success},
      {"a file system stored in the input, then a new file in it",
       [](const fs::path& r, identity_parts& p) {
         stored_file_system(p, r / "fs.img", r / "m");
         p.input = r / "fs.img";
         p.output = r / "m/copy";
         p.kept = r / "fs.img";
       },
       3, error3},
      {"a file in a file system stored in the output",
       [](const fs::path& r, identity_parts& p) {
         stored_file_system(p, r / "fs.img", r / "m");
         if (!p.skip.empty()) return;
         write_file(r / "m/in", pattern(3000));
         // In the image before its bytes are kept to compare.
         const int mounted = ::open((r / "m").c_str(), O_RDONLY | O_CLOEXEC);
         if (mounted < 0 || ::syncfs(mounted) != 0) p.skip = "cannot write the file system to its image";
         if (mounted >= 0) ::close(mounted);
         p.input = r / "m/in";
         p.output = r / "fs.img";
         p.kept = r / "fs.img";
       },
       3, error3},
      {"an overlay's file after copy-up, then its upper file",
       [](const fs::path& r, identity_parts& p) {
         overlay(p, r);
         write_file(r / "lower/f", pattern(3000));
         if (!p.skip.empty()) return;
         fs::permissions(r / "merged/f", fs::perms::owner_exec, fs::perm_options::add);  // copies it up
         p.input = r / "merged/f";
         p.output = r / "upper/f";
         p.kept = r / "upper/f";
       },
       3, error3},
      {"an overlay's upper file after copy-up, then its merged file",
       [](const fs::path& r, identity_parts& p) {
         overlay(p, r);
         write_file(r / "lower/f", pattern(3000));
         if (!p.skip.empty()) return;
         fs::permissions(r / "merged/f", fs::perms::owner_exec, fs::perm_options::add);
         p.input = r / "upper/f";
         p.output = r / "merged/f";
         p.kept = r / "upper/f";
       },
       3, error3},
      {"an overlay's lower file, then its merged file after copy-up",
       [](const fs::path& r, identity_parts& p) {
         overlay(p, r);
         write_file(r / "lower/f", pattern(3000));
         if (!p.skip.empty()) return;
         fs::permissions(r / "merged/f", fs::perms::owner_exec, fs::perm_options::add);
         p.input = r / "lower/f";
         p.output = r / "merged/f";
         p.kept = r / "lower/f";
       },
       0, success},
      {"an overlay's file in the lower layer alone, under the same name twice",
       [](const fs::path& r, identity_parts& p) {
         overlay(p, r);
         write_file(r / "lower/f", pattern(3000));
         p.input = r / "merged/f";
         p.output = r / "merged/f";
         p.kept = r / "lower/f";
         p.undo = [r] { EXPECT_FALSE(fs::exists(r / "upper/f")) << "the refused output was copied up"; };
       },
       3, error3},
      {"a loop device's backing file, then a FUSE mirror that shows the loop device as a file",
       [](const fs::path& r, identity_parts& p) {
         loop_shown_by_mirror(r, p);
         p.input = r / "disk.img";
         p.output = r / "mirror/loop";
         p.kept = r / "disk.img";
       },
       3, error3},
      {"a FUSE mirror that shows a loop device as a file, then the loop's backing file",
       [](const fs::path& r, identity_parts& p) {
         loop_shown_by_mirror(r, p);
         p.input = r / "mirror/loop";
         p.output = r / "disk.img";
         p.kept = r / "disk.img";
       },
       3, error3},
      {"an append-only input",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "in", pattern(3000));
         set_attribute_flags(p, r / "in", FS_APPEND_FL);
         p.input = r / "in";
         p.output = r / "out";
         p.kept = r / "in";
       },
       1, error1},
      {"a read-only block device as the input",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "disk.img", pattern(mib));
         p.input = p.loop(r / "disk.img", {0, 0, true});
         p.output = r / "out";
       },
       1, error1},
      {"a read-only block device as the output",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "in", pattern(3000));
         write_file(r / "disk.img", pattern(mib));
         p.input = r / "in";
         p.output = p.loop(r / "disk.img", {0, 0, true});
         p.kept = r / "disk.img";
       },
       2, error2},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = at("row" + std::to_string(row++));
    fs::create_directories(root);
    identity_parts parts;
    c.make(root, parts);
    if (!parts.skip.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << parts.skip << "\n";
      parts.undo();
      continue;
    }
    const std::string kept = parts.kept.empty() ? "" : read_file(parts.kept);
    const bool output_was_there = fs::exists(parts.output);
    // Not read through a FUSE mirror: a read there makes the next stat fresh.
    const std::string input = c.exit_status == 0 ? read_file(parts.input) : "";
    const launch_result result = parts.without_sysfs ? run_without_sysfs(parts.input, parts.output)
                                                     : run_tool(parts.input, parts.output);
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.out, c.console);
    if (!parts.kept.empty()) {
      EXPECT_TRUE(read_file(parts.kept) == kept) << "the input changed";
    }
    if (c.exit_status == 0) {
      EXPECT_TRUE(read_file(parts.output).starts_with(shifted(input))) << "not copied";
    } else {
      EXPECT_FALSE(fs::exists(root / "out")) << "a refused run left an output behind";
      if (!output_was_there) {
        EXPECT_FALSE(fs::exists(parts.output)) << "a refused run left its new output behind";
      }
    }
    parts.undo();
  }
}

// A file's bytes and modification time, to find it as it was.
struct file_state {
  std::string bytes;
  timespec modified{};
  bool operator==(const file_state& other) const {
    return bytes == other.bytes && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

file_state state_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return {read_file(path), info.st_mtim};
}

// An ext2 image mounted at r/m through a loop device, holding r/m/f, with
// everything written to the image before the test looks at it.
void image_with_a_file(const fs::path& r, identity_parts& p) {
  fs::create_directories(r / "img");
  stored_file_system(p, r / "img/fs.img", r / "m");
  if (!p.skip.empty()) return;
  write_file(r / "m/f", pattern(3000));
  ::sync();
}

struct route_case {
  const char* name;
  std::function<void(const fs::path& root, identity_parts&)> make;
  std::vector<std::string> kept;  // under the row's folder: the files that must stay as they were
  bool descriptor_limit = false;  // run with only a few descriptors free
};

// Ways in which one rule did not see what another knew: a file system image
// and a mirror or overlay of a file inside it, a loop device's cache that
// cannot be dropped, the cache left after a refusal, a probe's refusal that
// changed a time, an empty input through a mirror of itself. Each is
// refused with both files as they were, bytes and times.
TEST_F(mounts, refuses_what_one_rule_alone_cannot_see) {
  const std::vector<route_case> cases = {
      {"a FUSE mirror of a file inside an image, then the image",
       [](const fs::path& r, identity_parts& p) {
         image_with_a_file(r, p);
         if (p.skip.empty()) p.mirror(r / "m", r / "mir");
         p.input = r / "mir/f";
         p.output = r / "img/fs.img";
       },
       {"img/fs.img", "m/f"}},
      {"an overlay of a file inside an image, then the image",
       [](const fs::path& r, identity_parts& p) {
         image_with_a_file(r, p);
         if (!p.skip.empty()) return;
         for (const char* folder : {"upper", "work", "merged"}) fs::create_directories(r / folder);
         p.mount("overlay", r / "merged",
                 "lowerdir=" + (r / "m").string() + ",upperdir=" + (r / "upper").string() +
                     ",workdir=" + (r / "work").string());
         p.input = r / "merged/f";
         p.output = r / "img/fs.img";
       },
       {"img/fs.img", "m/f"}},
      {"a file inside an image, then a FUSE mirror of the image",
       [](const fs::path& r, identity_parts& p) {
         image_with_a_file(r, p);
         if (p.skip.empty()) p.mirror(r / "img", r / "imgmir");
         p.input = r / "m/f";
         p.output = r / "imgmir/fs.img";
       },
       {"img/fs.img", "m/f"}},
      {"an image, then a FUSE mirror of a file inside it",
       [](const fs::path& r, identity_parts& p) {
         image_with_a_file(r, p);
         if (p.skip.empty()) p.mirror(r / "m", r / "mir");
         p.input = r / "img/fs.img";
         p.output = r / "mir/f";
       },
       {"img/fs.img", "m/f"}},
      {"a FUSE mirror of a loop device at an offset, then its backing file",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "disk.img", pattern(mib));
         const std::string device = p.loop(r / "disk.img", {64 * 1024, 0, false});
         fs::create_directories(r / "dev");
         device_node(device, r / "dev/loop", p);
         if (p.skip.empty()) p.mirror(r / "dev", r / "mirror", "--block-devices-as-files");
         p.input = r / "mirror/loop";
         p.output = r / "disk.img";
       },
       {"disk.img"}},
      {"a FUSE mirror of a loop device, then its backing file, with few descriptors",
       [](const fs::path& r, identity_parts& p) {
         loop_shown_by_mirror(r, p);
         p.input = r / "mirror/loop";
         p.output = r / "disk.img";
       },
       {"disk.img"}, true},
      {"a FUSE mirror of a loop device, then its backing file, where the system tells no layers",
       [](const fs::path& r, identity_parts& p) {
         loop_shown_by_mirror(r, p);
         p.input = r / "mirror/loop";
         p.output = r / "disk.img";
         p.without_sysfs = true;
       },
       {"disk.img"}},
      {"a file, then its FUSE mirror: refused by the probe, the times kept",
       [](const fs::path& r, identity_parts& p) {
         fs::create_directories(r / "src");
         write_file(r / "src/f", pattern(3000));
         p.mirror(r / "src", r / "mirror");
         p.input = r / "src/f";
         p.output = r / "mirror/f";
       },
       {"src/f"}},
      {"an empty file through a FUSE mirror of itself",
       [](const fs::path& r, identity_parts& p) {
         fs::create_directories(r / "src");
         write_file(r / "src/e", "");
         p.mirror(r / "src", r / "mirror");
         p.input = r / "mirror/e";
         p.output = r / "src/e";
       },
       {"src/e"}},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = at("route" + std::to_string(row++));
    fs::create_directories(root);
    identity_parts parts;
    c.make(root, parts);
    if (!parts.skip.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << parts.skip << "\n";
      continue;
    }
    std::vector<file_state> before;
    for (const auto& name : c.kept) before.push_back(state_of(root / name));
    launch_result result;
    if (c.descriptor_limit) {
      std::vector<std::string> command = {"/bin/sh", "-c", "ulimit -n 7 && exec \"$@\"", "sh"};
      command.push_back(fs::absolute(tool_command.front()).string());
      command.insert(command.end(), tool_command.begin() + 1, tool_command.end());
      result = launch(command, {parts.input, parts.output}, dir.path(), child_setup::plain);
    } else {
      result = parts.without_sysfs ? run_without_sysfs(parts.input, parts.output)
                                   : run_tool(parts.input, parts.output);
    }
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.out, error3);
    for (std::size_t i = 0; i < c.kept.size(); ++i)
      EXPECT_TRUE(state_of(root / c.kept[i]) == before[i]) << c.kept[i] << " changed";
    // Nothing that a loop device keeps cached differs from its backing
    // file: a write through it, or the reverse run, would put it there.
    if (!parts.loops.empty() && fs::exists(root / "disk.img")) {
      try {
        const std::string through_loop = read_file(parts.loops.back()->path());
        const std::string backing = read_file(root / "disk.img");
        EXPECT_TRUE(backing.size() >= through_loop.size() &&
                    backing.substr(backing.size() - through_loop.size()) == through_loop)
            << "the loop device's cache holds other bytes";
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the loop device cannot be read: " << e.what();
      }
    }
  }
}

// Standard output that might be the input, or whose identity cannot be
// read, takes no message: they go to standard error, and a file that holds
// the input's bytes keeps them. Only the identities can tell: nothing is
// written there that could be probed.
TEST_F(mounts, keeps_the_messages_out_of_a_standard_output_that_may_hold_the_input) {
  const std::vector<identity_case> cases = {
      {"a loop device where the system tells no layers",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "in", pattern(3000));
         write_file(r / "disk.img", pattern(mib));
         p.console = p.loop(r / "disk.img");
         p.input = r / "in";
         p.kept = r / "disk.img";
         p.without_sysfs = true;
       },
       0, success},
      {"a loop device over a FUSE mirror of the input",
       [](const fs::path& r, identity_parts& p) {
         fs::create_directories(r / "src");
         write_file(r / "src/f", pattern(mib));
         p.mirror(r / "src", r / "mirror");
         if (p.skip.empty()) p.console = p.loop(r / "mirror/f");
         p.input = r / "src/f";
         p.kept = r / "src/f";
       },
       3, error3},
      {"an overlay's lower file, the input its merged file with xino over two file systems",
       [](const fs::path& r, identity_parts& p) {
         if (!xino_overlay(p, r)) return;
         p.input = r / "merged/f";
         p.console = r / "lowfs/lower/f";
         p.kept = r / "lowfs/lower/f";
       },
       3, error3},
      {"a loop device over the input whose record cannot be read",
       [](const fs::path& r, identity_parts& p) {
         write_file(r / "disk.img", pattern(mib));
         p.console = p.loop(r / "disk.img");
         p.console_fault = "loop_status";
         p.input = r / "disk.img";
         p.kept = r / "disk.img";
       },
       0, success},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = at("row" + std::to_string(row++));
    fs::create_directories(root);
    identity_parts parts;
    c.make(root, parts);
    std::string environment;
    const fs::path marker = root / "preloaded";
    if (parts.console_fault != nullptr) {
#ifdef HIFLIP_FAULT_LIBRARY
      if (tool_command.size() > 1) parts.skip = "the fault library cannot reach a tool under a launcher";
      // AddressSanitizer must be told that the library comes before it.
      environment = std::string("LD_PRELOAD=") + HIFLIP_FAULT_LIBRARY +
                    " ASAN_OPTIONS=verify_asan_link_order=0:${ASAN_OPTIONS:-} HIFLIP_FAULT=" + parts.console_fault +
                    " HIFLIP_FAULT_FILE='" + parts.console + "' HIFLIP_FAULT_MARKER='" + marker.string() + "'";
#else
      parts.skip = "the fault library is not built here";
#endif
    }
    if (!parts.skip.empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << parts.skip << "\n";
      continue;
    }
    const std::string kept = read_file(parts.kept);
    const launch_result result =
        run_from_shell(parts.input, (root / "copy").string(), parts.without_sysfs, parts.console, environment);
    if (parts.console_fault != nullptr && !fs::exists(marker)) {
      std::cout << "[ SKIPPED  ] " << c.name << ": the fault library could not be preloaded into the tool\n";
      continue;
    }
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.err, c.console) << "the messages went elsewhere";
    EXPECT_TRUE(read_file(parts.kept) == kept) << "the input, or the file behind standard output, changed";
    if (c.exit_status == 0) {
      EXPECT_TRUE(read_file(root / "copy") == shifted(read_file(parts.input))) << "not copied";
    } else {
      EXPECT_FALSE(fs::exists(root / "copy")) << "a refused run left an output behind";
    }
  }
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

  // A Wine prefix's drives get their serials when its server starts: each
  // drive made since then shows none until it starts again. The server is
  // ended again once the test's drives are gone.
  void learn_drives() {
    restarted_ = true;
    end_wine_server();
  }

  void TearDown() override {
    if (restarted_) end_wine_server();
  }

  fs::path at(const std::string& name) const { return dir / "fs" / name; }

  // The Windows name of a file of the Linux tree, through Wine's Z: drive.
  static std::string z_drive(const fs::path& path) {
    std::string name = "Z:" + fs::absolute(path).string();
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
  }

  // The tool started by spawn.exe (built beside it in the Windows presets),
  // with standard streams `in`, `out` and `err` as spawn_windows.cpp tells;
  // nothing when it was not built.
  std::optional<launch_result> spawn(const std::string& in, const std::string& out, const std::string& err,
                                     const std::vector<std::string>& args) const {
    const fs::path helper = fs::path(tool_command.back()).parent_path() / "spawn.exe";
    if (!fs::exists(helper)) return std::nullopt;
    std::vector<std::string> command(tool_command.begin(), tool_command.end() - 1);
    command.insert(command.end(), {helper.string(), in, out, err, z_drive(tool_command.back())});
    return launch(command, args, dir.path(), child_setup::plain);
  }

  temp_dir dir;
  std::optional<scoped_mount> root_;
  fs::path dosdevices_;

 private:
  // The services that Wine starts again with its next program keep that
  // program's standard streams: a first program on /dev/null leaves them
  // none of a test's pipes.
  void end_wine_server() const {
    for (const char* server : {"/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver", "/usr/lib64/wine/wineserver"}) {
      if (::access(server, X_OK) != 0) continue;
      const std::string restart = "WINEPREFIX='" + dosdevices_.parent_path().string() + "' " + server + " -k; '" +
                                  tool_command.front() + "' cmd /c exit </dev/null >/dev/null 2>&1";
      EXPECT_EQ(std::system(restart.c_str()), 0) << restart;
      return;
    }
  }

  bool restarted_ = false;
};

// A volume opened whole shows Wine no identity to tell it from the input,
// which it might hold, so the bytes decide: a volume over another file is
// written, and one over the input itself is put back and refused.
TEST_F(wine_drives, lets_the_bytes_decide_for_a_volume_that_shows_no_identity) {
  const std::string old(12 << 20, 'o');
  write_file(at("volume.img"), old);
  const scoped_loop loop(at("volume.img"));
  if (!loop.made()) GTEST_SKIP() << "cannot set up a loop device: " << loop.why();
  const wine_drive drive(dosdevices_, loop.path(), true);
  ASSERT_TRUE(drive.made()) << drive.why();
  {
    SCOPED_TRACE("the volume's own image as the input");
    const launch_result result =
        launch(tool_command, {"fs/volume.img", drive.device()}, dir.path(), child_setup::plain);
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.out, "Error 3: Input and output are the same file.\r\n");
    EXPECT_TRUE(read_file(at("volume.img")) == old) << "the input changed";
  }
  {
    SCOPED_TRACE("another file as the input");
    const std::string bytes = pattern((40 << 18) + 5);
    write_file(dir / "in", bytes);
    const launch_result result = launch(tool_command, {"in", drive.device()}, dir.path(), child_setup::plain);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, console_text(success));
    EXPECT_TRUE(read_file(loop.path()).substr(0, bytes.size()) == shifted(bytes)) << "the volume was not written";
  }
}

// One folder under two drive letters: Wine gives each drive's root a volume
// serial of its own, so the two names show two identities of one file. The
// bytes tell: the probe's write under one name changes the file under the
// other, which is put back and refused.
TEST_F(wine_drives, refuses_the_input_under_another_drive_letter) {
  fs::create_directories(at("shared"));
  const wine_drive first(dosdevices_, at("shared"), false);
  ASSERT_TRUE(first.made()) << first.why();
  const wine_drive second(dosdevices_, at("shared"), false);
  ASSERT_TRUE(second.made()) << second.why();
  const std::string bytes = pattern(3 * block + 5);
  write_file(at("shared/in"), bytes);
  const launch_result result =
      launch(tool_command, {first.file("in"), second.file("in")}, dir.path(), child_setup::plain);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.out, "Error 3: Input and output are the same file.\r\n");
  EXPECT_TRUE(read_file(at("shared/in")) == bytes) << "the input changed";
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
    EXPECT_EQ(result.out, console_text(working) + c.end);
    const std::string out = read_file(at("full/out"));
    EXPECT_EQ(out.size(), std::min(bytes.size(), disk)) << "the disk takes every byte it has room for";
    EXPECT_TRUE(out == shifted(bytes).substr(0, out.size())) << "the output is not the input's shifted start";
    fs::remove(at("full/out"));
  }
}

// One file under two serials: a hard link made across two drive letters,
// which Wine gives serials of their own once it knows the drives. A
// standard stream that may be the input or the output takes neither the
// data nor a message, and the files stay as they were.
TEST_F(wine_drives, keeps_standard_streams_out_of_the_files_under_another_serial) {
  fs::create_directories(at("a"));
  fs::create_directories(at("b"));
  const std::string input = pattern(3000), output = pattern(9000).substr(1);
  write_file(at("a/in"), input);
  write_file(at("a/out"), output);
  fs::create_hard_link(at("a/in"), at("b/in"));
  fs::create_hard_link(at("a/out"), at("b/out"));
  const wine_drive first(dosdevices_, at("a"), false);
  ASSERT_TRUE(first.made()) << first.why();
  const wine_drive second(dosdevices_, at("b"), false);
  ASSERT_TRUE(second.made()) << second.why();
  learn_drives();
  const std::string in = first.file("in"), in_again = second.file("in");
  const std::string out = first.file("out"), out_again = second.file("out");
  struct stream_case {
    const char* name;
    std::string in, out, err;
    std::vector<std::string> args;
    int exit_status;
  };
  const stream_case cases[] = {
      {"standard output writes over the input, the data's", "-", "over:" + in_again, "-", {in, "-"}, 3},
      {"standard output appends to the input, the data's", "-", "append:" + in_again, "-", {in, "-"}, 3},
      {"standard input and output are the input", "read:" + in, "over:" + in_again, "-", {"-", "-"}, 3},
      {"standard output writes over the input", "-", "over:" + in_again, "-", {in, "new"}, 3},
      {"standard error appends to the input", "-", "-", "append:" + in_again, {in, "new"}, 0},
      {"standard output appends to the existing output", "-", "append:" + out_again, "-", {in, out}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = spawn(c.in, c.out, c.err, c.args);
    if (!result) GTEST_SKIP() << "spawn.exe is built beside the tool in the Windows presets only";
    EXPECT_EQ(result->exit_status, c.exit_status) << result->out << result->err;
    EXPECT_TRUE(read_file(at("a/in")) == input) << "the input changed";
    EXPECT_TRUE(read_file(at("a/out")) == output) << "the output changed";
    if (c.exit_status == 0) {
      EXPECT_EQ(result->out, console_text(success)) << "the messages go to the other stream";
      EXPECT_TRUE(read_file(dir / "new") == shifted(input));
    }
    std::error_code ignored;
    fs::remove(dir / "new", ignored);
  }
}

// A folder mirrored by bindfs and reached as a drive letter: the mirror
// keeps its own cache of the input, which a write to the output's other
// name does not reach, and Wine shows no identity to compare. The probe
// reads the input again through a handle of its own, which the mirror
// answers afresh: the bytes tell, and the input keeps every byte, as
// named input or as standard input.
TEST_F(wine_drives, keeps_every_byte_of_an_input_seen_through_a_fuse_mirror) {
  fs::create_directories(at("lower"));
  const scoped_mirror mirror(at("lower"), at("mirror"));
  if (!mirror.made()) GTEST_SKIP() << mirror.why();
  const wine_drive mirrored(dosdevices_, at("mirror"), false);
  ASSERT_TRUE(mirrored.made()) << mirrored.why();
  const wine_drive direct(dosdevices_, at("lower"), false);
  ASSERT_TRUE(direct.made()) << direct.why();
  const std::string bytes = pattern(1000000);
  for (const bool from_standard_input : {false, true}) {
    SCOPED_TRACE(from_standard_input ? "as standard input" : "as the named input");
    write_file(at("lower/f"), bytes);
    // The mirror's cache holds the input's bytes, as after any read.
    EXPECT_TRUE(read_file(at("mirror/f")) == bytes);
    const auto result = from_standard_input ? spawn("read:" + mirrored.file("f"), "-", "-", {"-", direct.file("f")})
                                            : spawn("-", "-", "-", {mirrored.file("f"), direct.file("f")});
    if (!result) GTEST_SKIP() << "spawn.exe is built beside the tool in the Windows presets only";
    EXPECT_NE(result->exit_status, 0);
    EXPECT_TRUE(read_file(at("lower/f")) == bytes) << "the input lost bytes";
  }
}

}  // namespace
}  // namespace hiflip::testing
