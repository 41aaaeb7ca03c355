#pragma once

#include <cstdint>
#include <vector>

namespace hiflip {

// What a comparison of the storage behind two open files found: two
// files; one file; perhaps one file (two identities that a mirror or an
// overlay gives one file alike, and ordinary copies may share too); or
// nothing, because an identity, a layer below it or a safeguard could not
// be read or carried out. Unknown is never "different".
enum class sameness { different, same, perhaps, unknown };

// The kinds of file the rules tell apart.
enum class file_kind { unknown, regular, block, character, fifo, socket, directory, other };

// What the file system of a file is, by its type: one that keeps its own
// files on a disk or in memory (ext2/3/4, xfs, btrfs, f2fs, tmpfs), where
// one device number and two inode numbers are two files; one that shows
// files kept by other file systems (a FUSE mirror, an overlay, a network
// share), where one file may have two device numbers; or any other.
enum class fs_class { local, shows_others, other };

inline constexpr std::uint64_t unbounded = UINT64_MAX;

// A file's own attributes, or where its bytes finally lie once the layers
// below it are followed: a file (or a character device) with a range of
// its bytes, or a byte range of a whole disk. Device numbers are the
// system's, in 64 bits.
struct extent {
  bool is_disk = false;
  std::uint64_t disk = 0;
  std::uint64_t device = 0, inode = 0, rdev = 0;
  file_kind kind = file_kind::unknown;
  std::uint32_t permissions = 0;  // the permission bits, 07777
  std::uint64_t size = 0;
  std::int64_t atime_sec = 0, mtime_sec = 0;
  std::uint32_t atime_nsec = 0, mtime_nsec = 0;
  fs_class fs = fs_class::other;
  bool overlay = false;  // an overlay, whose inode numbers may carry the layer in their top bits
  std::uint64_t start = 0, end = unbounded;
};

// Whether a part of the facts has been learned, and how that went.
enum class learned { not_yet, known, unreadable };

// Everything the same-file rules need of one open file, learned once. The
// attributes come as the file opens; the layers below it (a block
// device's disk range, a loop device's backing file, the devices that hold
// its file system) only where a rule needs them, and then once; so does
// whether it backs a loop device. A closed standard stream (held by a
// placeholder) has no facts to learn.
struct file_facts {
  bool closed = false;
  bool known = false;  // false: the attributes could not be read
  extent self;
  learned layers = learned::not_yet;
  extent below;                  // where its bytes lie, once the layers are known
  std::vector<extent> holders;   // what holds the file system it lies on, at any depth
  learned loops = learned::not_yet;
  bool backs_loop = false;       // a loop device's backing file (a file system image in use)
};

// A loop device as the kernel records it: its device number, and the
// backing file's device and inode numbers with the range it shows.
struct loop_record {
  std::uint64_t device = 0;
  std::uint64_t backing_device = 0, backing_inode = 0;
  std::uint64_t offset = 0, size_limit = 0;
};

}  // namespace hiflip
