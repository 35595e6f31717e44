// Shared helpers of the scene enumeration tests: a scratch folder, file writing, and where the fake interpreters
// live.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <ostream>
#include <thread>

#include "../api/fakefarm.hpp"
#include "dcc/enumerate.hpp"

namespace vlx::dcc {
inline void PrintTo(const EnumeratedAsset& asset, std::ostream* os) {
  *os << "{" << asset.path << ", kind " << static_cast<int>(asset.kind) << (asset.is_sequence ? ", sequence}" : "}");
}
}  // namespace vlx::dcc

namespace vlx::dcc::testing {

using vlx::testing::source_dir;

inline std::string fake_interpreter() { return (source_dir() / "tests/dcc/fake_interpreter.py").string(); }
inline std::string stub_interpreter() { return (source_dir() / "tests/dcc/stub_interpreter.py").string(); }

// The shared scratch folder, with the enumeration tests' helpers to name and write files in it.
class ScratchDir : public vlx::testing::ScratchDir {
 public:
  [[nodiscard]] std::string file(const std::string& name) const { return (path() / name).string(); }

  std::string write(const std::string& name, const std::string& bytes) const {
    const auto target = path() / name;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << bytes;
    return target.string();
  }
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
