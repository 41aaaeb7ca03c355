#include "parallel_pass.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "file_pair.hpp"

namespace hiflip {

unsigned pass_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1U, max_pass_threads);
}

namespace {

using progress_fn = std::function<void(std::uint64_t done)>;

// Reads `bytes.size()` bytes from `offset` into `bytes`, shorter only when
// the input fails or ends; gives the count read and whether it failed.
struct filled {
  std::size_t count;
  bool whole;
};
filled read_block(pass_files& files, std::span<unsigned char> bytes, std::uint64_t offset) {
  std::size_t count = 0;
  while (count < bytes.size()) {
    const auto got = files.read_at(bytes.subspan(count), offset + count);
    // An input that ends before its measured size has shrunk under us.
    if (!got || *got == 0) return {count, false};
    count += *got;
  }
  return {count, true};
}

// Each thread takes the lowest block nobody has taken, then reads, shifts
// and writes it at its own offset. Taking one block at a time keeps the
// writes close together, near the output's end, as a plain copy makes them,
// and a thread the machine slows down holds up nobody.
class any_order_pass {
 public:
  any_order_pass(pass_files& files, std::uint64_t size, std::size_t block_bytes, bool in_order)
      : files_(files), size_(size), block_bytes_(block_bytes), in_order_(in_order) {}

  // Works until the blocks run out or a thread fails; `on_block` is called
  // after each of this thread's blocks with the bytes that all have done.
  // Gives the last count it was called with.
  std::uint64_t work(const progress_fn* on_block) {
    std::uint64_t reported = 0;
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(block_bytes_);
    while (failure_.load(std::memory_order_acquire) == status::ok) {
      const std::uint64_t start = next_block_.fetch_add(1, std::memory_order_relaxed) * block_bytes_;
      if (start >= size_) return reported;
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - start, block_bytes_));
      const filled read = read_block(files_, {buffer.get(), length}, start);
      // What was read before a failure still extends the output's prefix.
      const std::span<unsigned char> bytes{buffer.get(), read.count};
      shift_block(bytes);
      const std::size_t put = bytes.empty() ? 0 : in_order_ ? files_.write(bytes) : files_.write_at(bytes, start);
      if (put < bytes.size()) {
        fail(status::write_failed, start + put);
        return reported;
      }
      if (!read.whole) {
        fail(status::read_failed, start + read.count);
        return reported;
      }
      const std::uint64_t done = done_.fetch_add(length, std::memory_order_relaxed) + length;
      if (on_block != nullptr && *on_block) (*on_block)(reported = done);
    }
    return reported;
  }

  // After every thread has ended: blocks below the lowest one that a
  // thread left unfinished, or that nobody took, are whole.
  pass_outcome outcome() const {
    const std::uint64_t untaken = next_block_.load() * block_bytes_;
    return {failure_.load(), std::min({lowest_stop_, untaken, size_})};
  }

 private:
  // The first failure wins; every failing thread leaves its stop behind.
  void fail(status s, std::uint64_t stop) {
    status expected = status::ok;
    failure_.compare_exchange_strong(expected, s, std::memory_order_acq_rel);
    const std::lock_guard lock(stop_mutex_);
    lowest_stop_ = std::min(lowest_stop_, stop);
  }

  pass_files& files_;
  const std::uint64_t size_;
  const std::size_t block_bytes_;
  const bool in_order_;  // one thread alone, writing in order
  std::atomic<std::uint64_t> next_block_ = 0;
  std::atomic<std::uint64_t> done_ = 0;
  std::atomic<status> failure_ = status::ok;
  std::mutex stop_mutex_;
  std::uint64_t lowest_stop_ = std::numeric_limits<std::uint64_t>::max();
};

pass_outcome split_between_threads(pass_files& files, std::uint64_t size, unsigned threads,
                                   std::size_t block_bytes, const progress_fn& on_block) {
  any_order_pass pass(files, size, block_bytes, false);
  std::uint64_t reported;
  {
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < threads; ++i) {
      // A thread the system refuses leaves its share to the others.
      try {
        workers.emplace_back([&pass] { pass.work(nullptr); });
      } catch (const std::system_error&) {
        break;
      }
    }
    reported = pass.work(&on_block);
  }  // joins the workers
  const pass_outcome outcome = pass.outcome();
  // The last blocks may have been other threads'.
  if (outcome.result == status::ok && on_block && reported < size) on_block(size);
  return outcome;
}

// One thread reads and shifts into a ring of blocks; the calling thread
// writes them out in order. The ring is a few blocks: enough that neither
// side waits for the other's every call, small enough to stay in the cache.
class ring_pass {
 public:
  static constexpr std::size_t slots = 4;

  ring_pass(pass_files& files, std::uint64_t size, std::size_t block_bytes)
      : files_(files), size_(size), block_bytes_(block_bytes),
        bytes_(std::make_unique_for_overwrite<unsigned char[]>(slots * block_bytes)) {}

  void read() {
    for (std::uint64_t offset = 0; offset < size_; offset += block_bytes_) {
      std::size_t slot;
      {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return filled_count_ < slots || failure_ != status::ok; });
        if (failure_ != status::ok) return;
        slot = (first_ + filled_count_) % slots;
      }
      // The slot is free: the writer touches none but the filled ones.
      const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size_ - offset, block_bytes_));
      const filled read = read_block(files_, {slot_bytes(slot), length}, offset);
      shift_block({slot_bytes(slot), read.count});
      const std::lock_guard lock(mutex_);
      if (failure_ != status::ok) return;
      if (!read.whole) {
        failure_ = status::read_failed;
        filled_.notify_one();
        return;
      }
      lengths_[slot] = length;
      ++filled_count_;
      filled_.notify_one();
    }
    const std::lock_guard lock(mutex_);
    reading_done_ = true;
    filled_.notify_one();
  }

  pass_outcome write(const progress_fn& on_block) {
    std::uint64_t written = 0;
    for (;;) {
      std::size_t slot;
      {
        std::unique_lock lock(mutex_);
        filled_.wait(lock, [this] { return filled_count_ > 0 || reading_done_ || failure_ != status::ok; });
        if (failure_ != status::ok) return {failure_, written};
        if (filled_count_ == 0) return {status::ok, written};
        slot = first_;
      }
      const std::size_t put = files_.write({slot_bytes(slot), lengths_[slot]});
      written += put;
      if (put < lengths_[slot]) {
        const std::lock_guard lock(mutex_);
        failure_ = status::write_failed;
        freed_.notify_one();
        return {failure_, written};
      }
      if (on_block) on_block(written);
      const std::lock_guard lock(mutex_);
      first_ = (first_ + 1) % slots;
      --filled_count_;
      freed_.notify_one();
    }
  }

 private:
  unsigned char* slot_bytes(std::size_t slot) const { return bytes_.get() + slot * block_bytes_; }

  pass_files& files_;
  const std::uint64_t size_;
  const std::size_t block_bytes_;
  const std::unique_ptr<unsigned char[]> bytes_;
  std::size_t lengths_[slots] = {};
  std::mutex mutex_;
  std::condition_variable filled_, freed_;
  std::size_t first_ = 0;         // the oldest filled slot
  std::size_t filled_count_ = 0;  // slots read and shifted, not yet written
  bool reading_done_ = false;
  status failure_ = status::ok;
};

pass_outcome read_ahead_of_writer(pass_files& files, std::uint64_t size, std::size_t block_bytes,
                                  const progress_fn& on_block) {
  ring_pass ring(files, size, block_bytes);
  std::jthread reader;
  try {
    reader = std::jthread([&ring] { ring.read(); });
  } catch (const std::system_error&) {
    // Without a reader the calling thread does both, block after block.
    any_order_pass alone(files, size, block_bytes, true);
    alone.work(&on_block);
    return alone.outcome();
  }
  const pass_outcome outcome = ring.write(on_block);
  reader.join();
  return outcome;
}

}  // namespace

pass_outcome parallel_pass(pass_files& files, std::uint64_t size, output_order order, unsigned threads,
                           std::size_t block_bytes, const progress_fn& on_block) {
  if (order == output_order::in_order) return read_ahead_of_writer(files, size, block_bytes, on_block);
  return split_between_threads(files, size, threads, block_bytes, on_block);
}

}  // namespace hiflip
