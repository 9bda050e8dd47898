// CRC-32C throughput: the dispatched path (the SSE4.2 instruction where present) against the
// portable table path, over buffers from one page to one megabyte.
#include <benchmark/benchmark.h>

#include <random>

#include "base/checksum.hpp"

namespace {

zarnith::Bytes buffer(std::size_t n) {
  std::mt19937_64 rng(1);
  zarnith::Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

void BM_Crc32cDispatched(benchmark::State& state) {
  auto data = buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zarnith::crc32c(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(zarnith::crc32c_has_hardware() ? "sse4.2" : "table");
}

void BM_Crc32cPortable(benchmark::State& state) {
  auto data = buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zarnith::crc32c_append_portable(0, data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_Crc32cDispatched)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_Crc32cPortable)->Arg(4096)->Arg(65536)->Arg(1 << 20);
