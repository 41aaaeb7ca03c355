#include "os_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  return fd;
}

bool same_identity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

os_file os_file::open_existing(const std::filesystem::path& path) {
  return os_file(open_fd(path, O_RDWR));
}

// Write-only: a pipe opened for reading as well would make the tool its own
// reader, so a pipe whose reader has gone would block forever instead of
// failing the write. No O_TRUNC: the file may still turn out to be the
// input, which only a comparison of the open files can tell without a race.
// A new file gets the input's permission bits, as a copy does: the shift
// undoes itself, so an output that more people can read would leak the
// input. Set-user-ID and set-group-ID are not passed on.
os_file os_file::open_unemptied(const std::filesystem::path& path, const os_file& model) {
  struct stat model_info {};
  if (::fstat(fd_of(model.handle_), &model_info) != 0) return {};
  return os_file(open_fd(path, O_WRONLY | O_CREAT, model_info.st_mode & 0777));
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
  struct stat mine {}, theirs {};
  if (::fstat(fd_of(handle_), &mine) != 0 || ::fstat(fd_of(other.handle_), &theirs) != 0) return false;
  return same_identity(mine, theirs);
}

bool os_file::is_standard_output() const {
  struct stat mine {}, console {};
  if (::fstat(fd_of(handle_), &mine) != 0 || ::fstat(STDOUT_FILENO, &console) != 0) return false;
  // A device keeps nothing for a reader to find mixed: writing the data and
  // the messages both to /dev/null or a terminal is harmless.
  if (S_ISCHR(console.st_mode)) return false;
  return same_identity(mine, console);
}

bool os_file::is_positional() const {
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) != 0) return false;
  return S_ISREG(info.st_mode) || S_ISBLK(info.st_mode);
}

bool os_file::empty() {
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) return true;
  int result;
  do {
    result = ::ftruncate(fd_of(handle_), 0);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

std::optional<std::size_t> os_file::read_some(std::span<unsigned char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_of(handle_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

bool os_file::write_all(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::size_t> os_file::read_at(std::span<unsigned char> buffer, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd_of(handle_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::nullopt;
  }
}

bool os_file::write_all_at(std::span<const unsigned char> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_of(handle_), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool os_file::set_size(std::uint64_t size) {
  struct stat info {};
  if (::fstat(fd_of(handle_), &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) return true;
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
