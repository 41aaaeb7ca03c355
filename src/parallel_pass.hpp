#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "os_file.hpp"
#include "status.hpp"

namespace hiflip {

// The file calls one pass makes, behind one seam so that a test can fail any
// of them on cue; os_pass_files makes them on two open files.
class pass_files {
 public:
  virtual ~pass_files() = default;

  // Reads up to buffer.size() input bytes from `offset`, as os_file::read_at:
  // the count read, 0 at the end, nothing on a read error. Called from
  // several threads at once.
  virtual std::optional<std::size_t> read_at(std::span<unsigned char> buffer, std::uint64_t offset) = 0;

  // Writes all of `bytes` at `offset` of the output, as
  // os_file::write_all_at; gives the count written, fewer than all when the
  // output does not take the rest. Called from several threads at once.
  virtual std::size_t write_at(std::span<const unsigned char> bytes, std::uint64_t offset) = 0;

  // Writes all of `bytes` after those written before, as os_file::write_all;
  // gives the count written, fewer than all when the output does not take
  // the rest. Called from one thread.
  virtual std::size_t write(std::span<const unsigned char> bytes) = 0;
};

// The calls of pass_files on an open input and output.
class os_pass_files final : public pass_files {
 public:
  os_pass_files(os_file& input, os_file& output) : input_(input), output_(output) {}
  std::optional<std::size_t> read_at(std::span<unsigned char> buffer, std::uint64_t offset) override {
    return input_.read_at(buffer, offset);
  }
  std::size_t write_at(std::span<const unsigned char> bytes, std::uint64_t offset) override {
    return output_.write_all_at(bytes, offset);
  }
  std::size_t write(std::span<const unsigned char> bytes) override { return output_.write_all(bytes); }

 private:
  os_file& input_;
  os_file& output_;
};

// How the output takes its bytes: at any offset (a regular file, a block
// device), or only in order (a FIFO, a pipe, a character device).
enum class output_order { any, in_order };

// How a pass ended: its first failure (ok when there was none), and how many
// bytes from the output's start hold shifted input bytes, with no hole and
// no stale byte below that count.
struct pass_outcome {
  status result;
  std::uint64_t written;
};

// The threads a large pass uses on this machine: one per core, at most
// max_pass_threads; 1 on one core or when the count is unknown.
unsigned pass_threads();

// Beyond this many threads a pass gains nothing: the copy is bounded by the
// page cache and the memory, not by the cores.
inline constexpr unsigned max_pass_threads = 4;

// Shifts the first `size` input bytes into the output in blocks of
// `block_bytes`, on `threads` threads (the calling one among them). Where
// the output takes any order, each thread reads, shifts and writes the next
// block nobody has taken; where it takes bytes only in order, another thread
// reads and shifts into a ring of blocks that the calling thread writes.
// `on_block`, when set, is called on the calling thread alone, with the
// growing count of bytes done. The first failure ends every thread within a
// block: read_failed for a read error or an input that ends early,
// write_failed for an output that does not take a block. Every thread is
// joined before it returns.
pass_outcome parallel_pass(pass_files& files, std::uint64_t size, output_order order, unsigned threads,
                           std::size_t block_bytes, const std::function<void(std::uint64_t done)>& on_block);

}  // namespace hiflip
