#include "pass.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "interrupt.hpp"
#include "os_file.hpp"
#include "shift.hpp"

namespace hiflip {

unsigned pass_threads() {
  unsigned cores = usable_cores();
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1U, max_pass_threads);
}

namespace {

// How often a thread that waits for another asks whether to stop: a thread
// stuck in a read of a stalled input never wakes the others itself.
constexpr std::chrono::milliseconds stop_poll{50};

bool asked_to_stop(const stop_fn& stop) { return stop && stop(); }

// What filling one block gave: the count read, and why it ended short
// (nothing when it is full).
struct filled {
  std::size_t count;
  bool at_end = false;    // the input ended
  bool failed = false;    // a read failed
  bool whole() const { return !at_end && !failed; }
};

// Reads bytes.size() bytes from `offset` (nothing: after those read
// before), shorter only when the input ends or a read fails. `may_read`,
// when given, is asked before each read, and false ends the fill as a
// failed read.
filled fill(pass_files& files, std::span<unsigned char> bytes, std::optional<std::uint64_t> offset,
            const std::function<bool()>& may_read = {}) {
  filled read{0};
  while (read.count < bytes.size()) {
    if (may_read && !may_read()) {
      read.failed = true;
      break;
    }
    const auto rest = bytes.subspan(read.count);
    const auto got = offset ? files.read_at(rest, *offset + read.count) : files.read(rest);
    if (!got) {
      read.failed = true;
      break;
    }
    pass_moved();
    if (*got == 0) {
      read.at_end = true;
      break;
    }
    read.count += *got;
  }
  return read;
}

// Whether the input holds nothing at `size` (nothing: after the bytes read
// before): an input that grew, or that said less than it held, does.
bool ends_there(pass_files& files, std::optional<std::uint64_t> size) {
  unsigned char beyond = 0;
  const auto got = size ? files.read_at({&beyond, 1}, *size) : files.read({&beyond, 1});
  return got && *got == 0;
}

// Writes `bytes` at `offset` (nothing: after those written before) unless
// an interrupt has come, counted in flight meanwhile so that an interrupt
// that ends the run itself cuts the output only once no write can land
// after the cut: the count written, nothing when no write was made.
std::optional<std::size_t> write_unless_stopped(pass_files& files, std::span<const unsigned char> bytes,
                                                std::optional<std::uint64_t> offset) {
  if (!write_may_begin()) return std::nullopt;
  const std::size_t put = offset ? files.write_at(bytes, *offset) : files.write(bytes);
  write_ended();
  return put;
}

std::size_t block_length(std::optional<std::uint64_t> size, std::uint64_t offset, std::size_t block_bytes) {
  return size ? static_cast<std::size_t>(std::min<std::uint64_t>(*size - offset, block_bytes)) : block_bytes;
}

// One thread alone: read, shift and write, block after block, in order.
pass_outcome alone(pass_files& files, std::optional<std::uint64_t> size, std::span<unsigned char> buffer,
                   const progress_fn& on_block, const stop_fn& stop) {
  std::uint64_t written = 0;
  // A read blocked on a stalled stream would hold the stop: it waits for
  // bytes in turns instead, asking between them.
  const auto wait_for_input = [&] {
    while (!files.input_ready(stop_poll))
      if (asked_to_stop(stop)) return false;
    return true;
  };
  while (!size || written < *size) {
    if (asked_to_stop(stop)) return {status::interrupted, written};
    const filled read =
        fill(files, buffer.first(block_length(size, written, buffer.size())), std::nullopt, wait_for_input);
    const std::span<unsigned char> bytes = buffer.first(read.count);
    shift_block(bytes);
    // Bytes that reached the output before a failed write are shifted input
    // bytes too, and stay; so do those read before a failed read.
    const auto put = write_unless_stopped(files, bytes, std::nullopt);
    if (!put) return {status::interrupted, written};
    written += *put;
    prefix_complete(written);
    if (*put < bytes.size()) return {status::write_failed, written};
    // A stream ends where it ends; a file with a size has shrunk under us.
    if (read.failed || (read.at_end && size)) return {status::read_failed, written};
    if (read.at_end) return {status::ok, written};
    if (on_block) on_block(written);
  }
  return {ends_there(files, std::nullopt) ? status::ok : status::read_failed, written};
}

// Threads that share the file: each takes the lowest block nobody has
// taken, within window_blocks of the lowest block not yet written, then
// reads, shifts and writes it at its own offset. Taking one block at a time
// keeps the writes together near the output's end, as a plain copy makes
// them.
class shared_pass {
 public:
  shared_pass(pass_files& files, std::uint64_t size, std::size_t block_bytes, const stop_fn& stop)
      : files_(files), size_(size), block_bytes_(block_bytes), stop_(stop) {}

  // Works until the blocks run out, a thread fails or a stop is asked for;
  // `on_block` is called after this thread's blocks with the count of the
  // output's complete prefix, whenever that grew.
  void work(std::span<unsigned char> buffer, const progress_fn* on_block) {
    std::uint64_t block, reported = 0;
    while (take(block)) {
      const std::uint64_t start = block * block_bytes_;
      const std::size_t length = block_length(size_, start, block_bytes_);
      const filled read = fill(files_, buffer.first(length), start);
      // What was read before a failure still extends the output's prefix.
      const std::span<unsigned char> bytes = buffer.first(read.count);
      shift_block(bytes);
      // The last block makes the output whole in size: written before the
      // blocks below it, it would leave a killed run an output of full
      // size with a hole in it.
      if (start + length == size_ && !below_written(block)) return;
      const auto written = bytes.empty() ? std::optional<std::size_t>{0} : write_unless_stopped(files_, bytes, start);
      if (!written) {
        stop_here();
        return;
      }
      const std::size_t put = *written;
      if (put < bytes.size()) {
        finish(block, status::write_failed, start + put);
      } else if (!read.whole()) {
        finish(block, status::read_failed, start + read.count);
      } else {
        // The prefix grows only once the blocks below have been written.
        const std::uint64_t done = finish(block, status::ok, 0);
        if (on_block != nullptr && *on_block && done > reported) (*on_block)(reported = done);
      }
    }
  }

  // After every thread has ended: the blocks below the lowest one not
  // written are whole, and so is the part of a failed block below its
  // failure. The failure lowest in the file names the status: it is what
  // ends the output.
  pass_outcome outcome() const {
    const std::uint64_t whole = std::min(lowest_ * block_bytes_, size_);
    // No block at or above a failed one is ever counted whole.
    if (failure_ != status::ok) return {failure_, failed_at_ / block_bytes_ == lowest_ ? failed_at_ : whole};
    return {stopped_ ? status::interrupted : status::ok, whole};
  }

 private:
  // Gives the next block to work on, or false when the pass is over for
  // this thread; waits while that block would be too far ahead.
  bool take(std::uint64_t& block) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (ended_ || next_ * block_bytes_ >= size_) return false;
      if (asked_to_stop(stop_)) {
        stopped_ = ended_ = true;
        moved_.notify_all();
        return false;
      }
      if (next_ < lowest_ + window_blocks) {
        block = next_++;
        return true;
      }
      moved_.wait_for(lock, stop_poll);
    }
  }

  // Waits until every block below `block` is written: false when the pass
  // ended meanwhile, or is to stop.
  bool below_written(std::uint64_t block) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (lowest_ == block) return true;
      if (ended_) return false;
      if (asked_to_stop(stop_)) {
        stopped_ = ended_ = true;
        moved_.notify_all();
        return false;
      }
      moved_.wait_for(lock, stop_poll);
    }
  }

  // An interrupt has come between this thread's read and its write.
  void stop_here() {
    const std::lock_guard lock(mutex_);
    stopped_ = ended_ = true;
    moved_.notify_all();
  }

  // Records how `block` ended; gives the complete prefix's length after it.
  std::uint64_t finish(std::uint64_t block, status s, std::uint64_t stop) {
    const std::lock_guard lock(mutex_);
    if (s == status::ok) {
      done_[block % window_blocks] = true;
      while (lowest_ < next_ && done_[lowest_ % window_blocks]) done_[lowest_++ % window_blocks] = false;
      prefix_complete(std::min(lowest_ * block_bytes_, size_));
    } else {
      ended_ = true;
      if (stop < failed_at_) {
        failed_at_ = stop;
        failure_ = s;
      }
    }
    moved_.notify_all();
    return std::min(lowest_ * block_bytes_, size_);
  }

  pass_files& files_;
  const std::uint64_t size_;
  const std::size_t block_bytes_;
  const stop_fn& stop_;
  std::mutex mutex_;
  std::condition_variable moved_;  // the lowest block not written moved up, or the pass ended
  std::uint64_t next_ = 0;         // the lowest block nobody has taken
  std::uint64_t lowest_ = 0;       // the lowest block not yet written
  bool done_[window_blocks] = {};  // blocks at or above lowest_ written, by block % window_blocks
  bool ended_ = false, stopped_ = false;
  status failure_ = status::ok;
  std::uint64_t failed_at_ = std::numeric_limits<std::uint64_t>::max();
};

// One thread reads and shifts into a ring of blocks; the calling thread
// writes them out in order. The ring is a few blocks: enough that neither
// side waits for the other's every call, small enough to stay in the cache.
class ring_pass {
 public:
  static constexpr std::size_t slots = window_blocks;

  ring_pass(pass_files& files, std::optional<std::uint64_t> size, unsigned char* bytes, std::size_t block_bytes,
            const stop_fn& stop)
      : files_(files), size_(size), bytes_(bytes), block_bytes_(block_bytes), stop_(stop) {}

  void read() {
    for (std::uint64_t offset = 0; !size_ || offset < *size_; offset += block_bytes_) {
      std::size_t slot;
      {
        std::unique_lock lock(mutex_);
        while (filled_count_ == slots && !ended_ && !asked_to_stop(stop_)) changed_.wait_for(lock, stop_poll);
        if (ended_ || asked_to_stop(stop_)) return;
        slot = (first_ + filled_count_) % slots;
      }
      // The slot is free: the writer touches none but the filled ones.
      const filled read = fill(files_, {slot_bytes(slot), block_length(size_, offset, block_bytes_)}, std::nullopt,
                               [this] { return wait_for_input(); });
      shift_block({slot_bytes(slot), read.count});
      const std::lock_guard lock(mutex_);
      if (read.count > 0) {
        lengths_[slot] = read.count;
        ++filled_count_;
      }
      // A stream ends where it ends; a file with a size has shrunk under us.
      if (!read.whole()) {
        end_reading(read.failed || size_ ? status::read_failed : status::ok);
        return;
      }
      changed_.notify_all();
    }
    const status end = ends_there(files_, std::nullopt) ? status::ok : status::read_failed;
    const std::lock_guard lock(mutex_);
    end_reading(end);
  }

  // Writes every block read, in order, up to a failure on either side or a
  // stop: the blocks read before a read failure are written first.
  pass_outcome write(const progress_fn& on_block) {
    std::uint64_t written = 0;
    for (;;) {
      std::size_t slot;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          if (asked_to_stop(stop_)) return end_writing({status::interrupted, written});
          if (filled_count_ > 0) break;
          if (reading_done_) return {input_result_, written};
          // While the input stalls, a reader of the output that goes away
          // is noticed here, not only at the next write.
          if (files_.output_gone()) return end_writing({status::write_failed, written});
          changed_.wait_for(lock, stop_poll);
        }
        slot = first_;
      }
      const auto wrote = write_unless_stopped(files_, {slot_bytes(slot), lengths_[slot]}, std::nullopt);
      if (!wrote) {
        const std::lock_guard lock(mutex_);
        return end_writing({status::interrupted, written});
      }
      const std::size_t put = *wrote;
      written += put;
      prefix_complete(written);
      if (put < lengths_[slot]) {
        const std::lock_guard lock(mutex_);
        return end_writing({status::write_failed, written});
      }
      if (on_block) on_block(written);
      const std::lock_guard lock(mutex_);
      first_ = (first_ + 1) % slots;
      --filled_count_;
      changed_.notify_all();
    }
  }

 private:
  unsigned char* slot_bytes(std::size_t slot) const { return bytes_ + slot * block_bytes_; }

  // Waits for input to read, and false once the writer has ended or a stop
  // is asked for: a stalled input never holds the pass after its output
  // has failed.
  bool wait_for_input() {
    while (!files_.input_ready(stop_poll)) {
      const std::lock_guard lock(mutex_);
      if (ended_ || asked_to_stop(stop_)) return false;
    }
    return true;
  }

  // Both with the lock held.
  void end_reading(status s) {
    input_result_ = s;
    reading_done_ = true;
    changed_.notify_all();
  }
  pass_outcome end_writing(pass_outcome outcome) {
    ended_ = true;
    changed_.notify_all();
    return outcome;
  }

  pass_files& files_;
  const std::optional<std::uint64_t> size_;
  unsigned char* const bytes_;
  const std::size_t block_bytes_;
  const stop_fn& stop_;
  std::size_t lengths_[slots] = {};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t first_ = 0;         // the oldest filled slot
  std::size_t filled_count_ = 0;  // slots read and shifted, not yet written
  bool reading_done_ = false;     // the reader has ended, with input_result_
  status input_result_ = status::ok;
  bool ended_ = false;  // the writer has ended: the reader stops
};

}  // namespace

// Threads started before the output exists and parked until a pass gives
// them work; joined when the pass goes.
class pass::crew {
 public:
  explicit crew(unsigned extra) {
    // A thread the system refuses, or the memory for one, leaves its share
    // to the others; none may throw past a thread already started.
    try {
      threads_.reserve(extra);
    } catch (const std::bad_alloc&) {
      return;
    }
    for (unsigned i = 1; i <= extra; ++i) {
      try {
        threads_.emplace_back([this, i] { wait_for_work(i); });
      } catch (const std::system_error&) {
        break;
      } catch (const std::bad_alloc&) {
        break;
      }
    }
  }
  ~crew() {
    {
      const std::lock_guard lock(mutex_);
      quitting_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }

  // Runs work(i) on each parked thread i and work(0) on the calling one;
  // returns once every one has returned.
  void run(const std::function<void(unsigned)>& work) {
    {
      const std::lock_guard lock(mutex_);
      work_ = &work;
      busy_ = threads_.size();
    }
    changed_.notify_all();
    work(0);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return busy_ == 0; });
    work_ = nullptr;
  }

 private:
  void wait_for_work(unsigned index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return work_ != nullptr || quitting_; });
    if (quitting_) return;
    const auto& work = *work_;
    lock.unlock();
    work(index);
    lock.lock();
    if (--busy_ == 0) changed_.notify_all();
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void(unsigned)>* work_ = nullptr;
  std::size_t busy_ = 0;
  bool quitting_ = false;
};

pass::pass(std::optional<std::uint64_t> size, bool positional, unsigned threads, std::size_t block_bytes)
    : size_(size), positional_(positional), block_bytes_(block_bytes) {
  // A stream's length is not known, so it always takes the ring.
  const bool large = !size || *size >= parallel_pass_blocks * block_bytes;
  if (large && threads == 0) threads = pass_threads();
  if (large && threads > 1) {
    try {
      bytes_ = std::make_unique_for_overwrite<unsigned char[]>(window_blocks * block_bytes);
      // A reader for the ring, or every core for a file read at offsets.
      crew_ = std::make_unique<crew>(positional ? std::min<unsigned>(threads, window_blocks) - 1 : 1);
    } catch (const std::bad_alloc&) {
      bytes_.reset();
      crew_.reset();
    }
  }
  if (!bytes_) {
    // A file smaller than a block takes a buffer of its size: a whole block
    // would cost a mapping, and its pages, for a few bytes.
    if (size && *size < block_bytes) block_bytes_ = static_cast<std::size_t>(std::max<std::uint64_t>(*size, 1));
    bytes_ = std::make_unique_for_overwrite<unsigned char[]>(block_bytes_);
  }
}

pass::~pass() = default;

unsigned pass::threads() const { return crew_ ? crew_->size() : 1; }

pass_outcome pass::run(pass_files& files, output_order order, const progress_fn& on_block_given,
                       const stop_fn& stop) {
  std::uint64_t reported = 0;
  const progress_fn on_block = [&](std::uint64_t done) {
    reported = done;
    if (on_block_given) on_block_given(done);
  };
  pass_outcome outcome{status::ok, 0};
  if (threads() < 2) {
    outcome = alone(files, size_, {bytes_.get(), block_bytes_}, on_block, stop);
  } else if (positional_ && order == output_order::any) {
    shared_pass shared(files, *size_, block_bytes_, stop);
    crew_->run([&](unsigned i) {
      shared.work({bytes_.get() + i * block_bytes_, block_bytes_}, i == 0 ? &on_block : nullptr);
    });
    outcome = shared.outcome();
    if (outcome.result == status::ok && !ends_there(files, size_)) outcome.result = status::read_failed;
  } else {
    ring_pass ring(files, size_, bytes_.get(), block_bytes_, stop);
    crew_->run([&](unsigned i) {
      if (i == 0) outcome = ring.write(on_block);
      else if (i == 1) ring.read();
    });
  }
  // The last blocks may have been other threads'.
  if (outcome.result == status::ok && size_ && reported < *size_) on_block(*size_);
  if (asked_to_stop(stop)) outcome.result = status::interrupted;
  // Nothing old stays past the bytes written, whatever the outcome.
  if (!files.cut(outcome.written) && outcome.result == status::ok) outcome.result = status::write_failed;
  prefix_complete(outcome.written);
  return outcome;
}

}  // namespace hiflip
