#include "shift.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <span>

namespace hiflip {
namespace {

// The rule the kernel must keep, one byte at a time.
unsigned char shifted_byte(unsigned char b) { return static_cast<unsigned char>((b + shift_amount) % 256); }

// However the compiler widens the loop (16-byte vectors, 32 with AVX2, whole
// words on a machine without vectors, in either byte order), each byte is
// shifted on its own: every start within 64 bytes of an aligned address,
// every length up to 256 values and two 64-byte strides past them, with
// guard bytes on both sides that must stay as they are. Every value passes
// through every position of a vector, as the first value moves with the
// length.
TEST(shift_block, gives_the_byte_rule_at_every_alignment_and_tail_length) {
  constexpr std::size_t widest = 64, longest = 256 + 2 * widest;
  alignas(widest) std::array<unsigned char, widest + longest + widest> buffer{};
  const auto fill = [&](std::size_t length) {
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i + length);
  };
  for (std::size_t start = 0; start < widest; ++start) {
    for (std::size_t length = 0; length <= longest; ++length) {
      fill(length);
      shift_block(std::span(buffer).subspan(start, length));
      std::size_t wrong = 0, first_wrong = 0;
      for (std::size_t i = 0; i < buffer.size(); ++i) {
        const auto before = static_cast<unsigned char>(i + length);
        const bool inside = i >= start && i < start + length;
        if (buffer[i] != (inside ? shifted_byte(before) : before) && wrong++ == 0) first_wrong = i;
      }
      ASSERT_EQ(wrong, 0U) << "start " << start << ", length " << length << ": first wrong byte at " << first_wrong
                           << " holds " << int{buffer[first_wrong]};
    }
  }
}

}  // namespace
}  // namespace hiflip
