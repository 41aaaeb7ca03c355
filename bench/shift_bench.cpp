// The shift kernel against memcpy on a buffer that stays in the cache: the
// shift should cost no more than moving the bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "shift.hpp"

namespace {

constexpr std::size_t buffer_bytes = 256 * 1024;

void bm_shift_block(benchmark::State& state) {
  std::vector<unsigned char> buffer(buffer_bytes, 0x41);
  for (auto _ : state) {
    hiflip::shift_block(buffer);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer_bytes));
}

void bm_memcpy(benchmark::State& state) {
  std::vector<unsigned char> from(buffer_bytes, 0x41), to(buffer_bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), buffer_bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer_bytes));
}

BENCHMARK(bm_shift_block);
BENCHMARK(bm_memcpy);

}  // namespace
