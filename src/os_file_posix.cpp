#include "os_file.hpp"

#include "interrupt.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#endif

namespace hiflip {

namespace {

// A 32-bit off_t would end every size and position at 2 GiB; the build
// asks for the large-file interfaces on every POSIX target.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64");

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// Opens with O_CLOEXEC and retries when a signal interrupts the open, as it
// can on a FIFO or a slow network file system.
std::intptr_t open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  // Descriptors 0, 1 and 2 belong to the console even while closed: a file
  // that took one would receive the messages, so it moves up.
  if (fd >= 0 && fd <= STDERR_FILENO) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    fd = moved;
  }
  return fd;
}

// What the system tells of the storage behind an open file.
struct identity {
  struct stat info {};
  bool has_backing = false;  // a loop device, whose bytes are those of a file
  std::uint64_t backing_device = 0, backing_inode = 0;
};

bool identify(int fd, identity& id) {
  if (::fstat(fd, &id.info) != 0) return false;
#ifdef __linux__
  // A loop device tells the device and inode numbers of its backing file,
  // encoded as a stat's are.
  if (S_ISBLK(id.info.st_mode) && major(id.info.st_rdev) == LOOP_MAJOR) {
    loop_info64 loop{};
    if (::ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
      id.has_backing = true;
      id.backing_device = loop.lo_device;
      id.backing_inode = loop.lo_inode;
    }
  }
#endif
  return true;
}

bool backs(const identity& loop, const struct stat& file) {
  return loop.has_backing && loop.backing_device == file.st_dev && loop.backing_inode == file.st_ino;
}

// One regular file seen through two mounts of it (a FUSE mirror, the merged
// and the upper folder of an overlay) keeps its inode number, size and
// modification time while the device number differs. This is a heuristic:
// the inode number alone would refuse ordinary copies between file systems
// (two fresh tmpfs mounts hand out the same numbers), but two different
// files that also agree in size and in modification time to the nanosecond
// are not made by anything but a copy that sets the time on purpose.
bool seen_through_two_mounts(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The one test of whether two open files hold the same bytes.
bool same_storage(int first, int second) {
  identity a, b;
  if (!identify(first, a) || !identify(second, b)) return false;
  const struct stat &x = a.info, &y = b.info;
  if (x.st_dev == y.st_dev && x.st_ino == y.st_ino) return true;
  // A device is its device number, whatever node names it.
  const bool both_block = S_ISBLK(x.st_mode) && S_ISBLK(y.st_mode);
  if ((both_block || (S_ISCHR(x.st_mode) && S_ISCHR(y.st_mode))) && x.st_rdev == y.st_rdev) return true;
  if (a.has_backing && b.has_backing && a.backing_device == b.backing_device &&
      a.backing_inode == b.backing_inode)
    return true;
  if (backs(a, y) || backs(b, x)) return true;
  return seen_through_two_mounts(x, y);
}

// Whether `fd` is the file or pipe of the standard stream `console`; a
// device keeps nothing for a reader to find mixed: writing the data and the
// messages both to /dev/null or a terminal is harmless.
bool is_console(int fd, int console) {
  struct stat info {};
  if (::fstat(console, &info) != 0 || S_ISCHR(info.st_mode)) return false;
  return same_storage(fd, console);
}

}  // namespace

// Read-only: an open for writing would copy a file of an overlay's lower
// layer up, tell watchers that it was written, and refuse a running
// program. Nonblocking, so that a FIFO opens without waiting for a writer;
// the reads block as usual. The input must still be one the user may write,
// by the effective IDs, as an open would test them; access() also refuses a
// file on a read-only mount.
os_file os_file::open_existing(const std::filesystem::path& path) {
  os_file file(open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.is_open()) return file;
  struct stat info {};
  // A FIFO opened without a writer reads as empty at once; opened again
  // without O_NONBLOCK, it waits for one, as any reader of a FIFO does. The
  // first open is closed before, or a writer that came and went between
  // the two would leave its bytes to a reader that no longer exists.
  if (::fstat(fd_of(file.handle_), &info) == 0 && S_ISFIFO(info.st_mode)) {
    file.close();
    file = os_file(open_fd(path, O_RDONLY | O_NOCTTY));
    if (!file.is_open()) return file;
  }
  const int flags = ::fcntl(fd_of(file.handle_), F_GETFL);
  if (::fstat(fd_of(file.handle_), &info) != 0 || S_ISDIR(info.st_mode) || flags == -1 ||
      ::fcntl(fd_of(file.handle_), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    return {};
  return file;
}

// Write-only: a pipe opened for reading as well would make the tool its own
// reader, so a pipe whose reader has gone would block forever instead of
// failing the write. No O_TRUNC: the file may still turn out to be the
// input, which only a comparison of the open files can tell without a race.
// A new file gets the input's permission bits, as a copy does: the shift
// undoes itself, so an output that more people can read would leak the
// input. Set-user-ID and set-group-ID are not passed on.
// A file that this open makes is known to be new, so the open first tries
// to make one and only then opens what is there; a file removed or made
// between the two tries is tried again.
// A stream's bits (a pipe's are 0600) say nothing of its bytes, so a copy
// of one is made as a shell's redirection makes a file.
os_file os_file::open_unemptied(const std::filesystem::path& path, const os_file& model, bool& created) {
  struct stat model_info {};
  if (::fstat(fd_of(model.handle_), &model_info) != 0) return {};
  const mode_t mode = model.is_stream() ? 0666 : model_info.st_mode & 0777;
  for (;;) {
    os_file made(open_fd(path, O_WRONLY | O_CREAT | O_EXCL, mode));
    if (made.is_open() || errno != EEXIST) {
      created = made.is_open();
      return made;
    }
    os_file existing(open_fd(path, O_WRONLY));
    if (existing.is_open() || errno != ENOENT) {
      created = false;
      return existing;
    }
  }
}

namespace {

// A duplicate above the standard descriptors, so that closing it leaves the
// stream to the console.
std::intptr_t duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); }

}  // namespace

os_file os_file::standard_input() {
  os_file file(duplicate(STDIN_FILENO));
  struct stat info {};
  if (!file.is_open() || ::fstat(fd_of(file.handle_), &info) != 0 || S_ISDIR(info.st_mode)) return {};
  return file;
}

os_file os_file::standard_output() { return os_file(duplicate(STDOUT_FILENO)); }

bool os_file::is_stream() const {
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) != 0) return false;
  return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
}

// The default buffer of 64 KiB makes every block of the pass four calls on
// each side of the pipe, and each a switch between the two processes.
void os_file::widen_pipe(std::size_t bytes) {
#ifdef F_SETPIPE_SZ
  const int fd = fd_of(handle_);
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now >= 0 && static_cast<std::size_t>(now) < bytes) ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

std::optional<std::uint64_t> os_file::end_position() {
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) != 0) return std::nullopt;
  // Seeking to the end of a character device gives 0, which would pass
  // /dev/zero off as an empty file.
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) return std::nullopt;
  const off_t end = ::lseek(fd_of(handle_), 0, SEEK_END);
  if (end < 0) return std::nullopt;
  // Reads start from the beginning again.
  if (::lseek(fd_of(handle_), 0, SEEK_SET) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

bool os_file::is_same_file(const os_file& other) const {
  return same_storage(fd_of(handle_), fd_of(other.handle_));
}

bool os_file::is_standard_output() const { return is_console(fd_of(handle_), STDOUT_FILENO); }

bool os_file::is_standard_error() const { return is_console(fd_of(handle_), STDERR_FILENO); }

bool os_file::is_positional() const {
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) != 0) return false;
  return S_ISREG(info.st_mode) || S_ISBLK(info.st_mode);
}

std::optional<std::size_t> os_file::read_some(std::span<unsigned char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_of(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR || stop_requested()) return std::nullopt;
  }
}

std::size_t os_file::write_all(std::span<const unsigned char> bytes) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR && !stop_requested()) continue;
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  return put;
}

std::optional<std::size_t> os_file::read_at(std::span<unsigned char> buffer, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd_of(handle_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR || stop_requested()) return std::nullopt;
  }
}

std::size_t os_file::write_all_at(std::span<const unsigned char> bytes, std::uint64_t offset) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd_of(handle_), bytes.data() + put, bytes.size() - put, static_cast<off_t>(offset + put));
    if (n < 0 && errno == EINTR && !stop_requested()) continue;
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  return put;
}

// statx can ask the file system itself (FUSE, a network file system)
// instead of the kernel's cache of its attributes.
std::optional<std::uint64_t> os_file::file_size() const {
#ifdef STATX_SIZE
  struct statx fresh {};
  if (::statx(fd_of(handle_), "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_SIZE, &fresh) == 0)
    return S_ISREG(fresh.stx_mode) ? std::optional<std::uint64_t>(fresh.stx_size) : std::nullopt;
#endif
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool os_file::shares_file_system(const os_file& other) const {
  struct stat mine {}, theirs {};
  return ::fstat(fd_of(handle_), &mine) == 0 && ::fstat(fd_of(other.handle_), &theirs) == 0 &&
         mine.st_dev == theirs.st_dev;
}

bool os_file::set_size(std::uint64_t size) {
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) != 0) return false;
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) == size) return true;
  int result;
  do {
    result = ::ftruncate(fd_of(handle_), static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool os_file::close() {
  if (handle_ == closed) return true;
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried.
  return ::close(fd_of(std::exchange(handle_, closed))) == 0;
}

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace hiflip
