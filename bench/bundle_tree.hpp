// The plug-in bundle the install benchmarks work on: a tree of 5,000 files (150 MiB) under "VelmoraSubmit", of
// sizes spread around the mean with a few large ones among many small, zipped by Info-ZIP's zip. `scale` shrinks
// the file count and the bytes together; the same seed gives the same tree.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlx::bench {

// The top folder of the generated bundle.
inline constexpr const char* kBundleRoot = "VelmoraSubmit";

struct BundleTree {
  std::size_t files = 0;
  std::uint64_t bytes = 0;  // unpacked
};

// Source-like text (a plug-in is mostly Python, icons and a few binaries): words from a small vocabulary, so
// that deflate has about the work it has on a real bundle; every eighth file random bytes.
inline std::string bundle_file_content(std::mt19937_64& random, std::size_t size, bool binary) {
  static const std::vector<std::string> words = {
      "def ",    "return ", "self.",   "import ", "render", "_layer", "(",      ")",
      ":\n    ", "if ",     "else:\n", "for ",    " in ",   "None",   "scene",  "frame",
      " = ",     ", ",      "\n",      "vlx_",    "camera", "path",   "submit", "job",
      "0",       "1",       "\"\"\"",  "class ",  "try:\n", "except "};
  std::string out;
  out.reserve(size);
  if (binary) {
    while (out.size() < size) {
      const std::uint64_t v = random();
      out.append(reinterpret_cast<const char*>(&v), std::min<std::size_t>(8, size - out.size()));
    }
    return out;
  }
  while (out.size() < size) out += words[random() % words.size()];
  out.resize(size);
  return out;
}

// Writes the tree under `tree` / kBundleRoot and zips it into `archive` (`zip -qr`, run in `tree`).
inline BundleTree write_bundle(const std::filesystem::path& tree, const std::filesystem::path& archive,
                               double scale) {
  BundleTree made;
  made.files = std::max<std::size_t>(1, static_cast<std::size_t>(5000 * scale));
  const std::uint64_t total = static_cast<std::uint64_t>(150.0 * scale * (1 << 20));
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i < made.files; ++i) {
    const std::uint64_t left = total - std::min(total, made.bytes);
    const std::uint64_t mean = left / (made.files - i);
    const std::size_t size =
        static_cast<std::size_t>(i % 50 == 0 ? mean * 8 : mean * (random() % 1000) / 1100 + mean / 12);
    const std::filesystem::path rel =
        fmt::format("{}/pkg{}/mod{}/file{}.{}", kBundleRoot, i % 7, i % 61, i, i % 8 == 0 ? "bin" : "py");
    std::filesystem::create_directories((tree / rel).parent_path());
    std::ofstream(tree / rel, std::ios::binary) << bundle_file_content(random, size, i % 8 == 0);
    made.bytes += size;
  }
  const std::string zip = fmt::format("cd '{}' && zip -qr '{}' {}", tree.string(), archive.string(), kBundleRoot);
  if (std::system(zip.c_str()) != 0) throw std::runtime_error("failed: " + zip);
  return made;
}

// The options both bundle benchmarks take: --dir (where the work goes), --rounds, --scale (of the bundle).
struct BundleBenchOptions {
  std::filesystem::path dir = "/tmp";
  int rounds = 3;
  double scale = 1.0;
};
inline BundleBenchOptions parse_bundle_bench_options(int argc, char** argv) {
  BundleBenchOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir") options.dir = argv[i + 1];
    if (flag == "--rounds") options.rounds = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--scale") options.scale = std::atof(argv[i + 1]);
  }
  return options;
}

}  // namespace vlx::bench
