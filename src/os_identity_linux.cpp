#include "os_layers.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace hiflip {

namespace {

// File systems that keep their own files, on a disk or in memory.
// File systems that show files kept by other file systems: a FUSE mirror,
// an overlay's merged folder, a network share of a local disk (NFS, SMB,
// 9p). Only there may one file have two device numbers.
fs_class class_of(unsigned long type) {
  switch (type & 0xFFFFFFFFUL) {
    case EXT2_SUPER_MAGIC:  // ext3 and ext4 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC: return fs_class::local;
    case FUSE_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case V9FS_MAGIC: return fs_class::shows_others;
    default: return fs_class::other;
  }
}

os_file open_path(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return os_file::adopt(fd);
}

// The first line of a small sysfs file, or nothing when it is missing.
bool read_line(const std::string& path, std::string& line) {
  const os_file file = open_path(path, O_RDONLY);
  if (!file.is_open()) return false;
  char text[4096];
  ssize_t n;
  do {
    n = ::read(static_cast<int>(file.native()), text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  line.assign(text, static_cast<std::size_t>(n));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return true;
}

bool parse_number(std::string_view text, std::uint64_t& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool read_number(const std::string& path, std::uint64_t& number) {
  std::string line;
  return read_line(path, line) && parse_number(line, number);
}

// "MAJ:MIN", as sysfs writes a device number.
bool parse_device(std::string_view text, std::uint64_t& device) {
  const auto colon = text.find(':');
  std::uint64_t major_number = 0, minor_number = 0;
  if (colon == std::string_view::npos || !parse_number(text.substr(0, colon), major_number) ||
      !parse_number(text.substr(colon + 1), minor_number))
    return false;
  device = makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
  return true;
}

std::string sysfs_of(std::uint64_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > unbounded - b ? unbounded : a + b; }

// Moves the range one layer down: the layer's bytes are those of the next
// from `offset` on, `length` of them (all the rest when unbounded).
void map_down(extent& e, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t end = std::min(e.end, length);
  e.start = add(std::min(e.start, end), offset);
  e.end = end == unbounded ? unbounded : add(end, offset);
}

// Follows chains such as a partition of a loop device over a second node of
// another loop device: a few links are plenty, and a loop cannot go on.
constexpr int deepest = 8;

// The kernel's own encoding of a device number in a loop device's record:
// 12 bits of major, 20 of minor, the minor's low byte first.
std::uint64_t decode_device(std::uint64_t dev) {
  return makedev(static_cast<unsigned>((dev & 0xfff00) >> 8),
                 static_cast<unsigned>((dev & 0xff) | ((dev >> 12) & 0xfff00)));
}

// The node under /dev that sysfs names for `device`, opened, when it is
// that device; not open when there is none.
os_file open_node(std::uint64_t device, const std::string& sysfs) {
  std::string all;
  {
    const os_file uevent = open_path(sysfs + "/uevent", O_RDONLY);
    if (!uevent.is_open()) return {};
    char text[1024];
    const ssize_t n = ::read(static_cast<int>(uevent.native()), text, sizeof text);
    if (n <= 0) return {};
    all.assign(text, static_cast<std::size_t>(n));
  }
  const auto at = all.find("DEVNAME=");
  if (at == std::string::npos) return {};
  const auto end = all.find('\n', at);
  const std::string name = all.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
  os_file node = open_path("/dev/" + name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (!node.is_open() || ::fstat(static_cast<int>(node.native()), &info) != 0 || !S_ISBLK(info.st_mode) ||
      info.st_rdev != device)
    return {};
  return node;
}

// A loop device's record; `attached` false for a device with nothing
// behind it. False when the record cannot be read.
bool read_loop_record(int node, loop_info64& record, bool& attached) {
  if (::ioctl(node, LOOP_GET_STATUS64, &record) != 0) {
    attached = false;
    return errno == ENXIO;
  }
  attached = true;
  return true;
}

class follower {
 public:
  explicit follower(std::vector<extent>& holders) : holders_(holders) {}

  // Where the bytes of the open file `fd`, whose attributes `e` holds, lie.
  bool resolve(int fd, extent& e, int depth) {
    if (depth > deepest) return false;
    if (e.kind != file_kind::block) return add_holders(e, depth);
    return resolve_block(fd, e.rdev, e, depth);
  }

 private:
  std::vector<extent>& holders_;

  // The ranges of files or disks that hold the file system a regular file
  // lies on, when that is on a block device: a file system stored in a file
  // through a loop device shares its bytes with that file, at any depth.
  // False when such a device's layers cannot be read.
  bool add_holders(const extent& file, int depth) {
    if (file.kind != file_kind::regular || major(file.device) == 0) return true;  // tmpfs, FUSE, an overlay
    if (!exists("/sys")) return false;  // no sysfs: the device's layers cannot be told
    if (!exists(sysfs_of(file.device))) return true;  // not a block device
    extent holder;
    if (!resolve_block(-1, file.device, holder, depth + 1)) return false;
    holders_.push_back(holder);
    return true;
  }

  // A block device becomes a range of its whole disk (sysfs gives a
  // partition's start and size in 512-byte sectors); a loop device's disk
  // is a range of its backing file, which is followed in turn. `fd`, when
  // not -1, is open on `device` itself and takes an ioctl.
  bool resolve_block(int fd, std::uint64_t device, extent& e, int depth) {
    if (depth > deepest) return false;
    std::string path = sysfs_of(device);
    if (exists(path + "/partition")) {
      std::uint64_t start = 0, sectors = 0;
      std::string parent;
      if (!read_number(path + "/start", start) || !read_number(path + "/size", sectors) ||
          !read_line(path + "/../dev", parent) || !parse_device(parent, device))
        return false;
      map_down(e, start * 512, sectors * 512);
      path = sysfs_of(device);
      fd = -1;  // a node of the partition, not of its disk
    } else if (!exists(path)) {
      return false;  // no sysfs: the device's layers cannot be told
    }
    if (major(device) == LOOP_MAJOR) {
      bool attached = false;
      if (!resolve_loop(fd, device, path, e, depth, attached)) return false;
      if (attached) return true;
    }
    e.is_disk = true;
    e.disk = device;
    return true;
  }

  // A loop device's bytes are a range of its backing file, which the kernel
  // records by device and inode number: no name to resolve, so neither a
  // deleted file nor a name that now leads elsewhere misleads. The name in
  // sysfs is followed only when it leads to that very file, for what the
  // record lacks (a mirror's attributes, the layers below a block device).
  bool resolve_loop(int fd, std::uint64_t device, const std::string& sysfs, extent& e, int depth, bool& attached) {
    // An O_PATH descriptor takes no ioctl.
    const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
    os_file opened;
    if (flags < 0 || (flags & O_PATH) != 0) {
      opened = open_node(device, sysfs);
      if (!opened.is_open()) return false;
      fd = static_cast<int>(opened.native());
    }
    loop_info64 record{};
    if (!read_loop_record(fd, record, attached)) return false;
    if (!attached) return true;
    map_down(e, record.lo_offset, record.lo_sizelimit == 0 ? unbounded : record.lo_sizelimit);
    const std::uint64_t backing_device = decode_device(record.lo_device);
    const std::uint64_t backing_inode = record.lo_inode;
    std::string name;
    if (read_line(sysfs + "/loop/backing_file", name)) {
      const os_file file = open_path(name, O_PATH);
      extent named = e;
      if (file.is_open() && read_attributes(static_cast<int>(file.native()), named) &&
          named.device == backing_device && named.inode == backing_inode) {
        named.start = e.start;
        named.end = e.end;
        e = named;
        return resolve(static_cast<int>(file.native()), e, depth + 1);
      }
    }
    e.device = backing_device;
    e.inode = backing_inode;
    e.rdev = decode_device(record.lo_rdevice);
    e.fs = fs_class::other;
    e.overlay = false;
    // Only a regular file or a block device can back a loop device.
    e.kind = e.rdev != 0 ? file_kind::block : file_kind::regular;
    if (e.kind == file_kind::block) return resolve_block(-1, e.rdev, e, depth + 1);
    return add_holders(e, depth);
  }
};

}  // namespace

bool read_attributes(int fd, extent& e) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &info) != 0) return false;
  e.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  e.inode = info.stx_ino;
  e.kind = kind_of(info.stx_mode);
  e.permissions = info.stx_mode & 07777;
  e.rdev = makedev(info.stx_rdev_major, info.stx_rdev_minor);
  e.size = info.stx_size;
  e.atime_sec = info.stx_atime.tv_sec;
  e.atime_nsec = info.stx_atime.tv_nsec;
  e.mtime_sec = info.stx_mtime.tv_sec;
  e.mtime_nsec = info.stx_mtime.tv_nsec;
  struct statfs where {};
  if (::fstatfs(fd, &where) != 0) return false;
  const auto type = static_cast<unsigned long>(where.f_type);
  e.fs = class_of(type);
  e.overlay = (type & 0xFFFFFFFFUL) == OVERLAYFS_SUPER_MAGIC;
  return true;
}

void learn_layers(int fd, file_facts& facts) {
  if (facts.layers != learned::not_yet) return;
  facts.below = facts.self;
  facts.holders.clear();
  follower follow(facts.holders);
  facts.layers = facts.known && follow.resolve(fd, facts.below, 0) ? learned::known : learned::unreadable;
}

// Each entry of /sys/block named loop* with something attached (sysfs
// shows its loop folder only then): its device number from sysfs, its
// record from its node. A device with nothing attached needs no node, so
// only an attached one that cannot be opened or read (a container without
// the nodes, too few descriptors) leaves the list unreadable.
const std::vector<loop_record>& loop_devices(learned& how) {
  static learned listed = learned::not_yet;
  static std::vector<loop_record> loops;
  if (listed == learned::not_yet) {
    listed = learned::unreadable;
    DIR* block = ::opendir("/sys/block");
    if (block != nullptr) {
      bool all = true;
      for (;;) {
        errno = 0;  // readdir tells its end from its failure by errno alone
        const dirent* entry = ::readdir(block);
        if (entry == nullptr) {
          all = all && errno == 0;
          break;
        }
        const std::string name = entry->d_name;
        if (!name.starts_with("loop") || !exists("/sys/block/" + name + "/loop")) continue;
        std::string numbers;
        std::uint64_t device = 0;
        if (!read_line("/sys/block/" + name + "/dev", numbers) || !parse_device(numbers, device)) {
          all = false;
          break;
        }
        const os_file node = open_node(device, "/sys/block/" + name);
        loop_info64 record{};
        bool attached = false;
        if (!node.is_open() || !read_loop_record(static_cast<int>(node.native()), record, attached)) {
          all = false;
          break;
        }
        if (attached)
          loops.push_back({device, decode_device(record.lo_device), record.lo_inode, record.lo_offset,
                           record.lo_sizelimit});
      }
      ::closedir(block);
      if (all) listed = learned::known;
    }
  }
  how = listed;
  return loops;
}

os_file open_block_device(std::uint64_t device) { return open_node(device, sysfs_of(device)); }

}  // namespace hiflip
