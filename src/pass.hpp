#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "status.hpp"

namespace hiflip {

// The bytes read, shifted and written at a time: large enough that system
// calls cost nothing next to the copying, small enough to stay in the cache
// from the read through the shift to the write. Sizes from 64 KiB to 1 MiB
// measured alike on page-cached files; this is the plain copy's own size.
inline constexpr std::size_t block_size = 256 * 1024;

// Inputs of this many blocks and more are shared between threads on a
// machine with more than one core. On page-cached files of 2 and 4 MiB the
// threads cost more than they saved; from 8 MiB on they gain.
inline constexpr std::uint64_t parallel_pass_blocks = 32;
inline constexpr std::uint64_t parallel_pass_from = parallel_pass_blocks * block_size;

// Beyond this many threads a pass gains nothing: the output takes one write
// at a time, and one thread reads and shifts the next block in less time
// than the other writes its own. More threads only wait, and on a machine
// of many cores each that waits costs the writes.
inline constexpr unsigned max_pass_threads = 2;

// The blocks that may be in flight at once: a thread takes a block only
// this close to the lowest block not yet written, so a thread that the
// system stops holds the others back instead of leaving a hole far behind
// the output's end. The in-order ring holds as many.
inline constexpr std::size_t window_blocks = 4;

// The threads a large pass uses on this machine: one per core that the
// process may run on, at most max_pass_threads; 1 on one core or when the
// count is unknown.
unsigned pass_threads();

// The file calls one pass makes, behind one seam so that a test can fail any
// of them on cue; file_pair makes them on its two open files.
class pass_files {
 public:
  virtual ~pass_files() = default;

  // Reads up to buffer.size() input bytes from `offset`: the count read, 0
  // at the end, nothing on a read error. Called from several threads at once.
  virtual std::optional<std::size_t> read_at(std::span<unsigned char> buffer, std::uint64_t offset) = 0;

  // Reads up to buffer.size() input bytes after those read before, the same
  // way; called from one thread.
  virtual std::optional<std::size_t> read(std::span<unsigned char> buffer) = 0;

  // Writes all of `bytes` at `offset` of the output; gives the count written,
  // fewer than all when the output does not take the rest. Called from
  // several threads at once.
  virtual std::size_t write_at(std::span<const unsigned char> bytes, std::uint64_t offset) = 0;

  // Writes all of `bytes` after those written before, the same way; called
  // from one thread.
  virtual std::size_t write(std::span<const unsigned char> bytes) = 0;

  // Cuts the output to `size` bytes when it is a file of another size;
  // false when the system refuses.
  virtual bool cut(std::uint64_t size) = 0;

  // Waits up to `timeout` until read() would not block; false when the time
  // passed first. Called from one thread.
  virtual bool input_ready(std::chrono::milliseconds timeout) {
    (void)timeout;
    return true;
  }

  // Whether the output can take no more bytes (a pipe whose reader has
  // gone), known before a write fails; called from one thread.
  virtual bool output_gone() { return false; }
};

// How the output takes its bytes: at any offset (a regular file, a block
// device), or only in order (a FIFO, a pipe, a character device).
enum class output_order { any, in_order };

// How a pass ended: its status (ok, read_failed, write_failed, or
// interrupted when it was asked to stop), and how many bytes from the
// output's start hold shifted input bytes, with no hole and no stale byte
// below that count; the output is cut there.
struct pass_outcome {
  status result;
  std::uint64_t written;
};

using progress_fn = std::function<void(std::uint64_t done)>;
using stop_fn = std::function<bool()>;

// One pass of the input through the shift into the output. Everything it
// needs is taken when it is made, before the output is opened or created, so
// that a lack of memory or threads changes only the speed, or ends the run
// with no file touched.
class pass {
 public:
  // Takes the blocks and the threads for an input of `size` bytes (nothing
  // for a stream, read to its end), which `positional` tells may be read at
  // offsets by several threads. A large input or a stream on more than one
  // of `threads` (0: pass_threads(), asked only for a large input, since
  // the count costs a file read) gets its other threads now, parked until run; where memory
  // or a thread is refused, the pass makes do with fewer, down to one block
  // on the calling thread. A file smaller than a block takes a buffer of
  // its own size and no thread. Throws std::bad_alloc when not even one
  // block is had.
  pass(std::optional<std::uint64_t> size, bool positional, unsigned threads = 0, std::size_t block_bytes = block_size);
  ~pass();
  pass(const pass&) = delete;
  pass& operator=(const pass&) = delete;

  // Shifts every input byte into the output, then checks that the input
  // ends where it was measured (one more read finds its end), and cuts the
  // output to the bytes written. Where the output takes any order, each
  // thread reads, shifts and writes the lowest block nobody has taken,
  // within window_blocks of the lowest block not yet written; where it
  // takes bytes only in order, another thread reads and shifts into a ring
  // that the calling thread writes, and after a read failure the writer
  // still writes every byte read before it. `on_block`, when set, gets the
  // growing count of bytes done, on the calling thread alone. The first
  // failure, or `stop` turning true (asked between blocks and while
  // waiting), ends every thread within a block. Usable once.
  pass_outcome run(pass_files& files, output_order order, const progress_fn& on_block = {},
                   const stop_fn& stop = {});

  // The threads the pass runs on, the calling one among them.
  unsigned threads() const;

 private:
  class crew;
  std::optional<std::uint64_t> size_;
  bool positional_;
  std::size_t block_bytes_;
  std::unique_ptr<unsigned char[]> bytes_;
  std::unique_ptr<crew> crew_;
};

}  // namespace hiflip
