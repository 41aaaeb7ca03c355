#include "pass.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/files.hpp"
#include "os_file.hpp"

#ifndef _WIN32
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace hiflip {
namespace {

using testing::pattern;
using testing::shifted;

constexpr std::uint64_t none = ~std::uint64_t{0};

// An input and an output in memory whose calls fail on cue. An output file
// starts out holding the input unshifted, as an old output might, so that a
// hole or a stale byte below the written count shows as a wrong byte; an
// output taken in order (a FIFO) holds only what it received.
class memory_files final : public pass_files {
 public:
  memory_files(std::string input, output_order order)
      : input_(std::move(input)), in_order_(order == output_order::in_order), output_(in_order_ ? "" : input_) {}

  std::uint64_t read_fails_at = none;   // a read that covers this offset fails
  std::uint64_t input_ends_at = none;   // reads find the input's end here
  std::uint64_t write_fails_at = none;  // a write that covers this offset stops there and fails
  bool write_fails_once = false;        // then every later write is taken whole, as a FIFO's new reader takes it
  std::function<void(std::uint64_t offset)> before_read;  // called before each read, from the reading thread
  // The failing write waits (a while) for the failing read to begin, and
  // that read fails only once the write has: two failures in one pass, in
  // that order in time, wherever threads can make them so.
  bool read_fails_after_a_write = false;

  std::optional<std::size_t> read_at(std::span<unsigned char> buffer, std::uint64_t offset) override {
    if (before_read) before_read(offset);
    reads_.fetch_add(1);
    std::uint64_t seen = highest_read_.load();
    while (offset > seen && !highest_read_.compare_exchange_weak(seen, offset)) {
    }
    if (offset <= read_fails_at && read_fails_at < offset + buffer.size()) {
      if (read_fails_after_a_write) {
        std::unique_lock lock(output_mutex_);
        failing_read_began_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(2), [this] { return a_write_failed_; });
      }
      return std::nullopt;
    }
    const std::uint64_t end = std::min<std::uint64_t>(input_.size(), input_ends_at);
    if (offset >= end) return 0;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - offset));
    std::copy_n(input_.data() + offset, count, buffer.data());
    return count;
  }

  std::optional<std::size_t> read(std::span<unsigned char> buffer) override {
    const auto got = read_at(buffer, read_position_);
    if (got) read_position_ += *got;
    return got;
  }

  std::size_t write_at(std::span<const unsigned char> bytes, std::uint64_t offset) override {
    return put(bytes, offset, true);
  }

  std::size_t write(std::span<const unsigned char> bytes) override {
    const std::size_t count = put(bytes, write_position_, false);
    write_position_ += count;
    return count;
  }

  bool cut(std::uint64_t size) override {
    if (!in_order_) output_.resize(static_cast<std::size_t>(size));
    return true;
  }

  // The output file as it stays, or what the reader of an in-order output
  // received.
  const std::string& output() const { return output_; }
  int reads() const { return reads_; }
  std::uint64_t highest_read() const { return highest_read_; }
  // Where each write began, in the order they were made.
  const std::vector<std::uint64_t>& write_offsets() const { return write_offsets_; }

 private:
  // Whether a write of `length` bytes at `offset` stops at write_fails_at;
  // with the lock held.
  bool fails_now(std::uint64_t offset, std::size_t length) {
    if (refused_ || offset > write_fails_at || write_fails_at >= offset + length) return false;
    refused_ = write_fails_once;
    return true;
  }

  // Stores `bytes` at `offset`, up to a failing write. Threads write
  // disjoint blocks, but a fault of the pass could make them overlap; the
  // lock keeps this double's own data race-free.
  std::size_t put(std::span<const unsigned char> bytes, std::uint64_t offset, bool at_offset) {
    std::unique_lock lock(output_mutex_);
    EXPECT_FALSE(at_offset && in_order_) << "a write at an offset into an output taken in order";
    const bool fails = fails_now(offset, bytes.size());
    const std::size_t count = fails ? static_cast<std::size_t>(write_fails_at - offset) : bytes.size();
    write_offsets_.push_back(offset);
    if (offset + count > output_.size()) output_.resize(static_cast<std::size_t>(offset + count));
    std::copy_n(bytes.data(), count, output_.data() + offset);
    if (fails) failed_a_write(lock);
    return count;
  }

  // With output_mutex_ held, in a lock that it may wait in.
  template <class Lock>
  void failed_a_write(Lock& lock) {
    if (read_fails_after_a_write)
      changed_.wait_for(lock, std::chrono::seconds(1), [this] { return failing_read_began_; });
    a_write_failed_ = true;
    changed_.notify_all();
  }

  const std::string input_;
  const bool in_order_;
  std::condition_variable changed_;
  bool a_write_failed_ = false, failing_read_began_ = false;
  std::string output_;
  std::mutex output_mutex_;
  std::uint64_t read_position_ = 0, write_position_ = 0;
  bool refused_ = false;  // the one refused write of write_fails_once is past
  std::atomic<int> reads_ = 0;
  std::atomic<std::uint64_t> highest_read_ = 0;
  std::vector<std::uint64_t> write_offsets_;
};

constexpr std::size_t block = 16;  // small blocks make many on a small input
const std::string input = pattern(64 * block + 5);

const char* name_of(output_order order) { return order == output_order::any ? "any order" : "in order"; }

struct fault_case {
  const char* name;
  std::uint64_t read_fails_at, input_ends_at, write_fails_at;
  status result;
  std::uint64_t written;  // the same whatever the output and the threads
  std::uint64_t measured_short_by = 0;  // the input grew by this much after it was measured
  bool read_fails_after_a_write = false;
  bool write_fails_once = false;  // the output takes the writes after the failed one
};

const fault_case faults[] = {
    {"no fault", none, none, none, status::ok, input.size()},
    {"a read error mid-block", 20 * block + 3, none, none, status::read_failed, 20 * block},
    {"a read error in the last, short block", 64 * block + 2, none, none, status::read_failed, 64 * block},
    {"the input ends early, mid-block", none, 30 * block + 7, none, status::read_failed, 30 * block + 7},
    {"the input ends early, at a block edge", none, 30 * block, none, status::read_failed, 30 * block},
    {"the input grew after it was measured", none, none, none, status::read_failed, input.size() - 1, 1},
    {"the output is full mid-block", none, none, 40 * block + 9, status::write_failed, 40 * block + 9},
    {"the output is full at its first byte", none, none, 0, status::write_failed, 0},
    // A FIFO whose reader left mid-block and that then gets a new one: the
    // bytes after the refusal would follow a gap.
    {"the output refuses one write mid-block, then takes the next", none, none, 40 * block + 9,
     status::write_failed, 40 * block + 9, 0, false, true},
    // Whichever comes first in time, the failure lowest in the file ends the
    // output and names the status.
    {"a write fails, then the next block's read", block + 1, none, 3, status::write_failed, 3, 0, true},
};

// The outcome and the output: up to the written count, the shifted input
// and nothing else, on every path; the output file ends there.
void check_faults(output_order order, unsigned threads) {
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    memory_files files(input, order);
    files.read_fails_at = f.read_fails_at;
    files.input_ends_at = f.input_ends_at;
    files.write_fails_at = f.write_fails_at;
    files.read_fails_after_a_write = f.read_fails_after_a_write;
    files.write_fails_once = f.write_fails_once;
    pass p(input.size() - f.measured_short_by, true, threads, block);
    const pass_outcome outcome = p.run(files, order);
    EXPECT_EQ(outcome.result, f.result);
    EXPECT_EQ(outcome.written, f.written);
    EXPECT_EQ(files.output(), shifted(input).substr(0, static_cast<std::size_t>(f.written)));
  }
}

TEST(pass, keeps_the_same_whole_prefix_whatever_fails_on_any_path) {
  for (const auto order : {output_order::any, output_order::in_order}) {
    for (const unsigned threads : {1U, 2U, 3U, max_pass_threads}) {
      SCOPED_TRACE(std::string(name_of(order)) + ", threads: " + std::to_string(threads));
      check_faults(order, threads);
    }
  }
}

// A stream has no size: its end is where the reads find it, which is no
// failure, and nothing is probed beyond it.
TEST(pass, reads_a_stream_to_its_end) {
  for (const std::size_t length : {std::size_t{0}, block - 1, 10 * block, input.size()}) {
    for (const unsigned threads : {1U, 2U}) {
      SCOPED_TRACE("length " + std::to_string(length) + ", threads: " + std::to_string(threads));
      memory_files files(input.substr(0, length), output_order::in_order);
      pass p(std::nullopt, false, threads, block);
      const pass_outcome outcome = p.run(files, output_order::in_order);
      EXPECT_EQ(outcome.result, status::ok);
      EXPECT_EQ(outcome.written, length);
      EXPECT_EQ(files.output(), shifted(input.substr(0, length)));
    }
  }
}

// A failure near the start of a long input must end the pass long before
// its end: every thread looks for a failure before it takes a block.
TEST(pass, stops_every_thread_soon_after_the_first_failure) {
  constexpr std::size_t big_block = 4096, blocks = 16384;
  const std::string long_input(big_block * blocks, 'x');
  for (const auto order : {output_order::any, output_order::in_order}) {
    SCOPED_TRACE(name_of(order));
    memory_files files(long_input, order);
    files.read_fails_at = 2 * big_block;
    pass p(long_input.size(), true, 2, big_block);
    EXPECT_EQ(p.run(files, order).result, status::read_failed);
    EXPECT_LT(files.reads(), static_cast<int>(blocks / 2));
  }
}

// Asked to stop, every thread ends within a block, and the output holds the
// complete prefix alone: no hole, no old byte, shorter than the input.
TEST(pass, stops_within_a_block_when_asked_and_keeps_the_complete_prefix) {
  for (const auto order : {output_order::any, output_order::in_order}) {
    for (const unsigned threads : {1U, 2U, max_pass_threads}) {
      SCOPED_TRACE(std::string(name_of(order)) + ", threads: " + std::to_string(threads));
      memory_files files(input, order);
      std::atomic<int> reads = 0;
      std::atomic<bool> asked = false;
      files.before_read = [&](std::uint64_t) {
        if (++reads == 10) asked = true;
      };
      pass p(input.size(), true, threads, block);
      const pass_outcome outcome = p.run(files, order, {}, [&] { return asked.load(); });
      EXPECT_EQ(outcome.result, status::interrupted);
      EXPECT_LT(outcome.written, input.size());
      EXPECT_LE(files.reads(), 10 + static_cast<int>(window_blocks) + 1) << "a thread went on after the stop";
      EXPECT_EQ(files.output(), shifted(input).substr(0, static_cast<std::size_t>(outcome.written)));
    }
  }
}

// A thread held up in its block holds the others back: none takes a block
// window_blocks or more above it, so a stop or a kill then leaves no hole far
// below the output's end.
TEST(pass, keeps_the_blocks_in_flight_within_the_window) {
  memory_files files(input, output_order::any);
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int others = 0;
  files.before_read = [&](std::uint64_t offset) {
    std::unique_lock lock(mutex);
    if (offset == 0) {
      // Holds block 0 until the others have read every block they may.
      changed.wait(lock, [&] { return others == static_cast<int>(window_blocks) - 1; });
      changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return others >= static_cast<int>(window_blocks); });
      EXPECT_LT(files.highest_read(), window_blocks * block) << "a block beyond the window was taken";
      released = true;
    } else if (!released) {
      ++others;
      changed.notify_all();
    }
  };
  pass p(input.size(), true, max_pass_threads, block);
  const pass_outcome outcome = p.run(files, output_order::any);
  EXPECT_EQ(outcome.result, status::ok);
  EXPECT_EQ(files.output(), shifted(input));
}

// The reader may end while the writer waits for its next block; the writer
// must see that at once rather than wait on.
TEST(pass, ends_when_the_reader_ends_while_the_writer_waits) {
  for (const std::uint64_t ends_at : {std::uint64_t{input.size()}, std::uint64_t{5 * block + 1}}) {
    SCOPED_TRACE(ends_at);
    memory_files files(input, output_order::in_order);
    files.input_ends_at = ends_at;
    pass p(input.size(), true, 2, block);
    auto running = std::async(std::launch::async, [&] { return p.run(files, output_order::in_order); });
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the writer never woke";
    EXPECT_EQ(running.get().result, ends_at == input.size() ? status::ok : status::read_failed);
  }
}

// The output reaches its full size only when it is whole: a killed run
// leaves it short. The block below the last is held until the last has been
// read, so that a pass that wrote each block as soon as it was read would
// write the last one first.
TEST(pass, writes_the_block_that_holds_the_last_byte_last) {
  const std::uint64_t last = input.size() / block * block;
  for (const unsigned threads : {2U, max_pass_threads}) {
    SCOPED_TRACE("threads: " + std::to_string(threads));
    memory_files files(input, output_order::any);
    std::mutex mutex;
    std::condition_variable changed;
    bool last_read = false;
    files.before_read = [&](std::uint64_t offset) {
      std::unique_lock lock(mutex);
      if (offset == last) {
        last_read = true;
        changed.notify_all();
      } else if (offset == last - block) {
        changed.wait_for(lock, std::chrono::seconds(2), [&] { return last_read; });
      }
    };
    pass p(input.size(), true, threads, block);
    ASSERT_EQ(p.run(files, output_order::any).result, status::ok);
    EXPECT_EQ(files.output(), shifted(input));
    ASSERT_FALSE(files.write_offsets().empty());
    EXPECT_EQ(files.write_offsets().back(), last) << "a block below the last was written after it";
  }
}

TEST(pass, reports_growing_counts_on_the_calling_thread_alone) {
  for (const auto order : {output_order::any, output_order::in_order}) {
    SCOPED_TRACE(name_of(order));
    memory_files files(input, order);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::uint64_t> counts;
    bool other_thread = false;
    // On a busy machine the other thread could take every block before the
    // calling one takes its first: after its first block it waits (a
    // while, no longer) for the caller's first count.
    std::mutex mutex;
    std::condition_variable counted;
    bool first_count = false;
    int other_reads = 0, caller_reads = 0;
    files.before_read = [&](std::uint64_t) {
      std::unique_lock lock(mutex);
      if (std::this_thread::get_id() == caller) {
        // Nor may the calling thread take every block before the other
        // wakes: its second block waits (a while) for the other's first.
        if (caller_reads++ == 1) counted.wait_for(lock, std::chrono::seconds(2), [&] { return other_reads > 0; });
        return;
      }
      if (other_reads++ == 0) counted.notify_all();
      else counted.wait_for(lock, std::chrono::seconds(2), [&] { return first_count; });
    };
    pass p(input.size(), true, 2, block);
    const auto outcome = p.run(files, order, [&](std::uint64_t done) {
      if (std::this_thread::get_id() != caller) other_thread = true;
      counts.push_back(done);
      const std::lock_guard lock(mutex);
      first_count = true;
      counted.notify_all();
    });
    ASSERT_EQ(outcome.result, status::ok);
    EXPECT_FALSE(other_thread);
    EXPECT_GT(counts.size(), 1u) << "the counts come during the pass, not only at its end";
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()) &&
                std::adjacent_find(counts.begin(), counts.end()) == counts.end())
        << "counts grow with every call";
    EXPECT_EQ(counts.back(), input.size()) << "the last count is the whole input";
  }
}

TEST(pass, takes_threads_only_for_large_inputs_and_streams) {
  const std::uint64_t large = parallel_pass_blocks * block;
  struct threads_case {
    const char* name;
    std::optional<std::uint64_t> size;
    bool positional;
    unsigned threads, expected;
  };
  const threads_case cases[] = {
      {"a small file", large - 1, true, 4, 1},
      {"a large file", large, true, 4, 4},
      {"a large file on one core", large, true, 1, 1},
      {"a stream, read ahead by one thread", std::nullopt, false, 4, 2},
      {"a large file not read at offsets", large, false, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pass(c.size, c.positional, c.threads, block).threads(), c.expected);
  }
}

TEST(pass, uses_one_thread_per_core_up_to_its_cap) {
  unsigned cores = usable_cores();
  if (cores == 0) cores = std::thread::hardware_concurrency();
  EXPECT_EQ(pass_threads(), cores == 0 ? 1U : std::min(cores, max_pass_threads));
}

#ifndef _WIN32
// Only the cores that the process may run on count: on a machine of many,
// a process held to one (taskset, a container's share) gets one thread.
TEST(pass, counts_only_the_cores_it_may_run_on) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::size_t first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    const bool held = ::sched_setaffinity(0, sizeof one, &one) == 0;
    ::_exit(!held ? 2 : usable_cores() == 1 && pass_threads() == 1 ? 0 : 1);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  if (WEXITSTATUS(wait_status) == 2) GTEST_SKIP() << "the system refused to hold the process to one core";
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "a process held to one core counts other cores";
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&all)));
}
#endif

}  // namespace
}  // namespace hiflip
