#include "file_pair.hpp"

#include <algorithm>
#include <memory>

#include "parallel_pass.hpp"

namespace hiflip {

// The compiler vectorises the loop for the baseline processor, whose
// vectors are 16 bytes wide. On x86-64 ELF systems a second copy for AVX2,
// picked once at start-up where the processor has it, shifts 32 bytes at a
// time and keeps pace with the C library's memcpy. ThreadSanitizer
// instruments the picker, which runs before its runtime starts, so a build
// under it keeps the baseline loop alone.
#if defined(__x86_64__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void shift_block(std::span<unsigned char> bytes) {
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(b + shift_amount);
}

status file_pair::open_input(const std::filesystem::path& input_path) {
  input_ = os_file::open_existing(input_path);
  return input_.is_open() ? status::ok : status::input_unusable;
}

status file_pair::measure_input() {
  const auto end = input_.end_position();
  if (!end) return status::read_failed;
  input_size_ = *end;
  return status::ok;
}

// The identities are compared on the open files, not on the path, so that
// nothing can swap the file behind the name between the test and the first
// write; a file made by this open is new and so never the input. Standard
// output's own file would get the data and the messages mixed. The output
// is not emptied: should it be the input under a name no test knows, the
// pass writes each byte only after reading the input's byte at that offset,
// so the input is at worst shifted in place, which the tool undoes, never
// lost.
status file_pair::open_output(const std::filesystem::path& output_path) {
  bool created = false;
  output_ = os_file::open_unemptied(output_path, input_, created);
  if (!output_.is_open()) return status::output_unusable;
  if (!created && output_.is_same_file(input_)) return status::same_file;
  if (output_.is_standard_output()) return status::output_unusable;
  return status::ok;
}

status file_pair::shift_bytes(const std::function<void(std::uint64_t done)>& on_block) {
  // Threads pay off only on files with blocks enough to share; a smaller
  // file takes the loop below and never starts one.
  if (input_size_ >= parallel_pass_from) {
    const unsigned threads = pass_threads();
    if (threads > 1 && input_.is_positional()) {
      os_pass_files files(input_, output_);
      const output_order order = output_.is_positional() ? output_order::any : output_order::in_order;
      const pass_outcome outcome = parallel_pass(files, input_size_, order, threads, block_size, on_block);
      written_ = outcome.written;
      return outcome.result;
    }
  }
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(block_size);
  std::uint64_t remaining = input_size_;
  while (remaining > 0) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, block_size));
    const auto got = input_.read_some({buffer.get(), wanted});
    // An input that ends before its measured size has shrunk under us.
    if (!got || *got == 0) return status::read_failed;
    const std::span<unsigned char> block{buffer.get(), *got};
    shift_block(block);
    // Bytes that reached the output before a failed write are shifted input
    // bytes too, and stay.
    const std::size_t put = output_.write_all(block);
    written_ += put;
    if (put < block.size()) return status::write_failed;
    remaining -= *got;
    if (on_block) on_block(input_size_ - remaining);
  }
  return status::ok;
}

status file_pair::confirm_input_end() {
  unsigned char beyond = 0;
  const auto got = input_.read_at({&beyond, 1}, input_size_);
  return got && *got == 0 ? status::ok : status::read_failed;
}

status file_pair::close_pair() {
  input_.close();  // nothing was written through it, so nothing can be lost
  // A FIFO or a device has no length to cut; set_size leaves it alone.
  const bool cut = output_.set_size(written_);
  return output_.close() && cut ? status::ok : status::write_failed;
}

}  // namespace hiflip
