// The re-check of pinned files (every byte hashed with SHA-256 before a manifest-based submission uploads)
// beside `openssl dgst -sha256` and `sha256sum` on the same files, in the same run, with the files already in
// the page cache for all three (the first openssl pass warms it and gives the hashes the re-check must find).
//
//   recheck_bench [--size 4G] [--dir /tmp]      8 files of size/8 bytes each
//
// Prints MB/s of each and our figure over openssl's (goal: at least 0.9).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dcc/reverify.hpp"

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

// Runs the program and answers its standard output.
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
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return text;
}

double seconds_of(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = std::uint64_t{4} << 30;
  std::filesystem::path dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size")
      size = parse_size(argv[i + 1]);
    else if (flag == "--dir")
      dir = argv[i + 1];
  }
  const auto folder = dir / ("vlx-recheck-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::vector<std::string> files;
  {
    std::vector<char> block(std::size_t{1} << 20);
    std::mt19937_64 rng(7);
    for (auto& c : block) c = static_cast<char>(rng());
    for (int f = 0; f < 8; ++f) {
      files.push_back((folder / ("texture" + std::to_string(f) + ".exr")).string());
      std::FILE* out = std::fopen(files.back().c_str(), "wb");
      for (std::uint64_t done = 0; done < size / 8; done += block.size()) {
        block[0] = static_cast<char>(done >> 20);  // no two blocks alike
        std::fwrite(block.data(), 1, std::min<std::uint64_t>(block.size(), size / 8 - done), out);
      }
      std::fclose(out);
    }
  }
  std::vector<std::string> openssl = {"openssl", "dgst", "-sha256", "-r"};
  std::vector<std::string> sha256sum = {"sha256sum"};
  openssl.insert(openssl.end(), files.begin(), files.end());
  sha256sum.insert(sha256sum.end(), files.begin(), files.end());

  std::vector<vlx::dcc::PinnedFile> pinned;
  std::istringstream lines(run(openssl));  // warms the page cache; "-r" prints "<hash> *<path>"
  for (std::string hash, path; lines >> hash >> path;) pinned.push_back({path.substr(1), hash});

  double ours = 0;
  const double openssl_secs = seconds_of([&] { (void)run(openssl); });
  ours = seconds_of([&] {
    auto checked = vlx::dcc::reverify_packaged_files(pinned);
    if (!checked || checked->size() != files.size()) throw std::runtime_error("the re-check failed");
  });
  const double sha256sum_secs = seconds_of([&] { (void)run(sha256sum); });
  std::filesystem::remove_all(folder);

  const double mb = static_cast<double>(size) / 1e6;
  std::printf(
      "re-check   %8.1f MB/s\nopenssl    %8.1f MB/s\nsha256sum  %8.1f MB/s\nours/openssl %.2fx (goal >= "
      "0.9x)\n",
      mb / ours, mb / openssl_secs, mb / sha256sum_secs, openssl_secs / ours);
  return 0;
}
