#include "parallel_pass.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/files.hpp"

namespace hiflip {
namespace {

using testing::pattern;
using testing::shifted;

constexpr std::uint64_t none = ~std::uint64_t{0};

// An input and an output in memory whose calls fail on cue. The output
// starts out holding the input unshifted, as an old output might, so that a
// hole or a stale byte below the written count shows as a wrong byte.
class memory_files final : public pass_files {
 public:
  explicit memory_files(std::string input) : input_(std::move(input)), output_(input_) {}

  std::uint64_t read_fails_at = none;   // a read that covers this offset fails
  std::uint64_t input_ends_at = none;   // reads find the input's end here
  std::uint64_t write_fails_at = none;  // a write that covers this offset stops there and fails

  std::optional<std::size_t> read_at(std::span<unsigned char> buffer, std::uint64_t offset) override {
    ++reads_;
    if (offset <= read_fails_at && read_fails_at < offset + buffer.size()) return std::nullopt;
    const std::uint64_t end = std::min<std::uint64_t>(input_.size(), input_ends_at);
    if (offset >= end) return 0;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - offset));
    std::copy_n(input_.data() + offset, count, buffer.data());
    return count;
  }

  std::size_t write_at(std::span<const unsigned char> bytes, std::uint64_t offset) override {
    // Threads write disjoint blocks, but a copy of the pass's faults could
    // make them overlap; the lock keeps this double's own data race-free.
    const std::lock_guard lock(output_mutex_);
    const bool fails = offset <= write_fails_at && write_fails_at < offset + bytes.size();
    const std::size_t count = fails ? static_cast<std::size_t>(write_fails_at - offset) : bytes.size();
    if (offset + count > output_.size()) output_.resize(static_cast<std::size_t>(offset + count));
    std::copy_n(bytes.data(), count, output_.data() + offset);
    return count;
  }

  std::size_t write(std::span<const unsigned char> bytes) override {
    if (!in_order_started_) {
      in_order_started_ = true;
      output_.clear();  // a FIFO holds nothing old
    }
    const bool fails = output_.size() <= write_fails_at && write_fails_at < output_.size() + bytes.size();
    const std::size_t count = fails ? static_cast<std::size_t>(write_fails_at - output_.size()) : bytes.size();
    output_.append(reinterpret_cast<const char*>(bytes.data()), count);
    return count;
  }

  // The output as it stays once cut back to `length`; for an output taken
  // in order, what its reader received.
  std::string output(std::uint64_t length) const {
    return in_order_started_ ? output_ : output_.substr(0, static_cast<std::size_t>(length));
  }
  int reads() const { return reads_; }

 private:
  const std::string input_;
  std::string output_;
  std::mutex output_mutex_;
  bool in_order_started_ = false;
  std::atomic<int> reads_ = 0;
};

constexpr std::size_t block = 16;  // small blocks make many on a small input
const std::string input = pattern(64 * block + 5);

struct fault_case {
  const char* name;
  std::uint64_t read_fails_at, input_ends_at, write_fails_at;
  status result;
};

const fault_case faults[] = {
    {"no fault", none, none, none, status::ok},
    {"a read error mid-block", 20 * block + 3, none, none, status::read_failed},
    {"a read error in the last, short block", 64 * block + 2, none, none, status::read_failed},
    {"the input ends early, mid-block", none, 30 * block + 7, none, status::read_failed},
    {"the input ends early, at a block edge", none, 30 * block, none, status::read_failed},
    {"the output is full mid-block", none, none, 40 * block + 9, status::write_failed},
    {"the output is full at its first byte", none, none, 0, status::write_failed},
};

// Checks the prefix rule on every path: whatever happened, the output up to
// the written count holds the shifted input and nothing else, and a failure
// leaves nothing whole beyond the faulty offset.
void check_pass(output_order order, unsigned threads) {
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    memory_files files(input);
    files.read_fails_at = f.read_fails_at;
    files.input_ends_at = f.input_ends_at;
    files.write_fails_at = f.write_fails_at;
    const pass_outcome outcome = parallel_pass(files, input.size(), order, threads, block, {});
    EXPECT_EQ(outcome.result, f.result);
    const std::string kept = files.output(outcome.written);
    ASSERT_LE(outcome.written, kept.size());
    const auto written = static_cast<std::size_t>(outcome.written);
    EXPECT_EQ(kept.substr(0, written), shifted(input).substr(0, written));
    if (f.result == status::ok) {
      EXPECT_EQ(outcome.written, input.size());
      EXPECT_EQ(kept, shifted(input));
    } else {
      EXPECT_LE(outcome.written, std::min({f.read_fails_at, f.input_ends_at, f.write_fails_at}));
      // The bytes a failing write still took are shifted input bytes and stay.
      if (f.result == status::write_failed) {
        EXPECT_EQ(outcome.written, f.write_fails_at);
      }
      // What a reader of an in-order output received is shifted input too.
      EXPECT_EQ(kept, shifted(input).substr(0, kept.size()));
    }
  }
}

TEST(parallel_pass, keeps_a_whole_prefix_whatever_fails_with_threads_sharing_blocks) {
  for (const unsigned threads : {2U, 3U, max_pass_threads}) {
    SCOPED_TRACE(threads);
    check_pass(output_order::any, threads);
  }
}

TEST(parallel_pass, keeps_a_whole_prefix_whatever_fails_with_a_reader_ahead_of_the_writer) {
  check_pass(output_order::in_order, 2);
}

// A failure near the start of a long input must end the pass long before
// its end: every thread looks for a failure before it takes a block.
TEST(parallel_pass, stops_every_thread_soon_after_the_first_failure) {
  constexpr std::size_t big_block = 4096, blocks = 16384;
  const std::string long_input(big_block * blocks, 'x');
  for (const auto order : {output_order::any, output_order::in_order}) {
    SCOPED_TRACE(order == output_order::any ? "any order" : "in order");
    memory_files files(long_input);
    files.read_fails_at = 2 * big_block;
    EXPECT_EQ(parallel_pass(files, long_input.size(), order, 2, big_block, {}).result, status::read_failed);
    EXPECT_LT(files.reads(), static_cast<int>(blocks / 2));
  }
}

TEST(parallel_pass, reports_growing_counts_on_the_calling_thread_alone) {
  for (const auto order : {output_order::any, output_order::in_order}) {
    SCOPED_TRACE(order == output_order::any ? "any order" : "in order");
    memory_files files(input);
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::uint64_t> counts;
    bool other_thread = false;
    const auto outcome = parallel_pass(files, input.size(), order, max_pass_threads, block, [&](std::uint64_t done) {
      if (std::this_thread::get_id() != caller) other_thread = true;
      counts.push_back(done);
    });
    ASSERT_EQ(outcome.result, status::ok);
    EXPECT_FALSE(other_thread);
    ASSERT_FALSE(counts.empty());
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()) &&
                std::adjacent_find(counts.begin(), counts.end()) == counts.end())
        << "counts grow with every call";
    EXPECT_EQ(counts.back(), input.size()) << "the last count is the whole input";
  }
}

TEST(parallel_pass, uses_one_thread_per_core_up_to_its_cap) {
  const unsigned cores = std::thread::hardware_concurrency();
  EXPECT_EQ(pass_threads(), cores == 0 ? 1U : std::min(cores, max_pass_threads));
}

}  // namespace
}  // namespace hiflip
