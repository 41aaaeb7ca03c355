#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

namespace hiflip {

// A move-only owner of one open file of the operating system. Dropping it
// closes the file quietly; close() is the one that reports a failure.
// Each platform implements it in its own unit (os_file_posix.cpp,
// os_file_windows.cpp); nothing else in the tool touches the system.
class os_file {
 public:
  os_file() = default;
  os_file(os_file&& other) noexcept : handle_(std::exchange(other.handle_, closed)) {}
  os_file& operator=(os_file&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, closed);
    }
    return *this;
  }
  os_file(const os_file&) = delete;
  os_file& operator=(const os_file&) = delete;
  ~os_file() { close(); }

  // Opens an existing file for reading and writing without emptying it;
  // the result is not open when the file is missing or refuses either access.
  static os_file open_existing(const std::filesystem::path& path);

  // Creates the file, or empties it when it exists, for writing; the result
  // is not open when that is refused.
  static os_file open_emptied(const std::filesystem::path& path);

  bool is_open() const { return handle_ != closed; }

  // The position of the file's end, or nothing when the file cannot be
  // positioned (a pipe, a socket).
  std::optional<std::uint64_t> end_position();

  // Whether `path` names this very file, by any spelling or link; a path
  // that names no existing file never does.
  bool is_same_file(const std::filesystem::path& path) const;

  // Reads up to buffer.size() bytes; gives the count read, 0 at the end of
  // the file, or nothing on a read error.
  std::optional<std::size_t> read_some(std::span<unsigned char> buffer);

  // Writes every byte of `bytes`; false when the file does not take them all.
  bool write_all(std::span<const unsigned char> bytes);

  // Closes the file; false when the system reports that buffered data could
  // not be written. The file is closed either way.
  bool close();

 private:
  // A POSIX descriptor or a Windows handle; both platforms use -1 for none.
  static constexpr std::intptr_t closed = -1;
  explicit os_file(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = closed;
};

// Whether standard error is a terminal (a console on Windows): false for a
// file, a pipe, or a closed stream.
bool standard_error_is_terminal();

}  // namespace hiflip
