#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "os_file.hpp"
#include "status.hpp"

namespace hiflip {

// Added to every byte, modulo 256: it inverts the top bit, so the
// transform undoes itself.
inline constexpr unsigned char shift_amount = 128;

// The bytes read, shifted and written at a time: large enough that system
// calls cost nothing next to the copying, small enough to stay in the cache
// from the read through the shift to the write. Sizes from 64 KiB to 1 MiB
// measured alike on page-cached files; this is the plain copy's own size.
inline constexpr std::size_t block_size = 256 * 1024;

// Inputs of this size and more are shared between threads on a machine
// with more than one core. On page-cached files of 2 and 4 MiB the threads
// cost more than they saved; from 8 MiB on they gain.
inline constexpr std::uint64_t parallel_pass_from = 32 * block_size;

// Shifts every byte of `bytes` in place by shift_amount; cannot fail.
void shift_block(std::span<unsigned char> bytes);

// The input and output files of one run, driven in this order:
// open_input, measure_input, open_output, shift_bytes, confirm_input_end,
// close_pair. Each step gives the status that ends the run when it is not
// ok; once shift_bytes has run, close_pair follows whatever the outcome, so
// the output is cut to the bytes written. Dropped before that, the files
// close quietly and the output is left as it was.
class file_pair {
 public:
  // Opens the input, an existing file, for reading only; a file that is
  // missing, a folder, refuses reading or may not be written by the user is
  // input_unusable.
  status open_input(const std::filesystem::path& input_path);

  // Whether standard output, or standard error, is the opened input under
  // any name (by os_file::is_same_file): a message printed there would be
  // written into the input.
  bool input_is_standard_output() const { return input_.is_standard_output(); }
  bool input_is_standard_error() const { return input_.is_standard_error(); }

  // Finds the input's size; read_failed when it has none (a pipe, a FIFO,
  // a character device such as /dev/zero) or no end position.
  status measure_input();

  // Opens the output, creating it with the input's permission bits when it
  // is missing; an existing one is written over from its start, not
  // emptied. Refuses the input itself by any name (same_file) and the file
  // or pipe of standard output (output_unusable) without changing either;
  // output_unusable too when opening is refused.
  status open_output(const std::filesystem::path& output_path);

  // Writes every input byte, shifted, to the output, in blocks, and gives
  // `on_block` (when set) the count of bytes done after each block, always
  // on the calling thread; a large input is shared between threads
  // (parallel_pass), which all end before this returns. read_failed
  // when a read fails or the input ends early, write_failed when the output
  // does not take a block; the output then keeps only shifted input bytes.
  status shift_bytes(const std::function<void(std::uint64_t done)>& on_block = {});

  // After a complete pass, reads once more at the measured end: bytes there
  // (an input that grew, a /proc file that reports a size of 0) are
  // read_failed, as a read error is.
  status confirm_input_end();

  // Cuts the output to bytes_written(), the input's size after a complete
  // pass, so that no byte of an older, longer output stays behind; then
  // closes the input and the output. A failed cut or output close is
  // write_failed.
  status close_pair();

  std::uint64_t input_size() const { return input_size_; }

  // How many bytes from the output's start hold shifted input bytes after
  // shift_bytes, on success and on failure alike: the length to cut a failed
  // output back to, so that it holds no hole and no stale byte.
  std::uint64_t bytes_written() const { return written_; }

 private:
  os_file input_;
  os_file output_;
  std::uint64_t input_size_ = 0;
  std::uint64_t written_ = 0;
};

}  // namespace hiflip
