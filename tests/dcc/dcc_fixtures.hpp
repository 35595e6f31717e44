// Shared helpers of the scene enumeration tests: a scratch folder, file writing, and where the fake interpreters
// live.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <ostream>
#include <thread>

#include "dcc/enumerate.hpp"

namespace vlx::dcc {
inline void PrintTo(const EnumeratedAsset& asset, std::ostream* os) {
  *os << "{" << asset.path << ", kind " << static_cast<int>(asset.kind) << (asset.is_sequence ? ", sequence}" : "}");
}
}  // namespace vlx::dcc

namespace vlx::dcc::testing {

inline std::filesystem::path source_dir() {
  if (const char* root = std::getenv("VLX_SOURCE_DIR")) return root;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

inline std::string fake_interpreter() { return (source_dir() / "tests/dcc/fake_interpreter.py").string(); }
inline std::string stub_interpreter() { return (source_dir() / "tests/dcc/stub_interpreter.py").string(); }

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vlx-dcc-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

  std::string write(const std::string& name, const std::string& bytes) const {
    const auto target = path_ / name;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << bytes;
    return target.string();
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// True once `pid` is gone or a zombie (its parent has not reaped it yet). A process killed by SIGKILL dies when it is
// next scheduled, so this waits for that (bounded).
inline bool process_ended(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    if (close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vlx::dcc::testing
