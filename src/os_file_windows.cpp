#include "os_file.hpp"

#include "os_identity.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace hiflip {

namespace {

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::intptr_t open_handle(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  const HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  return reinterpret_cast<std::intptr_t>(h);
}

// Whether the user may write the file: not read-only by its attribute, and
// an open for writing succeeds. That open is closed at once; a sharing
// violation means another program holds the file (a running program, say),
// not that this user may not write it.
bool may_write(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return false;
  const HANDLE probe = handle_of(open_handle(path, GENERIC_WRITE, OPEN_EXISTING));
  if (probe == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  ::CloseHandle(probe);
  return true;
}

// Whether `h` is the disk file or pipe of the standard stream `which`. A
// device (a console, NUL) keeps nothing for a reader to find mixed; a disk
// file or a pipe that cannot be told from `h` might be it.
bool is_console(HANDLE h, DWORD which) {
  const HANDLE console = ::GetStdHandle(which);
  if (console == nullptr || console == INVALID_HANDLE_VALUE) return false;
  const DWORD type = ::GetFileType(console);
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) return false;
  return compare_storage(reinterpret_cast<std::intptr_t>(h), reinterpret_cast<std::intptr_t>(console)) !=
         sameness::different;
}

}  // namespace

// Only a read handle is held during the copy, sharing reads, writes and
// deletion, so other programs open the input as if the tool were not there.
// A pipe or a device has no read-only attribute, and a named pipe's one
// free instance is this open's: a second open to test writing would take
// another of the server's instances, so only a disk file is tested.
os_file os_file::open_existing(const std::filesystem::path& path) {
  os_file file(open_handle(path, GENERIC_READ, OPEN_EXISTING));
  if (!file.is_open()) return file;
  if (::GetFileType(handle_of(file.handle_)) == FILE_TYPE_DISK && !may_write(path)) return {};
  return file;
}

namespace {

// A duplicate of a standard handle, so that closing it leaves the stream
// to the console; the data then goes through the handle itself, past the
// C runtime's text mode, and reaches a pipe or a file byte for byte while
// the messages keep their CR LF.
std::intptr_t duplicate(DWORD which) {
  const HANDLE standard = ::GetStdHandle(which);
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (standard == nullptr || standard == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), standard, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    return reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
  return reinterpret_cast<std::intptr_t>(copy);
}

}  // namespace

os_file os_file::standard_input() { return os_file(duplicate(STD_INPUT_HANDLE)); }

os_file os_file::standard_output() { return os_file(duplicate(STD_OUTPUT_HANDLE)); }

bool os_file::is_stream() const { return ::GetFileType(handle_of(handle_)) == FILE_TYPE_PIPE; }

// A pipe's buffer is set by the one who makes it.
void os_file::widen_pipe(std::size_t) {}

// Write-only, like the POSIX build: a pipe is never its own reader. Not
// emptied on opening: the file may still turn out to be the input, which
// only a comparison of the open handles can tell without a race. A new file
// inherits the folder's access rules, as every file made there does.
os_file os_file::open_unemptied(const std::filesystem::path& path, const os_file&, bool& created) {
  os_file file(open_handle(path, GENERIC_WRITE, OPEN_ALWAYS));
  // OPEN_ALWAYS tells an existing file by this error, even on success.
  created = file.is_open() && ::GetLastError() != ERROR_ALREADY_EXISTS;
  // Neither a file, a device nor a pipe (the pipe folder `\\.\pipe\`):
  // nothing can be written there.
  if (file.is_open() && ::GetFileType(handle_of(file.handle_)) == FILE_TYPE_UNKNOWN) return {};
  return file;
}

// An open for writing changes nothing that a comparison could spare.
os_file os_file::open_to_compare(const std::filesystem::path&) { return {}; }

os_file os_file::open_reader() const {
  if (!is_positional()) return {};
  constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  return os_file(reinterpret_cast<std::intptr_t>(::ReOpenFile(handle_of(handle_), GENERIC_READ, share_all, 0)));
}

std::optional<std::uint64_t> os_file::end_position() {
  // Pipes and devices have no end to seek to.
  if (::GetFileType(handle_of(handle_)) != FILE_TYPE_DISK) return std::nullopt;
  LARGE_INTEGER end{};
  if (!::SetFilePointerEx(handle_of(handle_), LARGE_INTEGER{}, &end, FILE_END)) return std::nullopt;
  // Reads start from the beginning again.
  if (!::SetFilePointerEx(handle_of(handle_), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return std::nullopt;
  return static_cast<std::uint64_t>(end.QuadPart);
}

// The identities are read as they are compared; no Windows identity is
// settled without the bytes.
same_file_answer os_file::compare_with(const os_file& other) const {
  return {compare_storage(handle_, other.handle_), false};
}

// Windows has no loop devices.
bool os_file::open_loop_devices(std::vector<os_file>&) const { return true; }

bool os_file::forget_device_cache() { return true; }

namespace {

// A FILETIME counts 100-nanosecond ticks.
constexpr std::uint64_t ticks_per_second = 10'000'000;

void split(const FILETIME& time, std::int64_t& sec, std::uint32_t& nsec) {
  const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  sec = static_cast<std::int64_t>(ticks / ticks_per_second);
  nsec = static_cast<std::uint32_t>(ticks % ticks_per_second * 100);
}

FILETIME joined(std::int64_t sec, std::uint32_t nsec) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(sec) * ticks_per_second + nsec / 100;
  return {static_cast<DWORD>(ticks & 0xFFFFFFFFU), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

std::optional<file_times> os_file::times() const {
  FILETIME access{}, modify{};
  if (!::GetFileTime(handle_of(handle_), nullptr, &access, &modify)) return std::nullopt;
  file_times times;
  split(access, times.access_sec, times.access_nsec);
  split(modify, times.modify_sec, times.modify_nsec);
  return times;
}

bool os_file::set_times(const file_times& times) {
  const FILETIME access = joined(times.access_sec, times.access_nsec);
  const FILETIME modify = joined(times.modify_sec, times.modify_nsec);
  return ::SetFileTime(handle_of(handle_), nullptr, &access, &modify) != 0;
}

bool os_file::is_layered() const { return false; }

// A standard stream that cannot be identified gets no message (see
// run.cpp), so nothing can mix there.
bool os_file::is_standard_output() const {
  return standard_stream_identified(standard_stream::output) && is_console(handle_of(handle_), STD_OUTPUT_HANDLE);
}

bool os_file::is_standard_error() const {
  return standard_stream_identified(standard_stream::error) && is_console(handle_of(handle_), STD_ERROR_HANDLE);
}

// An anonymous pipe tells its writer of a reader gone only when a write
// fails.
bool os_file::reader_gone() const { return false; }

bool os_file::wait_readable(std::chrono::milliseconds) const { return true; }

bool os_file::is_positional() const {
  return ::GetFileType(handle_of(handle_)) == FILE_TYPE_DISK;
}

std::optional<std::size_t> os_file::read_some(std::span<unsigned char> buffer) {
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  DWORD got = 0;
  if (::ReadFile(handle_of(handle_), buffer.data(), wanted, &got, nullptr)) return got;
  // A pipe whose writer has closed its end reports that as the first
  // error, and a named pipe whose server flushed and disconnected it as the
  // second: either is the stream's end, not a failed read.
  const DWORD error = ::GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return 0;
  return std::nullopt;
}

std::size_t os_file::write_all(std::span<const unsigned char> bytes) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - put, MAXDWORD));
    DWORD n = 0;
    if (!::WriteFile(handle_of(handle_), bytes.data() + put, wanted, &n, nullptr) || n == 0) break;
    put += n;
  }
  return put;
}

namespace {

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

}  // namespace

namespace {

// The first bytes of one file as its storage held them when forget_cached
// read them past every cache, until read_at has given them once in place
// of a read through the file's own handle: the cache behind that handle
// may be a mirror's that does not know of a write made under another
// name. Only the probe asks for them, on one file, before any thread of a
// pass reads.
struct fresh_start {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::vector<unsigned char> bytes;
  bool read = false;  // false: the storage could not be read past the caches
};
std::mutex fresh_lock;
std::atomic<bool> fresh_held = false;
fresh_start fresh;

void drop_fresh(HANDLE file) {
  if (!fresh_held) return;
  const std::lock_guard lock(fresh_lock);
  if (fresh.file != file) return;
  fresh = {};
  fresh_held = false;
}

// What read_at gives from the bytes read past the caches; nothing when it
// must read the file itself. A read that goes on past them, or starts
// beyond them, ends their use.
std::optional<std::optional<std::size_t>> read_fresh(HANDLE file, std::span<unsigned char> buffer,
                                                     std::uint64_t offset) {
  if (!fresh_held) return std::nullopt;
  const std::lock_guard lock(fresh_lock);
  if (fresh.file != file) return std::nullopt;
  if (!fresh.read) {
    fresh = {};
    fresh_held = false;
    return std::optional<std::size_t>();
  }
  if (offset >= fresh.bytes.size()) {
    fresh = {};
    fresh_held = false;
    return std::optional<std::size_t>(0);
  }
  // Below the kept bytes' size, so the offset fits in a size_t.
  const auto from = static_cast<std::size_t>(offset);
  const std::size_t count = std::min(buffer.size(), fresh.bytes.size() - from);
  std::copy_n(fresh.bytes.begin() + static_cast<std::ptrdiff_t>(from), count, buffer.begin());
  if (from + count == fresh.bytes.size()) {
    fresh = {};
    fresh_held = false;
  }
  return std::optional<std::size_t>(count);
}

// The alignment that a read past the cache needs of its offset, length and
// buffer: the volume's sector, at least a page, which every sector size
// divides.
std::size_t sector_alignment(HANDLE file) {
  constexpr std::size_t page = 4096, most = 64 * 1024;
  FILE_STORAGE_INFO storage{};
  if (!::GetFileInformationByHandleEx(file, FileStorageInfo, &storage, sizeof storage)) return page;
  std::size_t sector = std::max<std::size_t>(storage.LogicalBytesPerSector,
                                             storage.PhysicalBytesPerSectorForPerformance);
  return sector <= page || sector > most || (sector & (sector - 1)) != 0 ? page : sector;
}

// The file's first `length` bytes through a second handle that bypasses
// the system's cache; nothing when that is refused.
std::optional<std::vector<unsigned char>> read_uncached(HANDLE file, std::size_t length) {
  constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const std::size_t alignment = sector_alignment(file);
  const std::size_t rounded = (length + alignment - 1) / alignment * alignment;
  if (rounded > MAXDWORD) return std::nullopt;
  const HANDLE direct = ::ReOpenFile(file, GENERIC_READ, share_all, FILE_FLAG_NO_BUFFERING);
  if (direct == INVALID_HANDLE_VALUE) return std::nullopt;
  // Page-aligned, as every sector size needs.
  void* buffer = ::VirtualAlloc(nullptr, rounded, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  std::optional<std::vector<unsigned char>> bytes;
  DWORD got = 0;
  OVERLAPPED where{};
  if (buffer != nullptr && (::ReadFile(direct, buffer, static_cast<DWORD>(rounded), &got, &where) ||
                            ::GetLastError() == ERROR_HANDLE_EOF)) {
    const auto* from = static_cast<const unsigned char*>(buffer);
    bytes.emplace(from, from + std::min<std::size_t>(got, length));
  }
  if (buffer != nullptr) ::VirtualFree(buffer, 0, MEM_RELEASE);
  ::CloseHandle(direct);
  return bytes;
}

}  // namespace

std::optional<std::size_t> os_file::read_at(std::span<unsigned char> buffer, std::uint64_t offset) {
  if (const auto given = read_fresh(handle_of(handle_), buffer, offset)) return *given;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
  DWORD got = 0;
  OVERLAPPED where = at(offset);
  if (::ReadFile(handle_of(handle_), buffer.data(), wanted, &got, &where)) return got;
  // A synchronous handle reports a read at or past the end as this error.
  if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
  return std::nullopt;
}

std::optional<std::uint64_t> os_file::position() const {
  LARGE_INTEGER at{};
  if (!::SetFilePointerEx(handle_of(handle_), LARGE_INTEGER{}, &at, FILE_CURRENT)) return std::nullopt;
  return static_cast<std::uint64_t>(at.QuadPart);
}

bool os_file::set_position(std::uint64_t offset) {
  drop_fresh(handle_of(handle_));
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(handle_of(handle_), at, nullptr, FILE_BEGIN) != 0;
}

std::size_t os_file::write_all_at(std::span<const unsigned char> bytes, std::uint64_t offset) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - put, MAXDWORD));
    DWORD n = 0;
    OVERLAPPED where = at(offset + put);
    if (!::WriteFile(handle_of(handle_), bytes.data() + put, wanted, &n, &where) || n == 0) break;
    put += n;
  }
  return put;
}

// A volume or a disk opened whole is a disk handle too, but has no file
// size: only a file answers.
std::optional<std::uint64_t> os_file::file_size() const {
  LARGE_INTEGER size{};
  if (::GetFileType(handle_of(handle_)) != FILE_TYPE_DISK || !::GetFileSizeEx(handle_of(handle_), &size))
    return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool os_file::flush() { return ::FlushFileBuffers(handle_of(handle_)) != 0; }

// Windows offers no call to drop a range of its cache, and a mirror's
// cache may be its own: the first bytes are read again through a second
// handle that bypasses the cache, and the next read of them gives those.
// Under Wine, which opens that handle as any other, its own open makes a
// FUSE mirror read the file afresh. Where that read is refused, the next
// read fails: the probe cannot tell another file from a stale copy.
void os_file::forget_cached(std::uint64_t length) {
  auto bytes = read_uncached(handle_of(handle_), static_cast<std::size_t>(length));
  const std::lock_guard lock(fresh_lock);
  fresh = {handle_of(handle_), bytes ? std::move(*bytes) : std::vector<unsigned char>(), bytes.has_value()};
  fresh_held = true;
}

// Only a file longer than `size` is cut: a file that exactly fills its
// disk needs no cut, and a volume has no size to set. Wine reports a size
// of 0 for a volume opened whole, so a volume is never taken for a file
// shorter than the bytes written to it: the pass makes no such file.
bool os_file::set_size(std::uint64_t size) {
  const auto now = file_size();
  if (!now || *now <= size) return true;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return ::SetFileInformationByHandle(handle_of(handle_), FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool os_file::close() {
  if (handle_ == closed) return true;
  drop_fresh(handle_of(handle_));
  return ::CloseHandle(handle_of(std::exchange(handle_, closed))) != 0;
}

// Only a console takes a mode: a file, a pipe or a missing handle fails.
void hold_standard_streams() {}

bool standard_error_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

unsigned usable_cores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) == 0) return 0;
  unsigned count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}

}  // namespace hiflip
