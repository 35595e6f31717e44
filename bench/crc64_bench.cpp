// CRC-64/NVME of 1 GiB on one core, each path of ours, beside ISA-L's crc64_ecma_refl in the same run: another
// reflected 64-bit CRC computed by the same carry-less multiply folding (a different polynomial, so only the speed
// compares, not the values). The downloads verify whole objects with it after the last byte landed, so this is the
// time a 1 GiB file waits between its last chunk and its final name.
//
// Counters:
//   GB/s        10^9 bytes per second of one core (the buffer is in memory; nothing is read from disk)
//   vs_isal     our GB/s over ISA-L's, ISA-L run over the same buffer right after each of our iterations (only on
//               the rows of our paths)
//
// The goal is at least 10 GB/s on the fastest path this processor has.
#include <benchmark/benchmark.h>
#include <isa-l/crc64.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>

#include "transport/crc64.hpp"

namespace {

using vlx::transport::Crc64Path;

constexpr std::size_t kBytes = std::size_t{1} << 30;

std::span<const std::byte> buffer() {
  // One buffer for every row, filled (and so paged in) once, outside the timed loops.
  static const std::unique_ptr<std::byte[]> bytes = [] {
    auto out = std::make_unique<std::byte[]>(kBytes);
    std::mt19937_64 gen(1);
    for (std::size_t i = 0; i < kBytes; i += 8) {
      const std::uint64_t word = gen();
      std::memcpy(out.get() + i, &word, 8);
    }
    return out;
  }();
  return {bytes.get(), kBytes};
}

double seconds_of(auto&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kBytes),
                                              benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

void BM_Crc64Nvme(benchmark::State& state, Crc64Path path) {
  if (!vlx::transport::crc64_path_available(path)) {
    state.SkipWithError("this processor cannot run the path");
    return;
  }
  const auto data = buffer();
  const auto* raw = reinterpret_cast<const unsigned char*>(data.data());
  // ISA-L runs beside each of our iterations, outside the timed part, so that both see the same machine load.
  double ours = 0;
  double isal = 0;
  for (auto _ : state) {
    ours += seconds_of([&] { benchmark::DoNotOptimize(vlx::transport::crc64nvme_update_on(path, 0, data)); });
    state.PauseTiming();
    isal += seconds_of([&] { benchmark::DoNotOptimize(crc64_ecma_refl(0, raw, data.size())); });
    state.ResumeTiming();
  }
  report(state);
  state.counters["vs_isal"] = isal / ours;
}

void BM_IsalCrc64EcmaRefl(benchmark::State& state) {
  const auto data = buffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc64_ecma_refl(0, reinterpret_cast<const unsigned char*>(data.data()), data.size()));
  }
  report(state);
}

BENCHMARK(BM_IsalCrc64EcmaRefl)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Crc64Nvme, best, vlx::transport::crc64_best_path())->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Crc64Nvme, vpclmul, Crc64Path::Vpclmul)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Crc64Nvme, pclmul, Crc64Path::Pclmul)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Crc64Nvme, table, Crc64Path::Table)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
