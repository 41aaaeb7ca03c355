#include "os_file.hpp"

#include "os_identity.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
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

// The standard descriptors that the process started with closed, by
// bit (1 << fd), each held since by a placeholder; written once, before
// any thread starts.
unsigned placeholders = 0;

bool is_placeholder(int fd) { return (placeholders & (1U << fd)) != 0; }

// A regular file or a block device: a file whose bytes are kept.
bool holds_bytes(mode_t mode) { return S_ISREG(mode) || S_ISBLK(mode); }

// Whether `fd` is the file or pipe of the standard stream `console`; a
// device keeps nothing for a reader to find mixed: writing the data and the
// messages both to /dev/null or a terminal is harmless. Kinds decide before
// identities: a pipe or a socket never holds a file's bytes, so a file whose
// identity cannot be read (a loop device over a deleted file) is still not
// a pipe. A stream that cannot be told from the file might be it.
bool is_console(int fd, int console) {
  struct stat info {}, mine {};
  if (is_placeholder(console) || ::fstat(console, &info) != 0 || S_ISCHR(info.st_mode)) return false;
  if (::fstat(fd, &mine) == 0 && holds_bytes(mine.st_mode) != holds_bytes(info.st_mode)) return false;
  return compare_storage(fd, console) != sameness::different;
}

#ifdef __linux__
// Whether the system forbids writing the file whatever its permissions: an
// append-only or immutable file, a read-only block device.
bool write_forbidden(int fd, const struct stat& info) {
  if (S_ISBLK(info.st_mode)) {
    int read_only = 0;
    return ::ioctl(fd, BLKROGET, &read_only) == 0 && read_only != 0;
  }
  int flags = 0;
  return S_ISREG(info.st_mode) && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}
#else
bool write_forbidden(int, const struct stat&) { return false; }
#endif

}  // namespace

// Read-only: an open for writing would copy a file of an overlay's lower
// layer up, tell watchers that it was written, and refuse a running
// program. Nonblocking, so that the open itself never waits (a serial line
// for its carrier); a FIFO waits for its writer below, and the reads block
// as usual. The input must still be one the user may write,
// by the effective IDs, as an open would test them; access() also refuses a
// file on a read-only mount. An append-only file or a read-only device may
// not be written by anyone, root included, so it is refused too.
os_file os_file::open_existing(const std::filesystem::path& path) {
  os_file file(open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.is_open()) return file;
  const int fd = fd_of(file.handle_);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) return {};
  // A FIFO opened without a writer reads as empty at once. Waiting for its
  // first bytes, or for a writer that closes without any, is waiting for a
  // writer, as any reader of a FIFO does; the open file stays the reader
  // all along, so no byte written meanwhile is lost.
  if (S_ISFIFO(info.st_mode)) {
    pollfd writer{fd, POLLIN, 0};
    while (::poll(&writer, 1, -1) < 0 && errno == EINTR) {
    }
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 || write_forbidden(fd, info))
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
// to make one and only then opens what is there. O_EXCL never follows a
// symbolic link, so a link to a missing file is "there" to the first try:
// the second follows it and makes the file, as it makes one removed between
// the tries, without telling; the same-file test then runs on it.
// A stream's bits (a pipe's are 0600) say nothing of its bytes, so a copy
// of one is made as a shell's redirection makes a file.
os_file os_file::open_unemptied(const std::filesystem::path& path, const os_file& model, bool& created) {
  struct stat model_info {};
  if (::fstat(fd_of(model.handle_), &model_info) != 0) return {};
  const mode_t mode = model.is_stream() ? 0666 : model_info.st_mode & 0777;
  os_file made(open_fd(path, O_WRONLY | O_CREAT | O_EXCL, mode));
  created = made.is_open();
  if (made.is_open() || errno != EEXIST) return made;
  os_file existing(open_fd(path, O_WRONLY | O_CREAT, mode));
  // A read-only block device opens for writing, then fails each write.
  struct stat info {};
  if (existing.is_open() &&
      (::fstat(fd_of(existing.handle_), &info) != 0 || write_forbidden(fd_of(existing.handle_), info)))
    return {};
  return existing;
}

os_file os_file::open_to_compare(const std::filesystem::path& path) {
#ifdef O_PATH
  return os_file(open_fd(path, O_PATH));
#else
  (void)path;
  return {};
#endif
}

// Through the process's own link to the open file, so that it is this very
// file and not whatever the name leads to now.
os_file os_file::open_reader() const {
  if (!is_positional()) return {};
#ifdef __linux__
  return os_file(open_fd("/proc/self/fd/" + std::to_string(fd_of(handle_)), O_RDONLY | O_NOCTTY));
#else
  return {};
#endif
}

namespace {

// A duplicate above the standard descriptors, so that closing it leaves the
// stream to the console.
std::intptr_t duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); }

}  // namespace

os_file os_file::standard_input() {
  if (is_placeholder(STDIN_FILENO)) return {};
  os_file file(duplicate(STDIN_FILENO));
  struct stat info {};
  if (!file.is_open() || ::fstat(fd_of(file.handle_), &info) != 0 || S_ISDIR(info.st_mode)) return {};
  return file;
}

os_file os_file::standard_output() {
  if (is_placeholder(STDOUT_FILENO)) return {};
  return os_file(duplicate(STDOUT_FILENO));
}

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
  return compare_storage(handle_, other.handle_) != sameness::different;
}

sameness os_file::compare_with(const os_file& other) const { return compare_storage(handle_, other.handle_); }

bool os_file::is_layered() const {
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) != 0) return true;
  return S_ISBLK(info.st_mode) || shown_from_another_file_system(handle_);
}

// A standard stream that cannot be identified gets no message (see
// run.cpp), so nothing can mix there. The kinds are looked at first: they
// settle most cases with a stat of each, before any identity is read.
bool os_file::is_standard_output() const {
  return is_console(fd_of(handle_), STDOUT_FILENO) && standard_stream_identified(standard_stream::output);
}

bool os_file::is_standard_error() const {
  return is_console(fd_of(handle_), STDERR_FILENO) && standard_stream_identified(standard_stream::error);
}

// The write end of a pipe or socket reports an error once no reader is
// left, before any write is tried.
bool os_file::reader_gone() const {
  pollfd self{fd_of(handle_), 0, 0};
  return ::poll(&self, 1, 0) == 1 && (self.revents & POLLERR) != 0;
}

bool os_file::wait_readable(std::chrono::milliseconds timeout) const {
  pollfd self{fd_of(handle_), POLLIN, 0};
  const int ready = ::poll(&self, 1, static_cast<int>(timeout.count()));
  // An error or an interrupt is for the read to report.
  return ready != 0;
}

bool os_file::is_positional() const {
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) != 0) return false;
  return S_ISREG(info.st_mode) || S_ISBLK(info.st_mode);
}

std::optional<std::size_t> os_file::read_some(std::span<unsigned char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_of(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

std::size_t os_file::write_all(std::span<const unsigned char> bytes) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data() + put, bytes.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  return put;
}

std::optional<std::size_t> os_file::read_at(std::span<unsigned char> buffer, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd_of(handle_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

std::optional<std::uint64_t> os_file::position() const {
  const off_t at = ::lseek(fd_of(handle_), 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

bool os_file::set_position(std::uint64_t offset) {
  return ::lseek(fd_of(handle_), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

std::size_t os_file::write_all_at(std::span<const unsigned char> bytes, std::uint64_t offset) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd_of(handle_), bytes.data() + put, bytes.size() - put, static_cast<off_t>(offset + put));
    if (n < 0 && errno == EINTR) continue;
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

bool os_file::flush() {
  int result;
  do {
    result = ::fdatasync(fd_of(handle_));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

void os_file::forget_cached(std::uint64_t length) {
#ifdef POSIX_FADV_DONTNEED
  ::posix_fadvise(fd_of(handle_), 0, static_cast<off_t>(length), POSIX_FADV_DONTNEED);
#else
  (void)length;
#endif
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

// A file opened while descriptor 0, 1 or 2 is closed would take it, and the
// console messages would then be written into that file. /dev/null holds
// the places, or where it cannot be opened (a bare chroot or container),
// both ends of a pipe, which need no file system. Each takes the lowest
// free descriptor, the one found closed.
void hold_standard_streams() {
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    placeholders |= 1U << fd;
    if (::open("/dev/null", O_RDWR) != -1) continue;
    int ends[2];
    if (::pipe(ends) != 0) return;
  }
}

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

unsigned usable_cores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  // A machine of more cores than the set holds refuses it: unknown then.
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&cores));
}

}  // namespace hiflip
