// CRC-32 of a 1 GiB buffer in memory: ISA-L's crc32_gzip_refl (what every part, single PUT and downloaded chunk is
// checked with) beside zlib's crc32 (the reference the tests compare against), measured in the same iteration on
// the same bytes, on one core each.
//
// Counters:
//   isal_gb_per_s   10^9 bytes per second through crc32_update (ISA-L), one core
//   zlib_gb_per_s   10^9 bytes per second through zlib's crc32_z, one core
//   speedup         zlib time / ISA-L time
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>

#include "transport/integrity.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytes = std::size_t{1} << 30;

const std::byte* buffer() {
  static const std::unique_ptr<std::byte[]> bytes = [] {
    auto out = std::make_unique_for_overwrite<std::byte[]>(kBytes);
    std::mt19937_64 rng(42);
    auto* words = reinterpret_cast<std::uint64_t*>(out.get());
    for (std::size_t i = 0; i < kBytes / sizeof(std::uint64_t); ++i) words[i] = rng();
    return out;
  }();
  return bytes.get();
}

void BM_Crc32OneGiB(benchmark::State& state) {
  const std::byte* bytes = buffer();
  double isal_secs = 0;
  double zlib_secs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::uint32_t ours = vlx::transport::crc32_update(0, std::span(bytes, kBytes));
    const auto t1 = Clock::now();
    const auto reference = static_cast<std::uint32_t>(
        ::crc32_z(0, reinterpret_cast<const unsigned char*>(bytes), static_cast<z_size_t>(kBytes)));
    const auto t2 = Clock::now();
    if (ours != reference) throw std::runtime_error("ISA-L and zlib disagree on the CRC-32");
    benchmark::DoNotOptimize(ours);
    isal_secs += std::chrono::duration<double>(t1 - t0).count();
    zlib_secs += std::chrono::duration<double>(t2 - t1).count();
  }
  const double total = static_cast<double>(state.iterations()) * static_cast<double>(kBytes);
  state.counters["isal_gb_per_s"] = total / isal_secs / 1e9;
  state.counters["zlib_gb_per_s"] = total / zlib_secs / 1e9;
  state.counters["speedup"] = zlib_secs / isal_secs;
}

BENCHMARK(BM_Crc32OneGiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
