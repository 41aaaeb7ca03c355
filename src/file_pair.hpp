#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "os_file.hpp"
#include "pass.hpp"
#include "status.hpp"

namespace hiflip {

// Whether a path given to the tool names standard input (as the input) or
// standard output (as the output) rather than a file: "-". A file of that
// name is reached as "./-".
bool names_standard_stream(const std::filesystem::path& path);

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
  bool input_is_standard_output() const { return input_.is_open() && input_.is_standard_output(); }
  bool input_is_standard_error() const { return input_.is_open() && input_.is_standard_error(); }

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
  // either; output_unusable too when opening is refused. An existing file
  // that cannot be the input (another file on the input's file system, or
  // one of another size) is emptied, as a copy empties it, so that a run
  // that ends early leaves it visibly short; output_unusable, with the file
  // as it was, when that is refused. Only a file of the input's size on
  // another file system, which an alias that no test knows could still make
  // the input, is written over from its start and cut at the end.
  // "-" takes standard output, whatever it is, written in order from where
  // it stands and never emptied or cut (a file a shell made, or appends
  // to); same_file when it is the input.
  status open_output(const std::filesystem::path& output_path);

  // The same as input_is_standard_output and input_is_standard_error for
  // the output, once open_output opened it (whatever it gave); with "-",
  // standard output is the output, and standard error is when it is the
  // same file or pipe.
  bool output_is_standard_output() const { return output_.is_open() && output_.is_standard_output(); }
  bool output_is_standard_error() const { return output_.is_open() && output_.is_standard_error(); }

  // Writes every input byte, shifted, to the output (see pass::run) and
  // gives `on_block` (when set) the count of bytes done, on the calling
  // thread; stops within a block once an interrupt asks (interrupted).
  // read_failed when a read fails or the input ends early or late,
  // write_failed when the output does not take a block or cannot be cut;
  // the output then holds only the shifted input bytes of bytes_written().
  status shift_bytes(const progress_fn& on_block = {});

  // Cuts the output to `size` bytes where shift_bytes would (never standard
  // output); false when the system refuses. Only async-signal-safe calls on
  // POSIX: an interrupt that ends the run itself cuts with it.
  bool cut_output(std::uint64_t size) { return to_standard_output_ || output_.set_size(size); }

  // Closes the input and the output. A failed output close is write_failed.
  status close_pair();

  // The input's size, or nothing for a stream read to its end.
  std::optional<std::uint64_t> input_size() const { return input_size_; }

  // How many bytes from the output's start hold shifted input bytes after
  // shift_bytes, on success and on failure alike; the output ends there.
  std::uint64_t bytes_written() const { return written_; }

 private:
  os_file input_;
  os_file output_;
  bool from_standard_input_ = false;
  bool to_standard_output_ = false;
  std::optional<std::uint64_t> input_size_;
  std::uint64_t written_ = 0;
  std::unique_ptr<pass> pass_;
};

}  // namespace hiflip
