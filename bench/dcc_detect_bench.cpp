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

#include "dcc/detect/scan.hpp"
#include "dcc/detect_cmd.hpp"
#include "dcc_context.hpp"
#include "state/dcc_store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vlx::bench::write_file;

void bundle(const fs::path& app, const std::string& key, const std::string& version) {
  write_file(app / "Contents/Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n  <key>" + key +
                 "</key>\n  <string>" + version + "</string>\n</dict>\n</plist>\n");
}

// 10 each of Maya, Blender, Cinema 4D (bundles in ~/Applications) and Houdini (/opt/hfs*), all distinct keys.
void lay_out(const fs::path& root, const fs::path& home) {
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
}

}  // namespace

int main(int argc, char** argv) {
  int scans = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--scans") scans = std::max(1, std::atoi(argv[i + 1]));
  }
  setenv("VLX_SOURCE_DIR", VLX_BENCH_SOURCE_DIR, 0);

  vlx::testing::ScratchDir dir;
  const vlx::bench::DccBenchFolders folders(dir.path());
  lay_out(folders.root, folders.home);
  vlx::bench::write_process_table(folders.proc);

  vlx::testing::FakeFarm farm;
  vlx::Runtime runtime(4, 8);
  auto opened = vlx::bench::open_dcc_bench_context(runtime, farm, folders);
  if (!opened) return 1;
  const auto& processes = opened->processes;
  const auto& layout = opened->layout;
  const auto& env = opened->env;
  vlx::AppContext& ctx = *opened->ctx;
  const auto registry_requests = [&] { return vlx::bench::registry_requests(farm); };

  // The bare scan alone: the floor under any detection.
  std::size_t found = 0;
  const auto scan_start = Clock::now();
  for (int i = 0; i < scans; ++i) found = vlx::dcc::scan_installed_dccs(*layout, env).size();
  const double scan_ms = std::chrono::duration<double, std::milli>(Clock::now() - scan_start).count() / scans;

  // The first detection, on an empty table and a cold registry cache.
  std::int64_t stamp = 1'000'000;
  const auto first_start = Clock::now();
  auto first = vlx::block_on(runtime.executor(), vlx::dcc::dcc_detect(ctx, nullptr, [stamp] { return stamp; }));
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
    auto views = vlx::block_on(runtime.executor(), vlx::dcc::dcc_detect(ctx, nullptr, [now] { return now; }));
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
  for (int i = 0; i < scans; ++i) (void)vlx::block_on(runtime.executor(), ctx.dcc->list_installations());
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
