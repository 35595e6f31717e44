// Packaging's resolution of reported textures: 5,000 textures of a folder that holds 20,000 files, each
// reported under a folder that no longer exists (so every one is looked up by name in the scene's folder),
// beside the floor of one stat per reported path, in the same run.
//
//   package_bench [--dir /tmp]
//
// Prints both times and our figure over the floor (goal: at most 3).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dcc/package.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class Reported final : public vlx::dcc::SceneEnumerator {
 public:
  std::vector<vlx::dcc::EnumeratedAsset> assets;
  vlx::Result<std::vector<vlx::dcc::EnumeratedAsset>> enumerate(const std::string&) const override {
    return assets;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--dir") dir = argv[i + 1];
  }
  const auto folder = dir / ("vlx-package-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string scene = (folder / "scene.mb").string();
  std::ofstream(scene) << "scene";
  Reported reported;
  std::vector<std::string> locals;
  for (int i = 0; i < 20000; ++i) {
    const std::string name = "tex_" + std::to_string(i) + ".png";
    std::ofstream(folder / name) << i;
    if (i % 4 == 0) {
      locals.push_back((folder / name).string());
      reported.assets.push_back(
          vlx::dcc::make_enumerated_asset("/old/place/" + name, vlx::dcc::AssetKind::Texture));
    }
  }

  const auto t0 = Clock::now();
  auto package = vlx::dcc::package_scene("velmora_42_vlxspaces/proj/", scene, reported);
  const auto t1 = Clock::now();
  if (!package || package->entries.size() != locals.size() + 1 || !package->missing.empty()) {
    throw std::runtime_error("packaging did not find every texture");
  }
  std::size_t found = 0;
  for (const auto& path : locals) {
    struct stat st {};
    found += ::stat(path.c_str(), &st) == 0 ? 1 : 0;
  }
  const auto t2 = Clock::now();
  std::filesystem::remove_all(folder);
  if (found != locals.size()) throw std::runtime_error("stat missed a file");

  const double ours = std::chrono::duration<double, std::milli>(t1 - t0).count();
  const double floor = std::chrono::duration<double, std::milli>(t2 - t1).count();
  std::printf(
      "packaging %zu textures of 20000 files: %.1f ms\none stat per path: %.1f ms\nours/floor %.2fx "
      "(goal <= 3x)\n",
      locals.size(), ours, floor, ours / floor);
  return 0;
}
