// An idle automatic management run (trigger interval, signed in, management on) over 40 stored installations of
// Maya, Blender, Cinema 4D and Houdini, every one up to date or unmanaged so that the run plans nothing, with the
// registry's answers already cached; beside one bare `list_installation_views` of the same rows, in the same run.
// A process folder of 200 entries stands in for the process table.
//
//   auto_manage_bench [--rounds 30]
//
// Prints the best and the median of the rounds for each, the ratio of the bests (goal: at most 2.5x, since a run
// reads the list back twice), and per run the process listings and the registry requests that reach the service
// double (goal: none; the warm-up asks each registry key once).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dcc/auto_manage.hpp"
#include "dcc/detect/readback.hpp"
#include "dcc/install/pipeline.hpp"
#include "dcc/install/target.hpp"
#include "dcc_context.hpp"
#include "ipc/state_registry.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vlx::dcc::DccKind;

constexpr const char* kLatest = "2.3.0";

struct Version {
  DccKind kind;
  const char* version;      // the managed version key
  const char* raw_version;  // as a scan would have found it
};

// Versions inside the client's support window.
constexpr Version kVersions[] = {
    {DccKind::Maya, "2022", "2022"},         {DccKind::Maya, "2023", "2023"},
    {DccKind::Maya, "2024", "2024"},         {DccKind::Maya, "2025", "2025"},
    {DccKind::Maya, "2026", "2026"},         {DccKind::Blender, "4.2", "4.2.3"},
    {DccKind::Blender, "4.3", "4.3.2"},      {DccKind::Blender, "4.4", "4.4.1"},
    {DccKind::Blender, "4.5", "4.5.0"},      {DccKind::Blender, "5.0", "5.0.1"},
    {DccKind::Cinema4d, "2023", "2023.2.1"}, {DccKind::Cinema4d, "2024", "2024.4.0"},
    {DccKind::Cinema4d, "2025", "2025.1.0"}, {DccKind::Cinema4d, "2026", "2026.0.1"},
    {DccKind::Houdini, "19.5", "19.5.805"},  {DccKind::Houdini, "20.0", "20.0.751"},
    {DccKind::Houdini, "20.5", "20.5.410"},  {DccKind::Houdini, "21.0", "21.0.440"},
};
constexpr std::size_t kVersionCount = std::size(kVersions);

struct Fixture {
  std::size_t managed = 0;
  std::size_t unmanaged = 0;
};

// 40 rows: each version once, then again under a second install path (same plug-in folder) until there are 40.
// Every fifth row is unmanaged; every version that a managed row has gets the installed plug-in's marker.
bool store_installations(vlx::Runtime& runtime, vlx::AppContext& ctx, Fixture& fixture) {
  const auto& layout = *ctx.dcc_layout;
  // Cinema 4D's plug-in folder sits in its preferences folder, which the first launch makes.
  for (const char* year : {"2023", "2024", "2025", "2026"}) {
    fs::create_directories(*layout.maxon_prefs_dir() / fmt::format("Maxon Cinema 4D {}_ABCD1234", year));
  }
  for (std::size_t i = 0; i < 40; ++i) {
    const Version& v = kVersions[i % kVersionCount];
    vlx::state::DccInstallation inst;
    inst.dcc = std::string(vlx::dcc::dcc_token(v.kind));
    inst.version = v.version;
    inst.raw_version = v.raw_version;
    inst.install_path = fmt::format("/opt/{}/{}-{}", inst.dcc, v.raw_version, i / kVersionCount);
    inst.os = "linux";
    inst.source_tier = "filesystem";
    inst.is_supported = true;
    const bool managed = i % 5 != 4;
    auto stored = vlx::block_on(runtime.executor(), ctx.dcc->upsert_installation(inst, 1'000'000, false));
    if (!stored) {
      fmt::print(stderr, "upsert: {}\n", stored.error().chain());
      return false;
    }
    if (!managed) {
      auto changed = vlx::block_on(runtime.executor(),
                                   ctx.dcc->set_managed_for_install(inst.dcc, inst.version, inst.install_path, false));
      if (!changed || *changed != 1) {
        fmt::print(stderr, "set_managed_for_install failed\n");
        return false;
      }
      ++fixture.unmanaged;
      continue;
    }
    ++fixture.managed;
    auto target = vlx::dcc::plugin_target_dir(layout, v.kind, v.version, layout.os, kLatest);
    if (!target) {
      fmt::print(stderr, "target: {}\n", target.error().chain());
      return false;
    }
    vlx::dcc::PluginMarker marker;
    marker.plugin_version = kLatest;
    marker.dcc = inst.dcc;
    marker.dcc_version = v.version;
    marker.installed_at = 1'000'000;
    marker.checksum = std::string(64, 'a');
    vlx::bench::write_file(target->dir / vlx::dcc::kPluginMarkerFile, vlx::dcc::plugin_marker_json(marker));
    vlx::bench::write_file(target->dir / "__init__.py", "print('plugin')\n");
  }
  return true;
}

// Every row up to date or unmanaged, else the figures would time another case.
bool idle_views(const std::vector<vlx::state::InstallationView>& views) {
  return std::ranges::all_of(views, [](const vlx::state::InstallationView& view) {
    return view.plugin.state == vlx::state::PluginStatus::UpToDate ||
           view.plugin.state == vlx::state::PluginStatus::Unmanaged;
  });
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  setenv("VLX_SOURCE_DIR", VLX_BENCH_SOURCE_DIR, 0);

  vlx::testing::ScratchDir dir;
  const vlx::bench::DccBenchFolders folders(dir.path());
  vlx::bench::write_process_table(folders.proc);

  vlx::testing::FakeFarm farm;
  nlohmann::json answers = nlohmann::json::object();
  for (const DccKind kind : {DccKind::Maya, DccKind::Blender, DccKind::Cinema4d, DccKind::Houdini}) {
    const std::string key(vlx::dcc::dcc_registry_key(kind));
    answers[key] = {{"latest_version", kLatest},
                    {"sha256", std::string(64, 'b')},
                    {"url", fmt::format("{{base}}/files/plugins/{}/{}.zip", key, kLatest)}};
  }
  farm.control("plugins", answers);

  vlx::Runtime runtime(4, 8);
  auto opened = vlx::bench::open_dcc_bench_context(runtime, farm, folders);
  if (!opened) return 1;
  std::shared_ptr<vlx::AppContext> ctx = opened->ctx;
  const auto& processes = opened->processes;
  Fixture fixture;
  if (!store_installations(runtime, *ctx, fixture)) return 1;
  ctx->api.install_session("access-token", std::nullopt);
  // No window: the run's two events go nowhere.
  auto states = std::make_shared<const vlx::ipc::StateRegistry>();

  // Warm-up: the registry's answers go into the cache, and the fixture is checked.
  auto warm = vlx::block_on(runtime.executor(), vlx::dcc::list_installation_views(*ctx));
  if (!warm) {
    fmt::print(stderr, "list_installation_views: {}\n", warm.error().message);
    return 1;
  }
  if (warm->size() != 40 || !idle_views(*warm)) {
    fmt::print(stderr, "fixture: {} views, not all up to date or unmanaged\n", warm->size());
    return 1;
  }
  const int warm_requests = vlx::bench::registry_requests(farm);

  const vlx::dcc::AutoManageRequest interval{vlx::dcc::AutoManageTrigger::Interval, std::nullopt};
  std::vector<double> run_ms;
  std::vector<double> list_ms;
  int run_listings = 0;
  int list_listings = 0;
  int run_requests = 0;
  int list_requests = 0;
  for (int round = 0; round < rounds; ++round) {
    int listings = processes->listings();
    int requests = vlx::bench::registry_requests(farm);
    auto start = Clock::now();
    auto report = vlx::block_on(runtime.executor(), vlx::dcc::run_auto_manage(states, ctx, interval, false));
    run_ms.push_back(ms_since(start));
    run_listings += processes->listings() - listings;
    run_requests += vlx::bench::registry_requests(farm) - requests;
    if (report.run_failed || !report.enabled || report.planned != 0 || !report.failed.empty() ||
        report.attention != 0 || report.toast) {
      fmt::print(stderr, "the run was not idle: {}\n", vlx::dcc::to_json(report).dump());
      return 1;
    }

    listings = processes->listings();
    requests = vlx::bench::registry_requests(farm);
    start = Clock::now();
    auto views = vlx::block_on(runtime.executor(), vlx::dcc::list_installation_views(*ctx));
    list_ms.push_back(ms_since(start));
    list_listings += processes->listings() - listings;
    list_requests += vlx::bench::registry_requests(farm) - requests;
    if (!views || views->size() != 40) {
      fmt::print(stderr, "list_installation_views failed\n");
      return 1;
    }
  }

  std::ranges::sort(run_ms);
  std::ranges::sort(list_ms);
  const double best_run = run_ms.front();
  const double best_list = list_ms.front();
  const double per = 1.0 / rounds;
  fmt::print("fixture: 40 installations ({} managed and up to date, {} unmanaged) over {} DCC versions, 200 "
             "processes, {} rounds\n",
             fixture.managed, fixture.unmanaged, kVersionCount, rounds);
  fmt::print("warm-up list_installation_views: registry requests {} (keys asked: 4)\n", warm_requests);
  fmt::print("bare list_installation_views  {:8.2f} ms best  {:8.2f} ms median   listings {:.2f}/call   registry "
             "requests {:.2f}/call\n",
             best_list, list_ms[list_ms.size() / 2], list_listings * per, list_requests * per);
  fmt::print("idle run_auto_manage          {:8.2f} ms best  {:8.2f} ms median   listings {:.2f}/run    registry "
             "requests {:.2f}/run\n",
             best_run, run_ms[run_ms.size() / 2], run_listings * per, run_requests * per);
  fmt::print("run over the bare read-back: {:.2f}x (goal <= 2.5x)\n", best_run / best_list);
  return 0;
}
