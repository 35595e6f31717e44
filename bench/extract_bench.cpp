// The plug-in bundle extraction beside Info-ZIP's `unzip -q`, on one generated bundle of 5,000 files (150 MiB
// unpacked, deflated by Info-ZIP's zip), each unpacked into a fresh folder on the same file system, with the
// archive in the page cache for both (a first run of each warms it). Every check of the extraction is on.
//
//   extract_bench [--dir /tmp] [--rounds 3] [--scale 1.0]
//
// Prints the best time of each over the rounds, our speed over unzip's (goal: at least 0.9) and fails when
// our unpacked tree differs from the generated one in a single byte.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "bundle_tree.hpp"
#include "dcc/install/extract.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

int main(int argc, char** argv) {
  const auto [dir, rounds, scale] = vlx::bench::parse_bundle_bench_options(argc, argv);
  if (std::system("command -v unzip >/dev/null && command -v zip >/dev/null") != 0) {
    std::fprintf(stderr, "zip and unzip are needed: scripts/setup-deps installs them\n");
    return 1;
  }
  const fs::path work = dir / fmt::format("vlx-extract-bench-{}", ::getpid());
  const fs::path tree = work / "tree";
  const fs::path archive = work / "bundle.zip";
  const auto bundle = vlx::bench::write_bundle(tree, archive, scale);

  double ours = 1e9;
  double theirs = 1e9;
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms the cache and is not counted
    const fs::path by_unzip = work / "by-unzip";
    const fs::path by_us = work / "by-us";
    fs::remove_all(by_unzip);
    fs::remove_all(by_us);
    fs::create_directories(by_unzip);
    const double t_unzip =
        seconds_of([&] { run(fmt::format("unzip -q {} -d {}", archive.string(), by_unzip.string())); });
    const double t_ours = seconds_of([&] {
      auto done = vlx::dcc::extract_plugin_bundle(archive, by_us, std::string(vlx::bench::kBundleRoot));
      if (!done) throw std::runtime_error("the extraction failed: " + done.error().chain());
    });
    if (round > 0) {
      theirs = std::min(theirs, t_unzip);
      ours = std::min(ours, t_ours);
    }
  }
  // Byte for byte what was generated (our bundle root is dropped, unzip's is kept).
  const int differs = std::system(
      fmt::format("diff -r {} {} >/dev/null", (tree / vlx::bench::kBundleRoot).string(), (work / "by-us").string())
          .c_str());
  const auto archive_size = fs::file_size(archive);
  fs::remove_all(work);
  if (differs != 0) {
    std::fprintf(stderr, "the unpacked tree differs from the generated one\n");
    return 1;
  }
  const double mib = static_cast<double>(bundle.bytes) / (1 << 20);
  std::printf(
      "bundle      %zu files, %.1f MiB unpacked, %.1f MiB zipped\nextract     %.3f s (%.0f MiB/s)\nunzip -q  "
      "  %.3f "
      "s (%.0f MiB/s)\nours/unzip  %.2fx (goal >= 0.9x)\n",
      bundle.files, mib, static_cast<double>(archive_size) / (1 << 20), ours, mib / ours, theirs, mib / theirs,
      theirs / ours);
  return 0;
}
