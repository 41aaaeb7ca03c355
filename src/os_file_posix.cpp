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
std::intptr_t open_fd(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

os_file os_file::open_existing(const std::filesystem::path& path) {
  return os_file(open_fd(path, O_RDWR));
}

// Write-only: a pipe opened for reading as well would make the tool its own
// reader, so a pipe whose reader has gone would block forever instead of
// failing the write.
os_file os_file::open_emptied(const std::filesystem::path& path) {
  return os_file(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC));
}

std::optional<std::uint64_t> os_file::end_position() {
  const off_t end = ::lseek(fd_of(handle_), 0, SEEK_END);
  if (end < 0) return std::nullopt;
  // Reads start from the beginning again.
  if (::lseek(fd_of(handle_), 0, SEEK_SET) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

bool os_file::is_same_file(const std::filesystem::path& path) const {
  struct stat mine {}, theirs {};
  if (::fstat(fd_of(handle_), &mine) != 0 || ::stat(path.c_str(), &theirs) != 0) return false;
  return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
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

bool os_file::close() {
  if (handle_ == closed) return true;
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried.
  return ::close(fd_of(std::exchange(handle_, closed))) == 0;
}

}  // namespace hiflip
