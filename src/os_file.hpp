#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "file_facts.hpp"
#include "os_identity.hpp"
#include "same_file.hpp"

namespace hiflip {

// A file's last access and modification times, as the platform keeps them.
struct file_times {
  std::int64_t access_sec = 0, modify_sec = 0;
  std::uint32_t access_nsec = 0, modify_nsec = 0;
};

// A move-only owner of one open file of the operating system, the only
// one in the tool, and what is known of the file. Dropping it closes the
// file quietly; close() is the one that reports a failure. Each platform
// implements it in its own unit (os_file_posix.cpp, os_file_windows.cpp);
// nothing else in the tool touches the system.
class os_file {
 public:
  os_file() = default;
  os_file(os_file&& other) noexcept
      : handle_(std::exchange(other.handle_, closed)), facts_(std::move(other.facts_)) {}
  os_file& operator=(os_file&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, closed);
      facts_ = std::move(other.facts_);
    }
    return *this;
  }
  os_file(const os_file&) = delete;
  os_file& operator=(const os_file&) = delete;
  ~os_file() { close(); }

  // Opens an existing file for reading only, sharing it with every other
  // program; the result is not open when the file is missing, refuses
  // reading, or may not be written by this user (a read-only file or mount).
  // A FIFO's open waits for a writer, so that the stream is read from its
  // first byte rather than found empty.
  static os_file open_existing(const std::filesystem::path& path);

  // Opens the file for writing only, without emptying it; a missing file is
  // created with the permission bits of `model` (less the umask), or with
  // those a shell's redirection gives when `model` is a stream, and
  // `created` tells whether this open made it. The result is not open when
  // that is refused.
  static os_file open_unemptied(const std::filesystem::path& path, const os_file& model, bool& created);

  // Opens the file that `path` names only to compare it, before any open
  // that could change it (an open for writing copies a file of an
  // overlay's lower layer up). Not open where the system has no such open
  // (Windows, where an open for writing changes nothing) or it fails.
  static os_file open_to_compare(const std::filesystem::path& path);

  // This file once more, for reading only: a regular file or a block
  // device (a disk file on Windows). Not open for anything else, or when
  // the system refuses.
  os_file open_reader() const;

  // Standard input, or standard output, as a file of its own: a duplicate
  // that closes without closing the stream, so that the console keeps it.
  // Not open when the stream is closed (held by a placeholder of
  // hold_standard_streams) or, for standard input, is a folder.
  static os_file standard_input();
  static os_file standard_output();

  bool is_open() const { return handle_ != closed; }

  // Takes over a descriptor (a handle on Windows) that the platform's own
  // code opened, with no facts learned; -1 gives one that is not open.
  static os_file adopt(std::intptr_t handle) { return os_file(handle); }
  std::intptr_t native() const { return handle_; }

  // What was learned of the file as it opened (on POSIX; on Windows the
  // identities are read as they are compared).
  const file_facts& facts() const { return facts_; }

  // Whether this is a stream that is read to its end and has no size: a
  // pipe, a FIFO or a socket (a pipe on Windows). False for files and
  // devices, and when the file cannot be examined.
  bool is_stream() const;

  // Where this is a pipe or a FIFO whose buffer holds fewer than `bytes`,
  // asks the system for that many, so that a whole block passes in one
  // call; where the system refuses, or on other files, nothing changes.
  void widen_pipe(std::size_t bytes);

  // The position of the file's end, or nothing when the file has no size
  // (anything but a regular file or a block device, such as a pipe, a
  // socket or /dev/zero) or cannot be positioned.
  std::optional<std::uint64_t> end_position();

  // Whether `other` may hold this very file's bytes: the same file by the
  // identity the system gives it, or on Linux also the same device under
  // another node, overlapping ranges of one disk, a loop device and its
  // backing file, or the same file seen through two mounts. True as well
  // when either identity cannot be read: unknown is never "different".
  bool is_same_file(const os_file& other) const { return compare_with(other).answer != sameness::different; }

  // What the same-file rules find for this file and `other` (compare in
  // same_file.hpp), from the facts of both; the layers below them are
  // learned here the first time a rule needs them.
  same_file_answer compare_with(const os_file& other) const;

  // Whether a write here may reach its bytes only once flushed: a block
  // device, which keeps a cache of its own, or a file shown by a FUSE
  // mirror, an overlay or a network file system. False on Windows.
  bool is_layered() const;

  // Whether this may be the file or pipe that standard output (standard
  // error) writes to, by the test of is_same_file. Kinds decide first: a
  // pipe, a socket or a character device is never a regular file or a block
  // device, whatever the identities say. A character device (a terminal,
  // the null device) never counts, as it keeps nothing to find mixed, nor
  // does a closed stream or its placeholder, nor a stream that cannot be
  // identified at all, which gets no message.
  bool is_standard_output() const;
  bool is_standard_error() const;

  // Whether this is a pipe or a socket whose reader has gone, so that a
  // write would fail; false for anything else, and where the system does
  // not tell (Windows).
  bool reader_gone() const;

  // Waits up to `timeout` for bytes, or the end, to read: true once a read
  // would not block (at once for a file, which never does, and on Windows,
  // where the system does not tell), false when the time passed first.
  bool wait_readable(std::chrono::milliseconds timeout) const;

  // Whether reads and writes can name their offset, so that threads may
  // share the file: a regular file or a block device (a disk file on
  // Windows). False for a FIFO, a pipe, a socket or a character device,
  // which take bytes only in order, and when the file cannot be examined.
  bool is_positional() const;

  // Reads up to buffer.size() bytes; gives the count read, 0 at the end of
  // the file, or nothing on a read error.
  std::optional<std::size_t> read_some(std::span<unsigned char> buffer);

  // Writes every byte of `bytes`; gives the count written, fewer than all
  // when the file does not take the rest.
  std::size_t write_all(std::span<const unsigned char> bytes);

  // Reads up to buffer.size() bytes from `offset` of a regular file or a
  // block device (a disk file on Windows); gives the count read, 0 at or past
  // the end, or nothing on a read error. Threads may read one file at once.
  std::optional<std::size_t> read_at(std::span<unsigned char> buffer, std::uint64_t offset);

  // The position that read_some and write_all go on from, and a way to set
  // it again: on Windows, read_at and write_all_at move it too.
  std::optional<std::uint64_t> position() const;
  bool set_position(std::uint64_t offset);

  // Writes every byte of `bytes` at `offset` of a regular file or a block
  // device; gives the count written, fewer than all when the file does not
  // take the rest.
  std::size_t write_all_at(std::span<const unsigned char> bytes, std::uint64_t offset);

  // The size of a regular file (a disk file on Windows, not a volume) as
  // its file system tells it now, past any cache of old attributes;
  // nothing for anything else or when it cannot be read.
  std::optional<std::uint64_t> file_size() const;

  // Writes what the system holds of this file's data to its storage
  // (fdatasync; FlushFileBuffers on Windows); false when that fails.
  bool flush();

  // Drops the system's cached copy of the file's first `length` bytes, so
  // that the next read asks the storage (and a FUSE mirror its daemon)
  // again; on Windows, where no program can drop it, reads them through a
  // second handle that bypasses the cache, and the next read at offset 0
  // gives those bytes, or fails when that read was refused.
  void forget_cached(std::uint64_t length);

  // Opens the loop devices whose backing file is this one, so that their
  // caches can be dropped (forget_device_cache) with no further look-up;
  // false when they cannot all be listed and opened (no /sys, a record that
  // cannot be read, too few descriptors). None on Windows.
  bool open_loop_devices(std::vector<os_file>& devices) const;

  // Drops all that this block device keeps cached; false when the system
  // refuses.
  bool forget_device_cache();

  // The file's times as it opened (on POSIX, from its facts), and a way to
  // set them back after a probe that was put back; false when refused.
  std::optional<file_times> times() const;
  bool set_times(const file_times& times);

  // Cuts or extends a regular file to `size` bytes when its size differs
  // (on Windows, only cuts a disk file longer than that, never a volume);
  // anything else has no size to set and is left as it is. False when the
  // system refuses.
  bool set_size(std::uint64_t size);

  // Closes the file; false when the system reports that buffered data could
  // not be written. The file is closed either way.
  bool close();

 private:
  // A POSIX descriptor or a Windows handle; both platforms use -1 for none.
  static constexpr std::intptr_t closed = -1;
  explicit os_file(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = closed;
  // Mutable for the layers, learned the first time a comparison needs them.
  mutable file_facts facts_;
};

// Puts a placeholder in each of the standard streams that the process
// started with closed (on POSIX, descriptors 0-2: /dev/null, or where that
// cannot be opened the ends of a pipe), so that no file opened later takes
// its place and gets the messages, and remembers them: standard_input and
// standard_output then count them closed. Called once, first thing;
// nothing to do on Windows, where a file never takes a closed stream's
// place.
void hold_standard_streams();

// Whether standard error is a terminal (a console on Windows): false for a
// file, a pipe, or a closed stream.
bool standard_error_is_terminal();

// The cores this process may run on, as its affinity allows (a share of the
// machine that `taskset`, a container or `start /affinity` gives it); 0
// when the system does not tell.
unsigned usable_cores();

}  // namespace hiflip
