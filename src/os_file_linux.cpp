#include "os_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "os_layers.hpp"

namespace hiflip {

bool write_forbidden(int fd, file_kind kind) {
  if (kind == file_kind::block) {
    int read_only = 0;
    return ::ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0;
  }
  int flags = 0;
  return kind == file_kind::regular && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

os_file os_file::open_to_compare(const std::filesystem::path& path) {
  os_file file(open_descriptor(path.c_str(), O_PATH));
  if (file.is_open()) file.facts_ = learn_facts(static_cast<int>(file.handle_));
  return file;
}

// Through the process's own link to the open file, so that it is this very
// file and not whatever the name leads to now.
os_file os_file::open_reader() const {
  if (!is_positional()) return {};
  return os_file(open_descriptor(("/proc/self/fd/" + std::to_string(handle_)).c_str(), O_RDONLY | O_NOCTTY));
}

// The default buffer of 64 KiB makes every block of the pass four calls on
// each side of the pipe, and each a switch between the two processes.
void os_file::widen_pipe(std::size_t bytes) {
  const int fd = static_cast<int>(handle_);
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now >= 0 && static_cast<std::size_t>(now) < bytes) ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}

// Read afresh, not from the facts: the probe needs the size of the moment,
// and statx asks the file system itself (FUSE, a network file system)
// instead of the kernel's cache of its attributes.
std::optional<std::uint64_t> os_file::file_size() const {
  struct statx fresh {};
  if (::statx(static_cast<int>(handle_), "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_SIZE,
              &fresh) == 0)
    return S_ISREG(fresh.stx_mode) ? std::optional<std::uint64_t>(fresh.stx_size) : std::nullopt;
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace hiflip
