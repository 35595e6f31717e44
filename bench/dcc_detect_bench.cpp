// A full `dcc_detect` (scan, upserts, ageing, deferred installs, read-back) over a fixture tree of 40
// installations under a temporary root and home folder, against the service double, with a process folder of 200
// entries; beside the bare scan alone and the bare list query on the same tree and database, in the same run.
//
//   dcc_detect_bench [--scans 20]
//
// Prints the time per scan of each, and per `dcc_detect` the process listings and the registry requests (goal: one
// listing, at most one request per registry key; the registry's 600 s cache answers the later scans).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/api/fakefarm.hpp"
#include "auth/token_store.hpp"
#include "context/app_context.hpp"
#include "dcc/detect/kind.hpp"
#include "dcc/detect/scan.hpp"
#include "dcc/detect_cmd.hpp"
#include "platform/dcc_layout.hpp"
#include "platform/process_list.hpp"
#include "runtime.hpp"
#include "state/dcc_store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class CountingProcesses final : public vlx::platform::ProcessList {
 public:
  explicit CountingProcesses(fs::path proc) : inner_(vlx::platform::proc_process_list(std::move(proc))) {}
  [[nodiscard]] std::vector<std::string> names() const override {
    ++listings_;
    return inner_->names();
  }
  [[nodiscard]] int listings() const { return listings_.load(); }

 private:
  std::shared_ptr<const vlx::platform::ProcessList> inner_;
  mutable std::atomic<int> listings_{0};
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void bundle(const fs::path& app, const std::string& key, const std::string& version) {
  write_file(app / "Contents/Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n  <key>" + key +
                 "</key>\n  <string>" + version + "</string>\n</dict>\n</plist>\n");
}

// 10 each of Maya, Blender, Cinema 4D (bundles in ~/Applications) and Houdini (/opt/hfs*), all distinct keys.
void lay_out(const fs::path& root, const fs::path& home, const fs::path& proc) {
  const fs::path apps = home / "Applications";
  for (int i = 0; i < 10; ++i) {
    bundle(apps / fmt::format("Autodesk/maya{}/Maya.app", 2016 + i), "CFBundleVersion", fmt::format("{}.1", 2016 + i));
    write_file(apps / fmt::format("Autodesk/maya{}/vray/plug-ins/vrayformaya.so", 2016 + i), "");
    bundle(apps / fmt::format("Blender 4.{}.app", i), "CFBundleShortVersionString", fmt::format("4.{}.1", i));
    bundle(apps / fmt::format("Maxon Cinema 4D {}/Cinema 4D.app", 2016 + i), "CFBundleShortVersionString",
           fmt::format("{}.0.1", 2016 + i));
    fs::create_directories(root / fmt::format("opt/hfs19.{}.{}", i, 100 + i));
    write_file(home / fmt::format("maya/{}/modules/mtoa.mod", 2016 + i), "+ mtoa 5.4.5 /opt/arnold\n");
  }
  for (int pid = 1; pid <= 200; ++pid) write_file(proc / std::to_string(pid) / "comm", pid == 77 ? "maya\n" : "worker\n");
}

}  // namespace

int main(int argc, char** argv) {
  int scans = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--scans") scans = std::max(1, std::atoi(argv[i + 1]));
  }
  setenv("VLX_SOURCE_DIR", VLX_BENCH_SOURCE_DIR, 0);

  vlx::testing::ScratchDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path home = dir.path() / "home";
  const fs::path proc = dir.path() / "proc";
  lay_out(root, home, proc);

  vlx::testing::FakeFarm farm;
  vlx::Runtime runtime(4, 8);
  auto processes = std::make_shared<CountingProcesses>(proc);
  auto layout = std::make_shared<const vlx::platform::DccLayout>(vlx::platform::DccLayout::linux(root, home));
  vlx::platform::EnvLookup env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  vlx::ContextOptions options{.token_store = std::make_shared<vlx::auth::MemoryTokenStore>()};
  options.support_verdict = &vlx::dcc::support_verdict;
  options.dcc_layout = layout;
  options.processes = processes;
  options.env = env;
  auto ctx = vlx::block_on(runtime.executor(), vlx::AppContext::create(runtime.blocking_pool(), farm.api_base(),
                                                                       dir.path() / "resume.sqlite3", options));
  if (!ctx) {
    fmt::print(stderr, "context: {}\n", ctx.error().chain());
    return 1;
  }

  const auto registry_requests = [&] {
    int total = 0;
    for (const char* key : {"3dsmax", "maya", "blender", "c4d", "houdini"}) {
      total += farm.calls("GET", std::string("/plugin/latest-version/") + key);
    }
    return total;
  };

  // The bare scan alone: the floor under any detection.
  std::size_t found = 0;
  const auto scan_start = Clock::now();
  for (int i = 0; i < scans; ++i) found = vlx::dcc::scan_installed_dccs(*layout, env).size();
  const double scan_ms = std::chrono::duration<double, std::milli>(Clock::now() - scan_start).count() / scans;

  // The first detection, on an empty table and a cold registry cache.
  std::int64_t stamp = 1'000'000;
  const auto first_start = Clock::now();
  auto first = vlx::block_on(runtime.executor(), vlx::dcc::dcc_detect(**ctx, nullptr, [stamp] { return stamp; }));
  const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - first_start).count();
  if (!first) {
    fmt::print(stderr, "dcc_detect: {}\n", first.error().display());
    return 1;
  }
  const int first_listings = processes->listings();
  const int first_requests = registry_requests();

  // Later detections, each in a later second so that the ageing runs every time.
  const auto detect_start = Clock::now();
  std::size_t listed = 0;
  for (int i = 0; i < scans; ++i) {
    const std::int64_t now = ++stamp;
    auto views = vlx::block_on(runtime.executor(), vlx::dcc::dcc_detect(**ctx, nullptr, [now] { return now; }));
    if (!views) {
      fmt::print(stderr, "dcc_detect: {}\n", views.error().display());
      return 1;
    }
    listed = views->size();
  }
  const double detect_ms = std::chrono::duration<double, std::milli>(Clock::now() - detect_start).count() / scans;
  const double later_listings = static_cast<double>(processes->listings() - first_listings) / scans;
  const double later_requests = static_cast<double>(registry_requests() - first_requests) / scans;

  // The 40 upserts alone, one after the other as the scan stores them, on a database of their own: each waits for
  // its own commit.
  auto detections = vlx::dcc::scan_installed_dccs(*layout, env);
  auto other = vlx::block_on(runtime.executor(), vlx::state::DccStore::open(dir.path() / "upserts.sqlite3"));
  if (!other) return 1;
  const auto upsert_start = Clock::now();
  for (int i = 0; i < scans; ++i) {
    for (const auto& detection : detections) {
      auto row = vlx::dcc::installation_row_from_detection(detection, stamp + i);
      (void)vlx::block_on(runtime.executor(), (*other)->upsert_installation(std::move(row), stamp + i, false));
    }
  }
  const double upsert_ms = std::chrono::duration<double, std::milli>(Clock::now() - upsert_start).count() / scans;

  // The bare list query of the same rows.
  const auto list_start = Clock::now();
  for (int i = 0; i < scans; ++i) (void)vlx::block_on(runtime.executor(), (*ctx)->dcc->list_installations());
  const double list_ms = std::chrono::duration<double, std::milli>(Clock::now() - list_start).count() / scans;

  fmt::print("fixture: {} installations found by the scan, {} listed, 200 processes, {} scans\n", found, listed, scans);
  fmt::print("bare scan_installed_dccs     {:8.2f} ms/scan\n", scan_ms);
  fmt::print("bare list_installations      {:8.2f} ms/query\n", list_ms);
  fmt::print("bare upserts of one scan     {:8.2f} ms/scan     ({} rows, one commit each)\n", upsert_ms,
             detections.size());
  fmt::print("dcc_detect, first (cold)     {:8.2f} ms          listings {}   registry requests {} (keys asked: 4)\n",
             first_ms, first_listings, first_requests);
  fmt::print("dcc_detect, later            {:8.2f} ms/scan     listings {:.2f}/scan   registry requests {:.2f}/scan\n",
             detect_ms, later_listings, later_requests);
  fmt::print("dcc_detect over the bare scan: {:.2f}x\n", detect_ms / scan_ms);
  return 0;
}
