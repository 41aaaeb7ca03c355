// The write side of a copy alone: `write_side SIZE OUTPUT` writes SIZE
// bytes into OUTPUT, made anew, from one ready block. No copy onto a new
// file can be faster than its own writes, so this is the limit that the
// whole-program comparison measures the tool against.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pass.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_side SIZE OUTPUT\n");
    return 2;
  }
  const std::uint64_t size = std::strtoull(argv[1], nullptr, 10);
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 1;
  // Written to once, so that its pages exist before the first write.
  const std::vector<unsigned char> block(hiflip::block_size, 0x5a);
  for (std::uint64_t done = 0; done < size;) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    const ssize_t put = write(out, block.data(), length);
    if (put <= 0) return 1;
    done += static_cast<std::uint64_t>(put);
  }
  return close(out) == 0 ? 0 : 1;
}
