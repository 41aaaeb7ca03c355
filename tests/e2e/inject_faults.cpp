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
// Apart from those, it lands signals at one step of a run, from inside the
// call that makes the step, so that a test names the moment instead of
// guessing it with a sleep:
//
//   HIFLIP_STEP          the step, each made once, by its first call:
//                          input_open   the input's open has returned
//                          output_open  an open of the output for writing has returned
//                          probe_write  the first write to the output, at offset 0, is done
//                          probe_flush  the output is being flushed
//                          cache_drop   the input's cached bytes are being dropped
//                          second_read  the input is read at offset 0 after that
//                          emptying     the output is being cut to 0 before any write past its start
//                          pass         the write to the output at offset 256 KiB is done
//                          cut          the output is being cut after a write past its start
//                          close        the output, opened for writing, is being closed
//   HIFLIP_STEP_SIGNALS  the signals sent to the process there, by number:
//                        "2", or "2,2" for two back to back
//   HIFLIP_STEP_INPUT, HIFLIP_STEP_OUTPUT  the two files, by names relative
//                        to the tool's folder
//   HIFLIP_STEP_HOLD_MS  how long the call then waits before it goes on
//   HIFLIP_STEP_MARKER   a file made once the signals are sent
//   HIFLIP_STEP_EINTR_AFTER  set: the first write to the output after the
//                        signals are sent fails with EINTR and takes nothing,
//                        as a FUSE daemon can fail an interrupted write
//   HIFLIP_STEP_FAIL_WRITE_AT  the write to the output at this offset fails
//                        with EIO after making the file as long as if it
//                        had been taken, as a device error can leave it; the
//                        pass then cuts the output after the bytes before it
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

// From unistd.h and signal.h, which would declare the calls replaced below
// too.
extern "C" pid_t getpid() noexcept;
extern "C" int kill(pid_t, int) noexcept;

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

// Whether `fd` is the file that the environment variable `which` names.
bool is_file(int fd, const char* which) {
  const char* name = std::getenv(which);
  struct stat mine {}, target {};
  return name != nullptr && ::fstat(fd, &mine) == 0 && ::stat(name, &target) == 0 && mine.st_dev == target.st_dev &&
         mine.st_ino == target.st_ino;
}

bool is_input(int fd) { return is_file(fd, "HIFLIP_STEP_INPUT"); }
bool is_output(int fd) { return is_file(fd, "HIFLIP_STEP_OUTPUT"); }

// Whether `step` is the one asked for.
bool at_step(const char* step) {
  const char* asked = std::getenv("HIFLIP_STEP");
  return asked != nullptr && std::strcmp(asked, step) == 0;
}

// Set from any thread of the tool; read and written with the compiler's
// atomic built-ins, as no header that brings std::atomic may be included.
bool fired = false, wrote_past_start = false, input_dropped = false, interrupted_once = false;

bool is_set(const bool& flag) { return __atomic_load_n(&flag, __ATOMIC_SEQ_CST); }
void set(bool& flag) { __atomic_store_n(&flag, true, __ATOMIC_SEQ_CST); }

// Waits, a second at most, until the process no longer holds `signal`
// pending, so that the tool's watcher took it before the call goes on and
// before the next is sent; then a little longer, for the watcher to act.
void wait_until_taken(int signal) {
  const auto sleep_ms = [](long ms) {
    timespec left{0, ms * 1000000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  };
  const auto open_next = reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
  const auto read_next = next<read_fn>("read");
  const auto close_next = next<close_fn>("close");
  for (int tries = 0; tries < 1000; ++tries) {
    char text[4096];
    const int fd = open_next("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    const ssize_t n = read_next(fd, text, sizeof text - 1);
    close_next(fd);
    if (n <= 0) break;
    text[n] = '\0';
    const char* line = std::strstr(text, "ShdPnd:");
    if (line == nullptr) break;
    const unsigned long long pending = std::strtoull(line + 7, nullptr, 16);
    if ((pending & (1ULL << (signal - 1))) == 0) break;
    sleep_ms(1);
  }
  sleep_ms(5);
}

// Sends the signals of the step to the process, once: to the process, not
// the thread, since a thread of the pass holds them off and leaves them to
// the one that takes them. Then marks it and holds the call.
void fire() {
  if (__atomic_exchange_n(&fired, true, __ATOMIC_SEQ_CST)) return;
  // Marked first: the signals may end the process before they return.
  if (const char* marker = std::getenv("HIFLIP_STEP_MARKER")) {
    const int fd = reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"))(
        marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) next<int (*)(int)>("close")(fd);
  }
  const char* signals = std::getenv("HIFLIP_STEP_SIGNALS");
  for (const char* at = signals; at != nullptr && *at != '\0';) {
    char* end = nullptr;
    const long signal = std::strtol(at, &end, 10);
    if (end == at) break;
    ::kill(::getpid(), static_cast<int>(signal));
    wait_until_taken(static_cast<int>(signal));
    at = *end == ',' ? end + 1 : end;
  }
  const char* hold = std::getenv("HIFLIP_STEP_HOLD_MS");
  const long long ms = hold != nullptr ? std::atoll(hold) : 0;
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1000000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void after_open(int fd, int flags) {
  if (fd < 0 || is_set(fired)) return;
  if (at_step("input_open") && is_input(fd)) fire();
  if (at_step("output_open") && (flags & O_ACCMODE) != O_RDONLY && (flags & O_PATH) == 0 && is_output(fd)) fire();
}

void after_write(int fd, long long offset) {
  if (is_set(fired) || !is_output(fd)) return;
  if ((at_step("probe_write") && offset == 0) || (at_step("pass") && offset == 256 * 1024)) fire();
  if (offset > 0) set(wrote_past_start);
}

void before_drop(int fd) {
  if (!is_input(fd)) return;
  if (!is_set(fired) && at_step("cache_drop")) fire();
  set(input_dropped);
}

void before_cut(int fd, long long length) {
  if (is_set(fired) || !is_output(fd)) return;
  const bool wrote = is_set(wrote_past_start);
  if ((at_step("emptying") && length == 0 && !wrote) || (at_step("cut") && wrote)) fire();
}

// Whether the write of `count` bytes at `offset` of `fd` fails; the file
// then grows as if it had been taken.
bool write_fails(int fd, long long offset, size_t count) {
  if (std::getenv("HIFLIP_STEP_EINTR_AFTER") != nullptr && is_set(fired) && is_output(fd) &&
      !__atomic_exchange_n(&interrupted_once, true, __ATOMIC_SEQ_CST)) {
    errno = EINTR;
    return true;
  }
  const char* at = std::getenv("HIFLIP_STEP_FAIL_WRITE_AT");
  if (at == nullptr || std::atoll(at) != offset || !is_output(fd)) return false;
  next<int (*)(int, long long)>("ftruncate64")(fd, offset + static_cast<long long>(count));
  errno = EIO;
  return true;
}

void before_read(int fd, long long offset) {
  if (!is_set(fired) && at_step("second_read") && is_set(input_dropped) && offset == 0 && is_input(fd)) fire();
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
  before_read(fd, offset);
  if (read_fails(fd, offset, count)) {
    errno = EIO;
    return -1;
  }
  static const pread_fn real = next<pread_fn>("pread");
  return real(fd, buffer, count, offset);
}

__attribute__((visibility("default"))) ssize_t pread64(int fd, void* buffer, size_t count, long long offset) {
  before_read(fd, offset);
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
  before_read(fd, offset);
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
  const long long at = position(fd);
  if (write_fails(fd, at, count)) return -1;
  const ssize_t done = written(fd, count, at, [&](size_t skip, size_t n) { return real(fd, from + skip, n); });
  if (done > 0) after_write(fd, at);
  return done;
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* bytes, size_t count, long long offset) {
  if (write_fails(fd, offset, count)) return -1;
  static const pwrite_fn real = next<pwrite_fn>("pwrite");
  const auto* from = static_cast<const char*>(bytes);
  const ssize_t done = written(fd, count, offset, [&](size_t skip, size_t n) {
    return real(fd, from + skip, n, offset + static_cast<long long>(skip));
  });
  if (done > 0) after_write(fd, offset);
  return done;
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* bytes, size_t count, long long offset) {
  if (write_fails(fd, offset, count)) return -1;
  static const pwrite_fn real = next<pwrite_fn>("pwrite64");
  const auto* from = static_cast<const char*>(bytes);
  const ssize_t done = written(fd, count, offset, [&](size_t skip, size_t n) {
    return real(fd, from + skip, n, offset + static_cast<long long>(skip));
  });
  if (done > 0) after_write(fd, offset);
  return done;
}

__attribute__((visibility("default"))) int close(int fd) {
  static const close_fn real = next<close_fn>("close");
  if (!is_set(fired) && at_step("close")) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && (flags & O_PATH) == 0 && is_output(fd)) fire();
  }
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

// The opens, flushes, cache drops and cuts of the steps. open's mode is
// there only with O_CREAT or O_TMPFILE, and passed on as it came.
using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);

static mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

static int opened(const char* symbol, const char* path, int flags, mode_t mode) {
  swap_before_writing(path, flags);
  const int fd = next<open_fn>(symbol)(path, flags, mode);
  after_open(fd, flags);
  return fd;
}

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened("open", path, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened("open64", path, flags, mode);
}

static int opened_at(const char* symbol, int dir, const char* path, int flags, mode_t mode) {
  const int fd = next<openat_fn>(symbol)(dir, path, flags, mode);
  after_open(fd, flags);
  return fd;
}

__attribute__((visibility("default"))) int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened_at("openat", dir, path, flags, mode);
}

__attribute__((visibility("default"))) int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return opened_at("openat64", dir, path, flags, mode);
}

__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
  static const auto real = next<int (*)(const char*, int)>("__open_2");
  const int fd = real(path, flags);
  after_open(fd, flags);
  return fd;
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
  static const auto real = next<int (*)(const char*, int)>("__open64_2");
  const int fd = real(path, flags);
  after_open(fd, flags);
  return fd;
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
  if (!is_set(fired) && at_step("probe_flush") && is_output(fd)) fire();
  static const auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

__attribute__((visibility("default"))) int posix_fadvise(int fd, off_t offset, off_t length, int advice) noexcept {
  before_drop(fd);
  static const auto real = next<int (*)(int, off_t, off_t, int)>("posix_fadvise");
  return real(fd, offset, length, advice);
}

__attribute__((visibility("default"))) int posix_fadvise64(int fd, off64_t offset, off64_t length,
                                                           int advice) noexcept {
  before_drop(fd);
  static const auto real = next<int (*)(int, off64_t, off64_t, int)>("posix_fadvise64");
  return real(fd, offset, length, advice);
}

__attribute__((visibility("default"))) int ftruncate(int fd, long long length) {
  before_cut(fd, length);
  static const auto real = next<int (*)(int, long long)>("ftruncate");
  return real(fd, length);
}

__attribute__((visibility("default"))) int ftruncate64(int fd, long long length) {
  before_cut(fd, length);
  static const auto real = next<int (*)(int, long long)>("ftruncate64");
  return real(fd, length);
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
