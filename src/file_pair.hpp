#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "os_file.hpp"
#include "pass.hpp"
#include "status.hpp"

namespace hiflip {

// Whether a path given to the tool names standard input (as the input) or
// standard output (as the output) rather than a file: "-". A file of that
// name is reached as "./-".
bool names_standard_stream(const std::filesystem::path& path);

// The calls that the probe of an existing output makes on the two files,
// behind one seam so that a test can play both; file_pair makes them on
// its open files.
class probe_files {
 public:
  virtual ~probe_files() = default;

  // Reads up to buffer.size() bytes from the input's offset 0: the count
  // read (fewer only at its end), or nothing on a read error.
  virtual std::optional<std::size_t> read_input(std::span<unsigned char> buffer) = 0;

  // Drops every cached copy of the input's first `length` bytes, so that
  // the next read asks its storage; false when a cache that may hold them
  // cannot be dropped, so that the read again would prove nothing.
  virtual bool forget_input(std::size_t length) = 0;

  // Reads up to buffer.size() bytes from the output's offset 0, as
  // read_input does.
  virtual std::optional<std::size_t> read_output(std::span<unsigned char> buffer) = 0;

  // The output's size, or nothing when it has none (a block device).
  virtual std::optional<std::uint64_t> output_size() = 0;

  // Writes `bytes` at the output's offset 0; gives the count written.
  virtual std::size_t write_output(std::span<const unsigned char> bytes) = 0;

  // Flushes the output's data to its storage; false when that fails.
  virtual bool flush_output() = 0;

  // Sets the output's size (see os_file::set_size); false when refused.
  virtual bool set_output_size(std::uint64_t size) = 0;

  // Sets the output's access and modification times back to those it had
  // before the probe (its change time cannot be set back).
  virtual void restore_output_times() = 0;
};

// How the probe treats an existing output: whether the same-file test
// found it to be another file (or could not tell), and whether its writes
// must be flushed before the input could show them.
struct probe_plan {
  bool known_different = false;
  bool flush = true;
};

// Tells by their bytes whether an existing output is the input, and
// empties it when it is not. The input's first `length` bytes (its first
// block, or all of a shorter input), no more than the output holds, are
// read and kept; the output's own first bytes and size too. Those input
// bytes go shifted into the output at offset 0 (flushed where the plan says
// so), the input's cached copy is dropped and they are read again:
// - changed: the output is the input; the output's first bytes are put
//   back as they were, and the run ends with same_file;
// - unchanged: the output is another file, and is emptied; ok, or
//   output_unusable, with its first bytes put back, when emptying is
//   refused.
// An empty output needs no probe: it holds no byte of the input. Where the
// input's first bytes or the output's cannot be read, no probe is made:
// the output is emptied only when known to be another file, and same_file
// otherwise. output_unusable when the output does not take the probe,
// read_failed when the input cannot be read again, same_file when a cache
// cannot be dropped, interrupted when `stop` turns true before the
// emptying; each with the output put back as it was, the caches dropped
// again so that none keeps the probe's bytes, and its times set back.
// From the probe's first write until the put-back or the emptying, an
// end_deferred lives, so that no interrupt ends the process between the
// two. A flush or a put-back that the output refuses is write_failed.
status probe_output(probe_files& files, std::size_t length, probe_plan plan, const stop_fn& stop = {});

// The input and output files of one run, driven in this order:
// open_input, measure_input, prepare_pass, open_output, shift_bytes,
// close_pair. Each step gives the status that ends the run when it is not
// ok. Dropped before close_pair, the files close quietly.
class file_pair {
 public:
  // Opens the input, an existing file, for reading only; a file that is
  // missing, a folder, refuses reading or may not be written by the user is
  // input_unusable. "-" takes standard input, from where it stands; a
  // closed one or a folder is input_unusable.
  status open_input(const std::filesystem::path& input_path);

  // Whether standard output, or standard error, is the opened input under
  // any name (by os_file::is_standard_output): a message printed there
  // would be written into the input. False before the input is open.
  // Each is learned once, as the input opens.
  bool input_is_standard_output() const { return input_is_.output; }
  bool input_is_standard_error() const { return input_is_.error; }

  // Finds the input's size. A stream (a pipe, a FIFO, a socket) and
  // standard input have none: they are read to their end, standard input
  // from where it stands. read_failed for a character device such as
  // /dev/zero or a terminal, which may never end, and for a file with no
  // end position.
  status measure_input();

  // Takes the memory and the threads of the pass before any output exists,
  // so that a lack of them touches no file: fewer threads where the system
  // refuses some, read_failed when not even one block can be had (there is
  // no memory to read the input into).
  status prepare_pass();

  // Opens the output, creating it with the input's permission bits when it
  // is missing. Refuses the input itself by any name (same_file) and the
  // file or pipe of standard output (output_unusable) without changing
  // either, comparing what the name leads to before the open for writing
  // and the open file after it; output_unusable too when opening is
  // refused. An existing file that the same-file test did not find to be
  // the input goes through probe_output when it can be read back and the
  // input read at offsets: the input's first block decides, and the output
  // is emptied, as a copy empties it, only once its bytes show another
  // file, so that a run that ends early leaves it visibly short.
  // output_unusable, with the file as it was, when emptying is refused.
  // Where no probe can be made, only an output known to be another file is
  // emptied; any other is same_file. An empty input needs no probe.
  // "-" takes standard output, whatever it is, written in order from where
  // it stands and never emptied or cut (a file a shell made, or appends
  // to); same_file when it is the input.
  status open_output(const std::filesystem::path& output_path);

  // The same as input_is_standard_output and input_is_standard_error for
  // the output, once open_output opened it (whatever it gave); with "-",
  // standard output is the output, and standard error is when it is the
  // same file or pipe.
  bool output_is_standard_output() const { return output_is_.output; }
  bool output_is_standard_error() const { return output_is_.error; }

  // Writes every input byte, shifted, to the output (see pass::run) and
  // gives `on_block` (when set) the count of bytes done, on the calling
  // thread; stops within a block once an interrupt asks (interrupted).
  // read_failed when a read fails or the input ends early or late,
  // write_failed when the output does not take a block or cannot be cut;
  // the output then holds only the shifted input bytes of bytes_written().
  status shift_bytes(const progress_fn& on_block = {});

  // Cuts the output to `size` bytes where shift_bytes would (never standard
  // output); false when the system refuses. The interrupt watcher's thread
  // cuts with it when it ends the run itself.
  bool cut_output(std::uint64_t size) { return to_standard_output_ || output_.set_size(size); }

  // Closes the input and the output. A failed output close is write_failed.
  status close_pair();

  // The input's size, or nothing for a stream read to its end.
  std::optional<std::uint64_t> input_size() const { return input_size_; }

  // How many bytes from the output's start hold shifted input bytes after
  // shift_bytes, on success and on failure alike; the output ends there.
  std::uint64_t bytes_written() const { return written_; }

 private:
  // Which standard streams a file is, learned once it opens.
  struct standard_streams_of {
    bool output = false, error = false;
  };
  static standard_streams_of streams_of(const os_file& file);

  os_file input_;
  os_file output_;
  standard_streams_of input_is_, output_is_;
  bool from_standard_input_ = false;
  bool to_standard_output_ = false;
  status open_output_file(const std::filesystem::path& output_path);
  status empty_output(const same_file_answer& identity);

  std::optional<std::uint64_t> input_size_;
  std::uint64_t written_ = 0;
  std::unique_ptr<pass> pass_;
};

}  // namespace hiflip
