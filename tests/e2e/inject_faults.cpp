// A library that the end-to-end runner preloads into a dynamically linked
// tool to make the system fail on one file, as a bad disk or a network file
// system can:
//
//   HIFLIP_FAULT=read   every read of the file fails with EIO
//   HIFLIP_FAULT=close  the file is closed, but close reports EIO
//   HIFLIP_FAULT=slow_read   every read of the file waits HIFLIP_FAULT_DELAY_MS
//                            first, as a slow stick or share makes it
//   HIFLIP_FAULT=slow_write  every write to the file takes its first half,
//                            waits HIFLIP_FAULT_DELAY_MS, then takes the rest
//   HIFLIP_FAULT=late_write  the write to the file at offset HIFLIP_FAULT_AFTER
//                            waits HIFLIP_FAULT_DELAY_MS first
//   HIFLIP_FAULT=statx  statx of the open file fails with EIO while fstat
//                       still answers, as a FUSE or network file system whose
//                       server has lost the file can make it
//   HIFLIP_FAULT=loop_status  asking the loop device for its record
//                       (LOOP_GET_STATUS64) fails with EIO
//   HIFLIP_FAULT=swap_at_open  the first open for writing of the name
//                       HIFLIP_FAULT_FILE (as the tool spells it) first renames
//                       HIFLIP_FAULT_SWAP over it, as another program can
//                       between two opens of one name
//   HIFLIP_FAULT_FILE   the file, by a name relative to the tool's folder
//   HIFLIP_FAULT_AFTER  with read: the bytes before this offset read well,
//                       and a read that reaches it stops there
//   HIFLIP_FAULT_MARKER a file made when the library loads, which tells the
//                       runner that the preload took effect
//
// Reads are failed in read, pread and pread64 alike, and in their checked
// forms that a fortified build calls, so the fault holds whichever way the
// tool reads. No header that declares the replaced calls
// is included, so their definitions here cannot clash with it.

// A fortified build would define open itself, inline, beside the one here;
// large-file names would make open the symbol open64, defined below too.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <linux/loop.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

using read_fn = ssize_t (*)(int, void*, size_t);
using write_fn = ssize_t (*)(int, const void*, size_t);
using pwrite_fn = ssize_t (*)(int, const void*, size_t, long long);
using pread_fn = ssize_t (*)(int, void*, size_t, long long);
using close_fn = int (*)(int);
using read_chk_fn = ssize_t (*)(int, void*, size_t, size_t);
using pread_chk_fn = ssize_t (*)(int, void*, size_t, long long, size_t);

template <class Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Whether the fault `call` is asked for and `fd` is the file it acts on.
bool faulty(int fd, const char* call) {
  const char* which = std::getenv("HIFLIP_FAULT");
  const char* name = std::getenv("HIFLIP_FAULT_FILE");
  if (which == nullptr || name == nullptr || std::strcmp(which, call) != 0) return false;
  struct stat mine {}, target {};
  return ::fstat(fd, &mine) == 0 && ::stat(name, &target) == 0 && mine.st_dev == target.st_dev &&
         mine.st_ino == target.st_ino;
}

void wait_the_delay() {
  const char* delay = std::getenv("HIFLIP_FAULT_DELAY_MS");
  const long long ms = delay != nullptr ? std::atoll(delay) : 0;
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1000000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Whether a read of `count` bytes at `offset` of `fd` fails; when it does
// not, `count` shrinks so that it ends where failing reads begin. A slow
// read waits here.
bool read_fails(int fd, long long offset, size_t& count) {
  if (faulty(fd, "slow_read")) wait_the_delay();
  if (!faulty(fd, "read")) return false;
  const char* after = std::getenv("HIFLIP_FAULT_AFTER");
  if (after == nullptr) return true;
  const long long good = std::atoll(after);
  if (offset >= good) return true;
  if (static_cast<long long>(count) > good - offset) count = static_cast<size_t>(good - offset);
  return false;
}

// The offset that a read without one starts at.
long long position(int fd) {
  using lseek_fn = long long (*)(int, long long, int);
  static const lseek_fn seek = next<lseek_fn>("lseek64");
  return seek(fd, 0, SEEK_CUR);
}

// A slow write takes its first half, waits, then takes the rest, so that a
// process ended meanwhile leaves half a block; a late write waits first.
template <class Write>
ssize_t written(int fd, size_t count, long long offset, Write write) {
  if (faulty(fd, "late_write")) {
    const char* at = std::getenv("HIFLIP_FAULT_AFTER");
    if (at != nullptr && std::atoll(at) == offset) wait_the_delay();
  }
  if (!faulty(fd, "slow_write") || count < 2) return write(0, count);
  const ssize_t first = write(0, count / 2);
  if (first <= 0) return first;
  wait_the_delay();
  const ssize_t rest = write(static_cast<size_t>(first), count - static_cast<size_t>(first));
  return rest < 0 ? first : first + rest;
}

__attribute__((constructor)) void announce() {
  const char* marker = std::getenv("HIFLIP_FAULT_MARKER");
  if (marker == nullptr) return;
  const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) next<close_fn>("close")(fd);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t count) {
  if (read_fails(fd, position(fd), count)) {
    errno = EIO;
    return -1;
  }
  static const read_fn real = next<read_fn>("read");
  return real(fd, buffer, count);
}

__attribute__((visibility("default"))) ssize_t pread(int fd, void* buffer, size_t count, long long offset) {
  if (read_fails(fd, offset, count)) {
    errno = EIO;
    return -1;
  }
  static const pread_fn real = next<pread_fn>("pread");
  return real(fd, buffer, count, offset);
}

__attribute__((visibility("default"))) ssize_t pread64(int fd, void* buffer, size_t count, long long offset) {
  if (read_fails(fd, offset, count)) {
    errno = EIO;
    return -1;
  }
  static const pread_fn real = next<pread_fn>("pread64");
  return real(fd, buffer, count, offset);
}

__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size) {
  if (read_fails(fd, position(fd), count)) {
    errno = EIO;
    return -1;
  }
  static const read_chk_fn real = next<read_chk_fn>("__read_chk");
  return real(fd, buffer, count, size);
}

__attribute__((visibility("default"))) ssize_t __pread64_chk(int fd, void* buffer, size_t count, long long offset,
                                                             size_t size) {
  if (read_fails(fd, offset, count)) {
    errno = EIO;
    return -1;
  }
  static const pread_chk_fn real = next<pread_chk_fn>("__pread64_chk");
  return real(fd, buffer, count, offset, size);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* bytes, size_t count) {
  static const write_fn real = next<write_fn>("write");
  const auto* from = static_cast<const char*>(bytes);
  return written(fd, count, position(fd), [&](size_t skip, size_t n) { return real(fd, from + skip, n); });
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* bytes, size_t count, long long offset) {
  static const pwrite_fn real = next<pwrite_fn>("pwrite");
  const auto* from = static_cast<const char*>(bytes);
  return written(fd, count, offset, [&](size_t skip, size_t n) {
    return real(fd, from + skip, n, offset + static_cast<long long>(skip));
  });
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* bytes, size_t count, long long offset) {
  static const pwrite_fn real = next<pwrite_fn>("pwrite64");
  const auto* from = static_cast<const char*>(bytes);
  return written(fd, count, offset, [&](size_t skip, size_t n) {
    return real(fd, from + skip, n, offset + static_cast<long long>(skip));
  });
}

__attribute__((visibility("default"))) int close(int fd) {
  static const close_fn real = next<close_fn>("close");
  if (faulty(fd, "close")) {
    real(fd);
    errno = EIO;
    return -1;
  }
  return real(fd);
}

// The identity of an open file asked of its file system fails; every other
// statx goes on.
__attribute__((visibility("default"))) int statx(int dirfd, const char* __restrict path, int flags,
                                                 unsigned int mask, struct statx* __restrict buffer) {
  using statx_fn = int (*)(int, const char*, int, unsigned int, struct statx*);
  static const statx_fn real = next<statx_fn>("statx");
  if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0 && faulty(dirfd, "statx")) {
    errno = EIO;
    return -1;
  }
  return real(dirfd, path, flags, mask, buffer);
}

// The name swapped just before the tool's first open of it for writing.
void swap_before_writing(const char* path, int flags) {
  static bool swapped = false;
  const char* which = std::getenv("HIFLIP_FAULT");
  const char* name = std::getenv("HIFLIP_FAULT_FILE");
  const char* swap = std::getenv("HIFLIP_FAULT_SWAP");
  if (swapped || which == nullptr || name == nullptr || swap == nullptr || std::strcmp(which, "swap_at_open") != 0 ||
      (flags & (O_WRONLY | O_RDWR)) == 0 || std::strcmp(path, name) != 0)
    return;
  swapped = true;
  ::rename(swap, name);
}

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const auto mode = static_cast<mode_t>(va_arg(rest, int));
  va_end(rest);
  using open_fn = int (*)(const char*, int, ...);
  static const open_fn real = next<open_fn>("open");
  swap_before_writing(path, flags);
  return real(path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const auto mode = static_cast<mode_t>(va_arg(rest, int));
  va_end(rest);
  using open_fn = int (*)(const char*, int, ...);
  static const open_fn real = next<open_fn>("open64");
  swap_before_writing(path, flags);
  return real(path, flags, mode);
}

// A loop device whose record cannot be read; every other request goes on.
__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  va_list rest;
  va_start(rest, request);
  void* argument = va_arg(rest, void*);
  va_end(rest);
  using ioctl_fn = int (*)(int, unsigned long, ...);
  static const ioctl_fn real = next<ioctl_fn>("ioctl");
  if (request == LOOP_GET_STATUS64 && faulty(fd, "loop_status")) {
    errno = EIO;
    return -1;
  }
  return real(fd, request, argument);
}

}  // extern "C"
