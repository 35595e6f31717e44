// Command-name matching: the dispatcher's length-bucketed word comparison against a std::unordered_map lookup of the
// same 105 names, measured in the same run. The mix is every known name plus as many near misses (one byte short,
// wrong case, unknown), as the shell sees them.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "ipc/command_names.hpp"
#include "ipc/name_index.hpp"

namespace {

using vlx::ipc::kFrontEndCommandNames;

std::vector<std::string> probe_names() {
  std::vector<std::string> out;
  for (auto n : kFrontEndCommandNames) {
    out.emplace_back(n);
    out.emplace_back(n.substr(0, n.size() - 1));
  }
  out.emplace_back("OS_PLATFORM");
  out.emplace_back("not_a_command_at_all");
  return out;
}

void BM_NameIndex(benchmark::State& state) {
  vlx::ipc::NameIndex index(kFrontEndCommandNames);
  const auto names = probe_names();
  for (auto _ : state) {
    for (const auto& n : names) benchmark::DoNotOptimize(index.find(n));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_NameIndex);

void BM_UnorderedMapBaseline(benchmark::State& state) {
  std::unordered_map<std::string, int> map;
  for (std::size_t i = 0; i < kFrontEndCommandNames.size(); ++i) {
    map.emplace(std::string(kFrontEndCommandNames[i]), static_cast<int>(i));
  }
  const auto names = probe_names();
  for (auto _ : state) {
    for (const auto& n : names) {
      auto it = map.find(n);
      benchmark::DoNotOptimize(it == map.end() ? -1 : it->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_UnorderedMapBaseline);

}  // namespace

BENCHMARK_MAIN();
