// The Maya ASCII scan (the references and file attributes of a .ma scene, read line by line) beside
// `grep -E -c` with the scanner's two patterns, on one generated scene, in the same run, with the scene
// already in the page cache for both (a first grep pass warms it). The scene looks like what Maya writes:
// meshes with long vertex lists, connections, file nodes, references, and now and then a Latin-1 byte.
//
//   ma_scan_bench [--size 2G] [--dir /tmp]
//
// Prints MB/s of each, our figure over grep's (goal: at least 0.5) and the process's peak RSS before and
// after the scan (it must not grow with the scene). Both must find what the generator wrote, or the run
// fails.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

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

// Runs the program with LC_ALL=C (grep's fastest, byte-wise mode) and answers its standard output.
std::string run(const std::vector<std::string>& argv) {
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
  ::waitpid(pid, &status, 0);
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
void append_node(std::string& out, std::uint64_t n, Expected& expected) {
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
    const bool latin1 = n % 256 == 0;
    if (latin1) out += "// edited by Jos\xE9\n";
    out += fmt::format(
        "createNode file -n \"file{0}\";\n\tsetAttr \".fileTextureName\" -type \"string\" "
        "\"/proj/sourceimages/{1}/wood_{0}.png\";\n\tsetAttr \".cs\" -type \"string\" \"sRGB\";\n",
        n, latin1 ? "caf\xE9" : "wood");
    expected.matching_lines += 2;
    expected.assets += 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = std::uint64_t{2} << 30;
  std::filesystem::path dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size")
      size = parse_size(argv[i + 1]);
    else if (flag == "--dir")
      dir = argv[i + 1];
  }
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
