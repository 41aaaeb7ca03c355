#include "os_file.hpp"

#include "os_identity.hpp"
#include "os_layers.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace hiflip {

namespace {

// A 32-bit off_t would end every size and position at 2 GiB; the build
// asks for the large-file interfaces on every POSIX target.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64");

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// The standard descriptors that the process started with closed, by
// bit (1 << fd), each held since by a placeholder; written once, before
// any thread starts.
unsigned placeholders = 0;

bool is_placeholder(int fd) { return (placeholders & (1U << fd)) != 0; }

bool positional(file_kind kind) { return kind == file_kind::regular || kind == file_kind::block; }

// The facts of a file opened here. Where its identity cannot be read, its
// kind still can: kinds decide before identities.
file_facts facts_of(int fd) {
  file_facts facts = learn_facts(fd);
  struct stat info {};
  if (!facts.known && ::fstat(fd, &info) == 0) {
    facts.self.kind = kind_of(info.st_mode);
    facts.self.permissions = info.st_mode & 07777;
  }
  return facts;
}

// Whether the file is the file or pipe of the standard stream `console`
// (see may_be_standard_stream); a stream that cannot be identified gets no
// message (see run.cpp), so nothing can mix there.
bool is_console(int fd, file_facts& facts, int console) {
  file_facts& stream = standard_stream_facts(console);
  if (stream.closed || !stream.known || stream.self.kind == file_kind::character) return false;
  return may_be_standard_stream(facts, stream, compare_open(fd, facts, console, stream).answer);
}

}  // namespace

// Descriptors 0, 1 and 2 belong to the console even while closed: a file
// that took one would receive the messages, so it moves up.
std::intptr_t open_descriptor(const char* path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && fd <= STDERR_FILENO) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    fd = moved;
  }
  return fd;
}

// Learned the first time a message or a comparison asks, before any thread
// starts; the placeholders keep the streams from changing under the run.
namespace {

file_facts streams[STDERR_FILENO + 1];
bool learned_yet[STDERR_FILENO + 1] = {};

}  // namespace

void forget_standard_stream_facts() {
  for (bool& learned_one : learned_yet) learned_one = false;
}

file_facts& standard_stream_facts(int fd) {
  if (!learned_yet[fd]) {
    learned_yet[fd] = true;
    if (is_placeholder(fd)) streams[fd].closed = true;
    else streams[fd] = facts_of(fd);
  }
  return streams[fd];
}

// Read-only: an open for writing would copy a file of an overlay's lower
// layer up, tell watchers that it was written, and refuse a running
// program. Nonblocking, so that the open itself never waits (a serial line
// for its carrier); a FIFO waits for its writer below, and the reads block
// as usual. The input must still be one the user may write,
// by the effective IDs, as an open would test them; access() also refuses a
// file on a read-only mount. An append-only file or a read-only device may
// not be written by anyone, root included, so it is refused too.
os_file os_file::open_existing(const std::filesystem::path& path) {
  os_file file(open_descriptor(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!file.is_open()) return file;
  const int fd = fd_of(file.handle_);
  file.facts_ = facts_of(fd);
  const file_kind kind = file.facts_.self.kind;
  if (kind == file_kind::unknown || kind == file_kind::directory) return {};
  // A FIFO opened without a writer reads as empty at once. Waiting for its
  // first bytes, or for a writer that closes without any, is waiting for a
  // writer, as any reader of a FIFO does; the open file stays the reader
  // all along, so no byte written meanwhile is lost.
  if (kind == file_kind::fifo) {
    pollfd writer{fd, POLLIN, 0};
    while (::poll(&writer, 1, -1) < 0 && errno == EINTR) {
    }
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 || write_forbidden(fd, kind))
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
  if (model.facts_.self.kind == file_kind::unknown) return {};
  const unsigned mode = model.is_stream() ? 0666 : model.facts_.self.permissions & 0777;
  os_file made(open_descriptor(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
  created = made.is_open();
  if (!made.is_open() && errno != EEXIST) return made;
  os_file file = created ? std::move(made) : os_file(open_descriptor(path.c_str(), O_WRONLY | O_CREAT, mode));
  if (!file.is_open()) return file;
  file.facts_ = facts_of(fd_of(file.handle_));
  // A read-only block device opens for writing, then fails each write.
  if (!created && (file.facts_.self.kind == file_kind::unknown ||
                   write_forbidden(fd_of(file.handle_), file.facts_.self.kind)))
    return {};
  return file;
}

namespace {

// A duplicate above the standard descriptors, so that closing it leaves the
// stream to the console.
std::intptr_t duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); }

}  // namespace

os_file os_file::standard_input() {
  if (is_placeholder(STDIN_FILENO)) return {};
  os_file file(duplicate(STDIN_FILENO));
  if (!file.is_open()) return {};
  file.facts_ = facts_of(fd_of(file.handle_));
  const file_kind kind = file.facts_.self.kind;
  if (kind == file_kind::unknown || kind == file_kind::directory) return {};
  return file;
}

// The facts are standard output's own, learned once.
os_file os_file::standard_output() {
  if (is_placeholder(STDOUT_FILENO)) return {};
  os_file file(duplicate(STDOUT_FILENO));
  if (file.is_open()) file.facts_ = standard_stream_facts(STDOUT_FILENO);
  return file;
}

bool os_file::is_stream() const {
  return facts_.self.kind == file_kind::fifo || facts_.self.kind == file_kind::socket;
}

std::optional<std::uint64_t> os_file::end_position() {
  // Seeking to the end of a character device gives 0, which would pass
  // /dev/zero off as an empty file.
  if (!positional(facts_.self.kind)) return std::nullopt;
  const off_t end = ::lseek(fd_of(handle_), 0, SEEK_END);
  if (end < 0) return std::nullopt;
  // Reads start from the beginning again.
  if (::lseek(fd_of(handle_), 0, SEEK_SET) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(end);
}

same_file_answer os_file::compare_with(const os_file& other) const {
  return compare_open(fd_of(handle_), facts_, fd_of(other.handle_), other.facts_);
}

bool os_file::is_layered() const {
  return !facts_.known || facts_.self.kind == file_kind::block || facts_.self.fs == fs_class::shows_others;
}

bool os_file::is_standard_output() const {
  return is_console(fd_of(handle_), facts_, STDOUT_FILENO) && standard_stream_identified(standard_stream::output);
}

bool os_file::is_standard_error() const {
  return is_console(fd_of(handle_), facts_, STDERR_FILENO) && standard_stream_identified(standard_stream::error);
}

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

bool os_file::is_positional() const { return positional(facts_.self.kind); }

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

bool os_file::flush() {
  int result;
  do {
    result = ::fdatasync(fd_of(handle_));
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

void os_file::forget_cached(std::uint64_t length) {
  ::posix_fadvise(fd_of(handle_), 0, static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

bool os_file::open_loop_devices(std::vector<os_file>& devices) const {
  learned how = learned::not_yet;
  const auto& loops = loop_devices(how);
  if (how != learned::known) return false;
  for (const loop_record& loop : loops_over(loops, facts_.self)) {
    devices.push_back(open_block_device(loop.device));
    if (!devices.back().is_open()) return false;
  }
  return true;
}

bool os_file::forget_device_cache() { return ::posix_fadvise(fd_of(handle_), 0, 0, POSIX_FADV_DONTNEED) == 0; }

std::optional<file_times> os_file::times() const {
  if (!facts_.known) return std::nullopt;
  const extent& e = facts_.self;
  return file_times{e.atime_sec, e.mtime_sec, e.atime_nsec, e.mtime_nsec};
}

bool os_file::set_times(const file_times& times) {
  const timespec both[2] = {{static_cast<time_t>(times.access_sec), static_cast<long>(times.access_nsec)},
                            {static_cast<time_t>(times.modify_sec), static_cast<long>(times.modify_nsec)}};
  return ::futimens(fd_of(handle_), both) == 0;
}

// The size is read afresh: the pass and the probe change it.
bool os_file::set_size(std::uint64_t size) {
  if (facts_.self.kind != file_kind::regular && facts_.self.kind != file_kind::unknown) return true;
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
