#include "os_identity.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef __linux__
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

namespace hiflip {

namespace {

constexpr std::uint64_t unbounded = UINT64_MAX;

// A descriptor that closes itself, for the backing files followed below.
class owned_fd {
 public:
  explicit owned_fd(int fd = -1) : fd_(fd) {}
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  owned_fd& operator=(owned_fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~owned_fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Where a file's bytes finally lie: a file (or a character device) with a
// range of its bytes, or a byte range of a whole disk.
struct base {
  bool is_disk = false;
  dev_t disk = 0;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  dev_t rdev = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  long fs_type = 0;
  std::uint64_t start = 0, end = unbounded;
};

// The attributes of an open file, asked of the file system itself: a FUSE
// mount or a network file system may otherwise answer from a cache that
// still holds the time from before the last change.
bool read_attributes(int fd, base& b) {
#ifdef __linux__
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &info) != 0) return false;
  b.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  b.inode = info.stx_ino;
  b.mode = info.stx_mode;
  b.rdev = makedev(info.stx_rdev_major, info.stx_rdev_minor);
  b.size = info.stx_size;
  b.mtime_sec = info.stx_mtime.tv_sec;
  b.mtime_nsec = info.stx_mtime.tv_nsec;
  struct statfs where {};
  if (::fstatfs(fd, &where) != 0) return false;
  b.fs_type = static_cast<long>(where.f_type);
#else
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  b.device = info.st_dev;
  b.inode = info.st_ino;
  b.mode = info.st_mode;
  b.rdev = info.st_rdev;
  b.size = static_cast<std::uint64_t>(info.st_size);
  b.mtime_sec = info.st_mtim.tv_sec;
  b.mtime_nsec = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
#endif
  return true;
}

#ifdef __linux__
// The first line of a small sysfs file, or nothing when it is missing.
bool read_line(const std::string& path, std::string& line) {
  const owned_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char text[4096];
  ssize_t n;
  do {
    n = ::read(fd.get(), text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  line.assign(text, static_cast<std::size_t>(n));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

bool parse_number(const std::string& text, std::uint64_t& number) {
  if (text.empty() || text.size() > 19) return false;
  number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

bool read_number(const std::string& path, std::uint64_t& number) {
  std::string line;
  return read_line(path, line) && parse_number(line, number);
}

std::string sysfs_of(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > unbounded - b ? unbounded : a + b; }

// Moves the range one layer down: the layer's bytes are those of the next
// from `offset` on, `length` of them (all the rest when unbounded).
void map_down(base& b, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t end = std::min(b.end, length);
  b.start = add(std::min(b.start, end), offset);
  b.end = end == unbounded ? unbounded : add(end, offset);
}

// Follows chains such as a partition of a loop device over a second node of
// another loop device: a few links are plenty, and a loop cannot go on.
constexpr int deepest = 8;

bool resolve(int fd, base& b, int depth, std::vector<base>& holders);
bool resolve_block(int fd, dev_t device, base& b, int depth, std::vector<base>& holders);

// The kernel's own encoding of a device number in a loop device's record:
// 12 bits of major, 20 of minor, the minor's low byte first.
dev_t decode_device(std::uint64_t dev) {
  return makedev(static_cast<unsigned>((dev & 0xfff00) >> 8),
                 static_cast<unsigned>((dev & 0xff) | ((dev >> 12) & 0xfff00)));
}

// A descriptor of the block device `device` that takes an ioctl: `fd`
// when it is one (an O_PATH descriptor is not), or else the node under
// /dev that sysfs names, when it is that device; -1 when there is none.
int device_descriptor(int fd, dev_t device, const std::string& sysfs, owned_fd& opened) {
  const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
  if (flags >= 0 && (flags & O_PATH) == 0) return fd;
  const owned_fd uevent(::open((sysfs + "/uevent").c_str(), O_RDONLY | O_CLOEXEC));
  if (uevent.get() < 0) return -1;
  char text[1024];
  const ssize_t n = ::read(uevent.get(), text, sizeof text);
  if (n <= 0) return -1;
  const std::string all(text, static_cast<std::size_t>(n));
  const auto at = all.find("DEVNAME=");
  if (at == std::string::npos) return -1;
  const auto end = all.find('\n', at);
  const std::string name = all.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
  opened = owned_fd(::open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (opened.get() < 0 || ::fstat(opened.get(), &info) != 0 || !S_ISBLK(info.st_mode) || info.st_rdev != device)
    return -1;
  return opened.get();
}

// The ranges of files or disks that hold the file system a regular file
// lies on, when that is on a block device: a file system stored in a file
// through a loop device shares its bytes with that file, at any depth.
// False when such a device's layers cannot be read.
bool add_holders(const base& file, int depth, std::vector<base>& holders) {
  if (!S_ISREG(file.mode) || major(file.device) == 0) return true;  // tmpfs, FUSE, an overlay: no device
  if (::access(sysfs_of(file.device).c_str(), F_OK) != 0) return true;  // not a block device
  base holder;
  if (!resolve_block(-1, file.device, holder, depth + 1, holders)) return false;
  holders.push_back(holder);
  return true;
}

// A loop device's bytes are a range of its backing file, which the kernel
// records by device and inode number: no name to resolve, so neither a
// deleted file nor a name that now leads elsewhere misleads. The name in
// sysfs is followed only when it leads to that very file, for what the
// record lacks (a mirror's attributes, the layers below a block device).
// `attached` is false for a device with nothing behind it; false when the
// record cannot be read.
bool resolve_loop(int fd, dev_t device, const std::string& sysfs, base& b, int depth, std::vector<base>& holders,
                  bool& attached) {
  owned_fd opened;
  const int node = device_descriptor(fd, device, sysfs, opened);
  if (node < 0) return false;
  loop_info64 record{};
  if (::ioctl(node, LOOP_GET_STATUS64, &record) != 0) {
    attached = false;
    return errno == ENXIO;
  }
  attached = true;
  map_down(b, record.lo_offset, record.lo_sizelimit == 0 ? unbounded : record.lo_sizelimit);
  const dev_t backing_device = decode_device(record.lo_device);
  const auto backing_inode = static_cast<ino_t>(record.lo_inode);
  std::string name;
  if (read_line(sysfs + "/loop/backing_file", name)) {
    const owned_fd file(::open(name.c_str(), O_PATH | O_CLOEXEC));
    base named = b;
    if (file.get() >= 0 && read_attributes(file.get(), named) && named.device == backing_device &&
        named.inode == backing_inode) {
      b = named;
      return resolve(file.get(), b, depth + 1, holders);
    }
  }
  b.device = backing_device;
  b.inode = backing_inode;
  b.rdev = decode_device(record.lo_rdevice);
  b.fs_type = 0;
  // Only a regular file or a block device can back a loop device.
  b.mode = b.rdev != 0 ? S_IFBLK : S_IFREG;
  if (S_ISBLK(b.mode)) return resolve_block(-1, b.rdev, b, depth + 1, holders);
  return add_holders(b, depth, holders);
}

// A block device becomes a range of its whole disk (sysfs gives a
// partition's start and size in 512-byte sectors); a loop device's disk is a
// range of its backing file, which is followed in turn. `fd`, when not -1,
// is open on `device` itself.
bool resolve_block(int fd, dev_t device, base& b, int depth, std::vector<base>& holders) {
  if (depth > deepest) return false;
  std::string path = sysfs_of(device);
  std::uint64_t start = 0, sectors = 0;
  if (::access((path + "/partition").c_str(), F_OK) == 0) {
    std::string parent;
    if (!read_number(path + "/start", start) || !read_number(path + "/size", sectors) ||
        !read_line(path + "/../dev", parent))
      return false;
    const auto colon = parent.find(':');
    std::uint64_t disk_major = 0, disk_minor = 0;
    if (colon == std::string::npos || !parse_number(parent.substr(0, colon), disk_major) ||
        !parse_number(parent.substr(colon + 1), disk_minor))
      return false;
    map_down(b, start * 512, sectors * 512);
    device = makedev(static_cast<unsigned>(disk_major), static_cast<unsigned>(disk_minor));
    path = sysfs_of(device);
    fd = -1;  // a node of the partition, not of its disk
  } else if (::access(path.c_str(), F_OK) != 0) {
    return false;  // no sysfs: the device's layers cannot be told
  }
  if (major(device) == LOOP_MAJOR) {
    bool attached = false;
    if (!resolve_loop(fd, device, path, b, depth, holders, attached)) return false;
    if (attached) return true;
  }
  b.is_disk = true;
  b.disk = device;
  return true;
}

bool resolve(int fd, base& b, int depth, std::vector<base>& holders) {
  if (depth > deepest) return false;
  if (!read_attributes(fd, b)) return false;
  if (!S_ISBLK(b.mode)) return add_holders(b, depth, holders);
  return resolve_block(-1, b.rdev, b, depth, holders);
}

// File systems that show files kept by other file systems: a FUSE mirror,
// an overlay's merged folder, a network share of a local disk (NFS, SMB,
// 9p). Only there may one file have two device numbers.
bool shows_other_file_systems(long type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFUL) {
    case FUSE_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case V9FS_MAGIC: return true;
    default: return false;
  }
}

// An overlay with xino puts the number of a lower layer's file system in the
// top bits of the inode number: the kernel takes one bit more than the
// layer number needs, so two file systems use two bits, and its limit of
// 500 layers at most ten.
constexpr int overlay_layer_bits = 10;

bool same_inode_number(const base& a, const base& b) {
  if (a.inode == b.inode) return true;
  if (static_cast<unsigned long>(a.fs_type) != OVERLAYFS_SUPER_MAGIC &&
      static_cast<unsigned long>(b.fs_type) != OVERLAYFS_SUPER_MAGIC)
    return false;
  constexpr std::uint64_t low_bits = (std::uint64_t{1} << (64 - overlay_layer_bits)) - 1;
  return ((static_cast<std::uint64_t>(a.inode) ^ static_cast<std::uint64_t>(b.inode)) & low_bits) == 0;
}

// One regular file seen through a file system that shows another's (a FUSE
// mirror, an overlay) keeps its inode number, size and modification time
// while the device number differs. Ordinary copies between two tmpfs or
// ext4 mounts, which may share inode numbers, are not taken for one file.
bool seen_through_two_mounts(const base& a, const base& b) {
  return S_ISREG(a.mode) && S_ISREG(b.mode) &&
         (shows_other_file_systems(a.fs_type) || shows_other_file_systems(b.fs_type)) &&
         same_inode_number(a, b) && a.size == b.size && a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}
#endif

bool overlap(const base& a, const base& b) { return a.start < b.end && b.start < a.end; }

sameness same_base(const base& a, const base& b) {
  if (a.is_disk || b.is_disk)
    return a.is_disk && b.is_disk && a.disk == b.disk && overlap(a, b) ? sameness::same : sameness::different;
  if (a.device == b.device && a.inode == b.inode) return overlap(a, b) ? sameness::same : sameness::different;
  if (S_ISCHR(a.mode) && S_ISCHR(b.mode) && a.rdev == b.rdev) return sameness::same;
#ifdef __linux__
  // Copies that keep the time, inode numbers that two file systems give
  // alike: only the bytes can tell these from one file.
  if (seen_through_two_mounts(a, b) && overlap(a, b)) return sameness::perhaps;
#endif
  return sameness::different;
}

// Where a file's bytes lie, and what holds the file system it lies on.
struct storage {
  base self;
  std::vector<base> holders;
};

#ifdef __linux__
// Where a device's own node differs but its bytes are the same (a second
// node, a loop device), the layers below are followed; so are the devices
// under a file's file system.
bool resolve_below(int fd, const base& attributes, storage& resolved) {
  resolved.self = attributes;
  if (!S_ISBLK(attributes.mode)) return add_holders(resolved.self, 0, resolved.holders);
  return resolve_block(fd, attributes.rdev, resolved.self, 0, resolved.holders);
}
#else
bool resolve_below(int, const base& attributes, storage& resolved) {
  resolved.self = attributes;
  return !S_ISBLK(attributes.mode);
}
#endif

// One file's bytes are the other's, or lie in a file system that the other
// holds.
bool holds(const storage& outer, const storage& inner) {
  return std::any_of(inner.holders.begin(), inner.holders.end(),
                     [&](const base& holder) { return same_base(outer.self, holder) == sameness::same; });
}

}  // namespace

bool shown_from_another_file_system(std::intptr_t file) {
#ifdef __linux__
  struct statfs where {};
  return ::fstatfs(static_cast<int>(file), &where) != 0 || shows_other_file_systems(static_cast<long>(where.f_type));
#else
  (void)file;
  return false;
#endif
}

void forget_loop_caches_over(std::intptr_t file) {
#ifdef __linux__
  struct stat target {};
  if (::fstat(static_cast<int>(file), &target) != 0 || !S_ISREG(target.st_mode)) return;
  DIR* block = ::opendir("/sys/block");
  if (block == nullptr) return;
  while (const dirent* entry = ::readdir(block)) {
    const std::string name = entry->d_name;
    std::string numbers;
    if (!name.starts_with("loop") || !read_line("/sys/block/" + name + "/dev", numbers)) continue;
    const auto colon = numbers.find(':');
    std::uint64_t major_number = 0, minor_number = 0;
    if (colon == std::string::npos || !parse_number(numbers.substr(0, colon), major_number) ||
        !parse_number(numbers.substr(colon + 1), minor_number))
      continue;
    const dev_t device = makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
    owned_fd opened;
    const int node = device_descriptor(-1, device, "/sys/block/" + name, opened);
    loop_info64 record{};
    if (node < 0 || ::ioctl(node, LOOP_GET_STATUS64, &record) != 0) continue;
    if (decode_device(record.lo_device) == target.st_dev && static_cast<ino_t>(record.lo_inode) == target.st_ino)
      ::posix_fadvise(node, 0, 0, POSIX_FADV_DONTNEED);
  }
  ::closedir(block);
#else
  (void)file;
#endif
}

sameness compare_storage(std::intptr_t first, std::intptr_t second) {
  const int x = static_cast<int>(first), y = static_cast<int>(second);
  base a, b;
  if (!read_attributes(x, a) || !read_attributes(y, b)) return sameness::unknown;
  // A socket keeps no bytes: what is written goes to its peer, and what is
  // read comes from the peer, so its two directions are two streams.
  if (S_ISSOCK(a.mode) && S_ISSOCK(b.mode)) return sameness::different;
  if (a.device == b.device && a.inode == b.inode) return sameness::same;
  // Nor does a pipe hold any file's bytes, whatever lies below the other.
  const auto stream = [](const base& file) { return S_ISFIFO(file.mode) || S_ISSOCK(file.mode); };
  if (stream(a) || stream(b)) return sameness::different;
  // A device is its device number, whatever node names it, even a loop
  // device with nothing attached.
  const bool both_block = S_ISBLK(a.mode) && S_ISBLK(b.mode);
  if ((both_block || (S_ISCHR(a.mode) && S_ISCHR(b.mode))) && a.rdev == b.rdev) return sameness::same;
  storage below_a, below_b;
  if (!resolve_below(x, a, below_a) || !resolve_below(y, b, below_b)) return sameness::unknown;
  if (holds(below_a, below_b) || holds(below_b, below_a)) return sameness::same;
  return same_base(below_a.self, below_b.self);
}

bool standard_stream_identified(standard_stream which) {
  base attributes;
  storage below;
  const int fd = which == standard_stream::output ? STDOUT_FILENO : STDERR_FILENO;
  if (!read_attributes(fd, attributes)) return errno == EBADF;
  // A pipe, a socket or a character device is never a file's bytes,
  // whatever its identity says.
  if (!S_ISREG(attributes.mode) && !S_ISBLK(attributes.mode)) return true;
  return resolve_below(fd, attributes, below);
}

}  // namespace hiflip
