#include "file_pair.hpp"

#include <algorithm>
#include <new>
#include <vector>

#include "interrupt.hpp"
#include "shift.hpp"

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

// The calls of the probe on the two open files, a reader of the output,
// and the loop devices over the output, opened before the probe's write.
class os_probe_files final : public probe_files {
 public:
  os_probe_files(os_file& input, os_file& output, os_file& output_reader, std::vector<os_file>& loops)
      : input_(input), output_(output), output_reader_(output_reader), loops_(loops) {}
  std::optional<std::size_t> read_input(std::span<unsigned char> buffer) override {
    return read_whole(input_, buffer);
  }
  // A loop device over the output, which a mirror may show as the input,
  // keeps a cache of its own below the input's.
  bool forget_input(std::size_t length) override {
    bool all = true;
    for (os_file& loop : loops_) all = loop.forget_device_cache() && all;
    input_.forget_cached(length);
    return all;
  }
  void restore_output_times() override {
    if (times_) output_.set_times(*times_);
  }
  std::optional<std::size_t> read_output(std::span<unsigned char> buffer) override {
    return read_whole(output_reader_, buffer);
  }
  std::optional<std::uint64_t> output_size() override { return output_.file_size(); }
  std::size_t write_output(std::span<const unsigned char> bytes) override { return output_.write_all_at(bytes, 0); }
  bool flush_output() override { return output_.flush(); }
  bool set_output_size(std::uint64_t size) override { return output_.set_size(size); }

 private:
  static std::optional<std::size_t> read_whole(os_file& file, std::span<unsigned char> buffer) {
    std::size_t count = 0;
    while (count < buffer.size()) {
      const auto got = file.read_at(buffer.subspan(count), count);
      if (!got) return std::nullopt;
      if (*got == 0) break;
      count += *got;
    }
    return count;
  }

  os_file& input_;
  os_file& output_;
  os_file& output_reader_;
  std::vector<os_file>& loops_;
  const std::optional<file_times> times_ = output_.times();
};

// Puts the output's first bytes back as they were; false when the output
// does not take them. Its size never changed: the probe writes no further
// than the output reaches.
bool put_back(probe_files& files, std::span<const unsigned char> old_bytes, bool flush) {
  const bool whole = files.write_output(old_bytes) == old_bytes.size();
  return (!flush || files.flush_output()) && whole;
}

}  // namespace

status probe_output(probe_files& files, std::size_t length, probe_plan plan, const stop_fn& stop) {
  const auto stopped = [&stop] { return stop && stop(); };
  // An output shorter than the block is probed with its own length, so
  // that the probe never makes it grow. A size of 0 is not taken at its
  // word (a volume may tell none): the bytes read back decide.
  const auto old_size = files.output_size();
  if (old_size && *old_size != 0) length = static_cast<std::size_t>(std::min<std::uint64_t>(length, *old_size));
  std::vector<unsigned char> kept(length), old_bytes(length), again(length);
  const auto got = files.read_input(kept);
  const auto old_count = got && *got == length ? files.read_output(old_bytes) : std::nullopt;
  // No probe: the pass meets a failing input itself.
  if (!old_count) {
    if (!plan.known_different) return status::same_file;
    if (stopped()) return status::interrupted;
    return files.set_output_size(0) ? status::ok : status::output_unusable;
  }
  // An empty output holds no byte of the input, and needs no emptying.
  if (*old_count == 0) return status::ok;
  // The probe writes no further than the output's own bytes reach.
  length = *old_count;
  kept.resize(length);
  again.resize(length);
  const std::span<const unsigned char> old_first(old_bytes.data(), length);
  if (stopped()) return status::interrupted;
  // From the probe's first write until its put-back or the emptying, the
  // output may be the input: no interrupt ends the process before either.
  const end_deferred hold;
  // Every way out from here puts back first; a put-back refused leaves a
  // changed file, which is reported as a failed write.
  std::size_t written = 0;
  const auto undo = [&](status s) {
    if (!put_back(files, old_first.first(written), plan.flush)) return status::write_failed;
    // A cache that read the probe's bytes would give them to the next
    // write through it, or to the reverse run.
    files.forget_input(length);
    files.restore_output_times();
    return s;
  };
  std::vector<unsigned char> probe = kept;
  shift_block(probe);
  written = files.write_output(probe);
  if (written != length) return undo(status::output_unusable);
  if (plan.flush && !files.flush_output()) return undo(status::write_failed);
  if (!files.forget_input(length)) return undo(status::same_file);
  const auto got_again = files.read_input(again);
  if (!got_again || *got_again != length) return undo(status::read_failed);
  // The output's own first bytes, not the input's, are what the probe
  // wrote over: they undo it wherever in the input the output's start lies.
  if (again != kept) return undo(status::same_file);
  if (stopped()) return undo(status::interrupted);
  if (files.set_output_size(0)) return status::ok;
  return undo(status::output_unusable);
}

bool names_standard_stream(const std::filesystem::path& path) { return path == "-"; }

namespace {

// Refused before the output is changed at all: the same file, or one that
// may lie inside the other, where no probe can tell.
bool refused_unopened(const same_file_answer& identity) {
  return identity.answer == sameness::same || (identity.answer != sameness::different && identity.settled);
}

}  // namespace

file_pair::standard_streams_of file_pair::streams_of(const os_file& file) {
  if (!file.is_open()) return {};
  return {file.is_standard_output(), file.is_standard_error()};
}

status file_pair::open_input(const std::filesystem::path& input_path) {
  from_standard_input_ = names_standard_stream(input_path);
  input_ = from_standard_input_ ? os_file::standard_input() : os_file::open_existing(input_path);
  input_is_ = streams_of(input_);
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
// write; what the name leads to is compared before as well, so that a
// refused output is never opened for writing. A file made by this open is
// new and so needs no probe. Standard output's own file would get the data
// and the messages mixed.
status file_pair::open_output(const std::filesystem::path& output_path) {
  const status s = open_output_file(output_path);
  output_is_ = streams_of(output_);
  return s;
}

status file_pair::open_output_file(const std::filesystem::path& output_path) {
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
  if (os_file named = os_file::open_to_compare(output_path); named.is_open()) {
    if (refused_unopened(named.compare_with(input_))) return status::same_file;
    // Kept as the output, never written, so that the messages know to
    // keep out of standard output.
    if (named.is_standard_output()) {
      output_ = std::move(named);
      return status::output_unusable;
    }
  }
  bool created = false;
  output_ = os_file::open_unemptied(output_path, input_, created);
  if (!output_.is_open()) return status::output_unusable;
  const same_file_answer identity = output_.compare_with(input_);
  // A new file is never the input, but it may lie in a file system that is
  // stored in the input: it goes again, as if never made.
  if (created) {
    if (!refused_unopened(identity)) return status::ok;
    output_.close();
    std::error_code ignored;
    std::filesystem::remove(output_path, ignored);
    return status::same_file;
  }
  if (refused_unopened(identity)) return status::same_file;
  if (output_.is_standard_output()) return status::output_unusable;
  return empty_output(identity);
}

// A FIFO or a device that keeps no bytes has nothing to empty; where it
// cannot be told from the input, it is refused. A stream input, or one that
// cannot be read at offsets, has no first block to probe with. The loop
// devices over the output are opened before the probe's first write, so
// that from that write to the put-back or the emptying only the test's own
// calls run.
status file_pair::empty_output(const same_file_answer& identity) {
  // A stream has no size; standard input that is a file still has one.
  const auto input_file_size = input_size_ ? input_size_ : input_.file_size();
  const bool can_read_input = input_file_size && input_.is_positional();
  const bool input_empty = input_file_size == 0;
  const output_step first = decide_output(identity, output_.is_positional(), can_read_input, input_empty);
  if (first != output_step::probe) {
    if (first == output_step::refuse) return status::same_file;
    if (first == output_step::keep) return status::ok;
    // An interrupt that came as the output opened leaves it as it was; one
    // that comes in the emptying, empty, as after a probe.
    if (stop_requested()) return status::interrupted;
    const end_deferred emptying;
    return output_.set_size(0) ? status::ok : status::output_unusable;
  }
  os_file output_reader = output_.open_reader();
  // The probe reads and writes at offsets, which on Windows move the
  // positions that a pass in order goes on from.
  const auto input_at = input_.position();
  const auto output_at = output_.position();
  if (!output_reader.is_open() || !input_at || !output_at) {
    if (identity.answer != sameness::different) return status::same_file;
    return output_.set_size(0) ? status::ok : status::output_unusable;
  }
  std::vector<os_file> loops;
  if (probe_needs_loop_caches(input_.facts()) && !output_.open_loop_devices(loops)) return status::same_file;
  os_probe_files files(input_, output_, output_reader, loops);
  const bool known_different = identity.answer == sameness::different;
  const probe_plan plan{known_different, !known_different || output_.is_layered() || input_.is_layered()};
  const status s = probe_output(
      files, static_cast<std::size_t>(std::min<std::uint64_t>(*input_file_size, block_size)), plan, stop_requested);
  if (!input_.set_position(*input_at) || !output_.set_position(*output_at)) return status::read_failed;
  return s;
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
