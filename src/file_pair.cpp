#include "file_pair.hpp"

#include <new>

#include "interrupt.hpp"

namespace hiflip {

namespace {

// The calls of a pass on the two open files.
class os_pass_files final : public pass_files {
 public:
  os_pass_files(os_file& input, os_file& output, bool cuttable)
      : input_(input), output_(output), cuttable_(cuttable) {}
  std::optional<std::size_t> read_at(std::span<unsigned char> buffer, std::uint64_t offset) override {
    return input_.read_at(buffer, offset);
  }
  std::optional<std::size_t> read(std::span<unsigned char> buffer) override { return input_.read_some(buffer); }
  std::size_t write_at(std::span<const unsigned char> bytes, std::uint64_t offset) override {
    return output_.write_all_at(bytes, offset);
  }
  std::size_t write(std::span<const unsigned char> bytes) override { return output_.write_all(bytes); }
  bool cut(std::uint64_t size) override { return !cuttable_ || output_.set_size(size); }
  bool input_ready(std::chrono::milliseconds timeout) override { return input_.wait_readable(timeout); }
  bool output_gone() override { return output_.reader_gone(); }

 private:
  os_file& input_;
  os_file& output_;
  bool cuttable_;
};

}  // namespace

bool names_standard_stream(const std::filesystem::path& path) { return path == "-"; }

status file_pair::open_input(const std::filesystem::path& input_path) {
  from_standard_input_ = names_standard_stream(input_path);
  input_ = from_standard_input_ ? os_file::standard_input() : os_file::open_existing(input_path);
  return input_.is_open() ? status::ok : status::input_unusable;
}

// Standard input that is a file is read from where the shell left it, to
// its end, as a stream: its size and offsets are not those of the bytes
// that the caller means.
status file_pair::measure_input() {
  if (input_.is_stream() || (from_standard_input_ && input_.is_positional())) {
    input_size_.reset();
    // A wider pipe moves a block a call; the writer's side gains from it too.
    input_.widen_pipe(window_blocks * block_size);
    return status::ok;
  }
  const auto end = input_.end_position();
  if (!end) return status::read_failed;
  input_size_ = *end;
  return status::ok;
}

status file_pair::prepare_pass() {
  try {
    pass_ = std::make_unique<pass>(input_size_, input_size_.has_value() && input_.is_positional());
  } catch (const std::bad_alloc&) {
    return status::read_failed;
  }
  return status::ok;
}

// The identities are compared on the open files, not on the path, so that
// nothing can swap the file behind the name between the test and the first
// write; a file made by this open is new and so never the input. Standard
// output's own file would get the data and the messages mixed. An output of
// the input's size on another file system is not emptied: should it be the
// input under a name no test knows, the pass writes each byte only after
// reading the input's byte at that offset, so the input is at worst shifted
// in place, which the tool undoes.
status file_pair::open_output(const std::filesystem::path& output_path) {
  if (names_standard_stream(output_path)) {
    to_standard_output_ = true;
    output_ = os_file::standard_output();
    if (!output_.is_open()) return status::output_unusable;
    if (output_.is_same_file(input_)) return status::same_file;
    // Only the pipes of a pipeline are widened: a FIFO named as the output
    // keeps the size its reader expects.
    output_.widen_pipe(window_blocks * block_size);
    return status::ok;
  }
  bool created = false;
  output_ = os_file::open_unemptied(output_path, input_, created);
  if (!output_.is_open()) return status::output_unusable;
  if (created) return status::ok;
  if (output_.is_same_file(input_)) return status::same_file;
  if (output_.is_standard_output()) return status::output_unusable;
  const auto old_size = output_.file_size();
  // A stream has no size; standard input that is a file still has one.
  const auto input_file_size = input_size_ ? input_size_ : input_.file_size();
  const bool cannot_be_input = output_.shares_file_system(input_) || old_size != input_file_size;
  if (old_size && *old_size > 0 && cannot_be_input && !output_.set_size(0)) return status::output_unusable;
  return status::ok;
}

status file_pair::shift_bytes(const progress_fn& on_block) {
  os_pass_files files(input_, output_, !to_standard_output_);
  const bool at_offsets = !to_standard_output_ && output_.is_positional();
  const output_order order = at_offsets ? output_order::any : output_order::in_order;
  const pass_outcome outcome = pass_->run(files, order, on_block, stop_requested);
  written_ = outcome.written;
  return outcome.result;
}

status file_pair::close_pair() {
  input_.close();  // nothing was written through it, so nothing can be lost
  return output_.close() ? status::ok : status::write_failed;
}

}  // namespace hiflip
