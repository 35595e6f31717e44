// Two readers of Maya ASCII scenes, each beside grep on the same generated scene in the same run, with the scene
// already in the page cache (a first grep pass warms it). The scenes look like what Maya writes: meshes with long
// vertex lists, connections, file nodes, references.
//
// 1. The scan (the references and file attributes of a .ma scene, read line by line) beside `grep -E -c` with the
//    scanner's two patterns; that scene holds now and then a Latin-1 byte. Goal: at least 0.5x grep's MB/s, and
//    the peak RSS must not grow with the scene.
// 2. `read_maya_current_renderer` (the scene's current renderer, its one statement placed near the end, the whole
//    file checked for UTF-8) beside `grep -c -F currentRenderer`, on a scene with line breaks and on the same
//    scene without any. Goal: at least 1.0x grep's MB/s, and a peak RSS under 16 MiB while it reads.
//
//   ma_scan_bench [--size 2G] [--dir /tmp] [--only scan|renderer]
//
// Prints MB/s of each, our figure over grep's and the peak RSS. Each must find what the generator wrote, or the
// run fails.
#include <fcntl.h>
#include <malloc.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dcc/detect/scan.hpp"
#include "dcc/enumerate.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t parse_size(const std::string& text) {
  std::size_t used = 0;
  std::uint64_t value = std::stoull(text, &used);
  const std::string unit = text.substr(used);
  if (unit == "K")
    value <<= 10;
  else if (unit == "M")
    value <<= 20;
  else if (unit == "G")
    value <<= 30;
  else if (!unit.empty())
    throw std::invalid_argument("size unit must be K, M or G");
  return value;
}

// Runs the program with LC_ALL=C (grep's fastest, byte-wise mode) and answers its standard output; `peak_kib`
// receives the child's peak RSS.
std::string run(const std::vector<std::string>& argv, long* peak_kib = nullptr) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (peak_kib != nullptr) *peak_kib = usage.ru_maxrss;
  // grep ends with 1 when nothing matched: still an answer.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw std::runtime_error(argv[0] + " failed");
  return text;
}

double seconds_of(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// What the generator wrote: lines either pattern matches (grep's count) and the files the scanner must
// report.
struct Expected {
  std::uint64_t matching_lines = 0;
  std::uint64_t assets = 0;
};

// One mesh of the scene, with every `every`-th one a file node; about 4 KiB each.
void append_node(std::string& out, std::uint64_t n, Expected& expected, bool latin1_bytes = true) {
  out += fmt::format(
      "createNode transform -n \"geo{0}\";\n\trename -uid \"6C1F7E2A-4B3D-4C5E-9F60-{0:012X}\";\n"
      "\tsetAttr \".t\" -type \"double3\" 0.25 {1}.5 -3.75 ;\n",
      n, n % 97);
  out += fmt::format(
      "createNode mesh -n \"geoShape{0}\" -p \"geo{0}\";\n\tsetAttr -k off \".v\";\n"
      "\tsetAttr \".vir\" yes;\n\tsetAttr \".uvst[0].uvsn\" -type \"string\" \"map1\";\n"
      "\tsetAttr \".cuvs\" -type \"string\" \"map1\";\n\tsetAttr -s 64 \".vt[0:63]\"  ",
      n);
  expected.matching_lines += 1;  // ".cuvs" names no file; "\.(\w+)" does not take ".uvst[0].uvsn" at all
  for (int row = 0; row < 22; ++row) {
    out += fmt::format("{}.{:06d} -0.{:06d} 0.5 -0.5 -0.{:06d} 0.5 0.5 0.5 0.5 -0.5 0.5 -0.{:06d}\n\t\t", row,
                       (n * 31 + row) % 1000000, (n * 17 + row) % 1000000, (n + row) % 1000000, row * 7);
  }
  out += "0.5;\n\tsetAttr -s 96 \".ed[0:95]\"  0 1 0 2 3 0 4 5 0 6 7 0 0 2 0 1 3 0 2 4 0 3 5 0\n";
  for (int row = 0; row < 10; ++row) out += "\t\t 4 6 0 5 7 0 6 0 0 7 1 0 8 9 0 10 11 0 12 13 0 14 15 0\n";
  out += "\t\t 0 9 0;\n";
  out += fmt::format(
      "connectAttr \"geoShape{0}.iog\" \":initialShadingGroup.dsm\" -na;\n"
      "connectAttr \"place2dTexture{0}.o\" \"file{0}.uv\";\n",
      n);
  if (n % 16 == 0) {
    // Now and then a user's name in Latin-1, in a comment and in a path.
    const bool latin1 = latin1_bytes && n % 256 == 0;
    if (latin1) out += "// edited by Jos\xE9\n";
    out += fmt::format(
        "createNode file -n \"file{0}\";\n\tsetAttr \".fileTextureName\" -type \"string\" "
        "\"/proj/sourceimages/{1}/wood_{0}.png\";\n\tsetAttr \".cs\" -type \"string\" \"sRGB\";\n",
        n, latin1 ? "caf\xE9" : "wood");
    expected.matching_lines += 2;
    expected.assets += 1;
  }
}

int bench_scan(std::uint64_t size, const std::filesystem::path& dir) {
  const auto scene = dir / ("vlx-ma-scan-bench-" + std::to_string(::getpid()) + ".ma");
  Expected expected;
  std::uint64_t written = 0;
  {
    std::FILE* out = std::fopen(scene.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + scene.string());
    std::string block = "//Maya ASCII 2024 scene\n//Name: bench.ma\nrequires maya \"2024\";\n";
    for (int r = 0; r < 100; ++r) {
      // The first reference line of each pair names no reference to the rule ("-rdi" is no "-r").
      block += fmt::format(
          "file -rdi 1 -ns \"ref{0}\" -rfn \"ref{0}RN\" \"/proj/scenes/refs/ref{0}.mb\";\n"
          "file -r -ns \"ref{0}\" -dr 1 -rfn \"ref{0}RN\" \"/proj/scenes/refs/ref{0}.ma\";\n",
          r);
      expected.matching_lines += 1;
      expected.assets += 1;
    }
    for (std::uint64_t n = 0; written + block.size() < size; ++n) {
      append_node(block, n, expected);
      if (block.size() >= (std::size_t{1} << 20)) {
        std::fwrite(block.data(), 1, block.size(), out);
        written += block.size();
        block.clear();
      }
    }
    std::fwrite(block.data(), 1, block.size(), out);
    written += block.size();
    std::fclose(out);
  }

  const std::vector<std::string> grep = {"grep",
                                         "-E",
                                         "-c",
                                         "-e",
                                         R"re(\bfile\b.*-r\b.*"([^"]+\.m[ab])")re",
                                         "-e",
                                         R"re(setAttr\s+"\.(\w+)"\s+-type\s+"string"\s+"([^"]+)")re",
                                         scene.string()};
  (void)run(grep);  // warms the page cache

  std::string grep_count;
  const double grep_secs = seconds_of([&] { grep_count = run(grep); });
  const long rss_before = peak_rss_kib();
  std::size_t assets = 0;
  const double ours = seconds_of([&] {
    auto scanned = vlx::dcc::scan_maya_ascii(scene.string());
    if (!scanned) throw std::runtime_error("the scan failed: " + scanned.error().chain());
    assets = scanned->size();
  });
  const long rss_after = peak_rss_kib();
  std::filesystem::remove(scene);

  const std::uint64_t grep_lines = std::stoull(grep_count);
  if (grep_lines != expected.matching_lines || assets != expected.assets) {
    std::fprintf(
        stderr,
        "found other than generated: grep %llu lines (generated %llu), scan %zu files (generated %llu)\n",
        static_cast<unsigned long long>(grep_lines), static_cast<unsigned long long>(expected.matching_lines),
        assets, static_cast<unsigned long long>(expected.assets));
    return 1;
  }
  const double mb = static_cast<double>(written) / 1e6;
  std::printf(
      ".ma scene %8.1f MB, %llu files referenced\nscan       %8.1f MB/s\ngrep -E -c %8.1f MB/s\nours/grep "
      "%.2fx (goal "
      ">= 0.5x)\npeak RSS   %ld KiB before the scan, %ld KiB after (+%ld KiB)\n",
      mb, static_cast<unsigned long long>(assets), mb / ours, mb / grep_secs, grep_secs / ours, rss_before,
      rss_after, rss_after - rss_before);
  return 0;
}

long status_kib(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::strtol(line + n + 1, nullptr, 10);
  }
  std::fclose(status);
  return value;
}

// The current-renderer scene: meshes and file nodes without stray bytes, the render globals with the statement
// about 1 MiB before the end, and (flat) every line break turned into a blank.
std::uint64_t write_renderer_scene(const std::filesystem::path& scene, std::uint64_t size, bool flat) {
  std::FILE* out = std::fopen(scene.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + scene.string());
  Expected ignored;
  std::uint64_t written = 0;
  bool stated = false;
  std::string block = "//Maya ASCII 2024 scene\n//Name: bench.ma\nrequires maya \"2024\";\n";
  const auto flush = [&] {
    if (flat) std::ranges::replace(block, '\n', ' ');
    std::fwrite(block.data(), 1, block.size(), out);
    written += block.size();
    block.clear();
  };
  for (std::uint64_t n = 0; written + block.size() < size; ++n) {
    append_node(block, n, ignored, false);
    if (!stated && written + block.size() + (std::uint64_t{1} << 20) >= size) {
      block +=
          "createNode renderGlobals -s -n \":defaultRenderGlobals\";\n\trename -uid "
          "\"3D4E5F60-1A2B-4C3D-8E9F-0A1B2C3D4E5F\";\n\tsetAttr \".ren\" -type \"string\" \"arnold\";\n"
          "\tsetAttr \".currentRenderer\" -type \"string\" \"arnold\";\n";
      stated = true;
    }
    if (block.size() >= (std::size_t{1} << 20)) flush();
  }
  flush();
  std::fclose(out);
  if (!stated) throw std::runtime_error("the scene is too small for the statement");
  return written;
}

int bench_renderer(std::uint64_t size, const std::filesystem::path& dir, bool flat) {
  const auto scene = dir / ("vlx-ma-renderer-bench-" + std::to_string(::getpid()) + ".ma");
  const std::uint64_t written = write_renderer_scene(scene, size, flat);
  const std::vector<std::string> grep = {"grep", "-c", "-F", "currentRenderer", scene.string()};
  (void)run(grep);  // warms the page cache

  // The best of three, each reader in turn, so that neither gains from the other's place in the run.
  double grep_secs = 1e30;
  double ours = 1e30;
  long grep_peak = 0;
  long before = 0;
  long peak = 0;
  std::string grep_count;
  std::optional<std::string> found;
  for (int round = 0; round < 3; ++round) {
    grep_secs = std::min(grep_secs, seconds_of([&] { grep_count = run(grep, &grep_peak); }));
    {
      // Freed heap goes back to the system and the peak so far is reset to what the process holds now, so that
      // the growth is the reader's own.
      ::malloc_trim(0);
      std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
      if (clear != nullptr) {
        std::fputs("5", clear);
        std::fclose(clear);
      }
    }
    before = status_kib("VmRSS");
    ours = std::min(ours, seconds_of([&] { found = vlx::dcc::read_maya_current_renderer(scene.string()); }));
    peak = std::max(peak, status_kib("VmHWM"));
  }
  std::filesystem::remove(scene);

  if (found != std::optional<std::string>("arnold") || std::stoull(grep_count) != 1) {
    std::fprintf(stderr, "found other than generated: grep %s lines (generated 1), reader %s\n",
                 grep_count.c_str(), found ? found->c_str() : "(none)");
    return 1;
  }
  const double mb = static_cast<double>(written) / 1e6;
  std::printf(
      "\ncurrent renderer, scene %s: %.1f MB, statement near the end\n"
      "reader       %8.1f MB/s\ngrep -c -F   %8.1f MB/s\nreader/grep  %.2fx (goal >= 1.0x)\n"
      "peak RSS     %ld KiB while reading (%+ld KiB over the %ld KiB before; goal < 16 MiB); grep's %ld KiB\n",
      flat ? "without line breaks" : "with line breaks", mb, mb / ours, mb / grep_secs, grep_secs / ours, peak,
      peak - before, before, grep_peak);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = std::uint64_t{2} << 30;
  std::filesystem::path dir = "/tmp";
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size")
      size = parse_size(argv[i + 1]);
    else if (flag == "--dir")
      dir = argv[i + 1];
    else if (flag == "--only")
      only = argv[i + 1];
  }
  if (only.empty() || only == "scan") {
    if (const int rc = bench_scan(size, dir); rc != 0) return rc;
  }
  if (only.empty() || only == "renderer") {
    if (const int rc = bench_renderer(size, dir, false); rc != 0) return rc;
    if (const int rc = bench_renderer(size, dir, true); rc != 0) return rc;
  }
  return 0;
}
