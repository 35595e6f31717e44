// Automatic plug-in management: planning and the run's summary on their own, then whole runs against the service
// double (registry and bundles over TLS) on real plug-in folders: a managed installation gets the plug-in with no
// click, requests during a run are served by one loop in the documented order, a run that fails keeps the tray's
// count.
#include <SQLiteCpp/Database.h>

#include <boost/asio/detached.hpp>

#include "../lifecycle/lifecycle_fixture.hpp"
#include "dcc/auto_manage.hpp"
#include "install/install_fixture.hpp"

namespace vlx::dcc {
namespace {

using namespace test;
using state::PluginStatus;

// Every eligibility flag starts out true, so a test clears just the one it studies and a row
// missing from the plan can be put down to that flag.
PlanRow row(std::string dcc, std::string version, PluginStatus status, std::optional<std::string> dir = std::nullopt) {
  return PlanRow{.dcc = std::move(dcc), .version = std::move(version), .plugin_dir = std::move(dir),
                 .installable = true, .managed = true, .supported = true, .latest_known = true, .state = status};
}

TEST(AutoManagePlan, ActionsByStateRunningDccAndSharedFolders) {
  // This row would be an update and the next an install; the single cleared flag is what keeps
  // each out of both plans. Clearing managed on the row excludes it even from update_all.
  PlanRow unmanaged = row("maya", "2024", PluginStatus::UpdateAvailable);
  unmanaged.managed = false;
  PlanRow unknown_latest = row("maya", "2023", PluginStatus::NotInstalled);
  unknown_latest.latest_known = false;
  // The plan keeps the order of these rows, so reordering them changes the expected lists below.
  const std::vector<PlanRow> rows = {
      row("houdini", "20.5", PluginStatus::UpdateAvailable, "/h/vlx"),
      row("houdini", "20.0", PluginStatus::UpdateAvailable, "/h/vlx"),  // same folder: planned once
      row("maya", "2025", PluginStatus::NotInstalled, "/m/2025"),
      row("blender", "4.2", PluginStatus::NeedsRepair, "/b/4.2"),
      row("cinema4d", "2024", PluginStatus::WaitingRestart, "/c/2024"),
      row("maya", "2022", PluginStatus::WaitingRestart, "/m/2022"),  // Maya runs
      row("blender", "4.1", PluginStatus::UpToDate, "/b/4.1"),
      unmanaged,
      unknown_latest,
  };
  // Running programs are matched by name alone, so every Maya version counts as running. That
  // holds back only the finishing step: Maya 2022 stays out of the plan while the install for Maya
  // 2025 is still planned, and Cinema 4D, which is not running, gets its Finish.
  const std::set<std::string> running = {"maya"};
  EXPECT_EQ(plan_auto_manage(rows, running, false),
            (std::vector<PlanEntry>{{"houdini", "20.5", PlanAction::Update},
                                    {"maya", "2025", PlanAction::Install},
                                    {"blender", "4.2", PlanAction::Repair},
                                    {"cinema4d", "2024", PlanAction::Finish}}));
  EXPECT_EQ(plan_auto_manage(rows, running, true),
            (std::vector<PlanEntry>{{"houdini", "20.5", PlanAction::Update}, {"maya", "2025", PlanAction::Install}}))
      << "update_all neither repairs nor finishes";
  // Attention is counted from the rows, not from the plan: both results exceed the four planned
  // entries, so rows the planner passes over can still count.
  EXPECT_EQ(attention_count(rows, false), 6u);
  EXPECT_EQ(attention_count(rows, true), 5u) << "one folder, one count";
}

// summarise fills toast and notes from the lists and counts already in the report, so it has to
// run after they are set. The failure's reason, "disk full", reaches neither output; only the
// plug-in's label does.
TEST(AutoManageSummary, ToastLinesAndNotes) {
  AutoManageReport report;
  report.installed = {"Maya 2025"};
  report.failed = {{"Blender 4.2", "disk full"}};
  summarise(report);
  EXPECT_EQ(report.toast, "Plugins updated: Maya 2025 \u2014 restart them to see the Velmora menu \u00b7 Could not update "
                          "Blender 4.2 \u2014 see the PLUGIN tab");
  EXPECT_EQ(nlohmann::json(report.notes), nlohmann::json::parse(R"([
    {"code": "plugins.updated", "params": {"list": ["Maya 2025"]}},
    {"code": "plugins.failed", "params": {"list": ["Blender 4.2"]}}])"));

  // The count picks the singular or plural wording, 1 giving "1 plugin" and 3 giving "3 plugins",
  // while the note carries the bare number as n.
  for (const auto& [n, line] : {std::pair<std::uint64_t, const char*>{1, "1 plugin finished installing"},
                                {3, "3 plugins finished installing"}}) {
    AutoManageReport finished;
    finished.finished = n;
    summarise(finished);
    EXPECT_EQ(finished.toast, line);
    EXPECT_EQ(nlohmann::json(finished.notes)[0]["params"], nlohmann::json({{"n", n}}));
  }
  // A report with nothing to tell leaves the toast unset rather than empty, which is why it
  // serialises as null. Comparing the dumped text also pins the order of the keys.
  AutoManageReport quiet;
  summarise(quiet);
  EXPECT_EQ(quiet.toast, std::nullopt);
  EXPECT_TRUE(quiet.notes.empty());
  EXPECT_EQ(to_json(quiet).dump(),
            R"({"trigger":null,"enabled":false,"planned":0,"installed":[],"deferred":[],"repaired":[],"finished":0,)"
            R"("recovered":0,"failed":[],"attention":0,"intro":false,"toast":null,"notes":[]})");
}

// Adds to the plug-in fixture what an auto-manage request looks up through the registry. The shell
// and the state are kept as members too, so that tests can read the emitted events and the
// attention count directly.
class AutoManageTest : public PluginOpsTest {
 protected:
  void SetUp() override {
    PluginOpsTest::SetUp();
    states_->manage<AppContext>(ctx_);
    // The explicit type registers the test's LoopShell under the Shell interface; deduced, it
    // would be filed under its concrete type.
    states_->manage<platform::Shell>(shell_);
    states_->manage<AutoManageState>(state_);
  }

  // A detected, supported Maya installation.
  void detected_maya(const std::string& version) {
    state::DccInstallation inst;
    inst.dcc = "maya";
    inst.version = version;
    inst.raw_version = version;
    // Version "2025" gives /usr/autodesk/maya2025. The set-managed test spells this path out, so
    // the two must change together.
    inst.install_path = "/usr/autodesk/maya" + version;
    inst.os = "linux";
    inst.source_tier = "filesystem";
    inst.is_supported = true;
    ASSERT_TRUE(block_on(runtime_.executor(), ctx_->dcc->upsert_installation(inst, 1, false)));
  }
  // Blocks until the request is answered. The result has one report for each run its loop served,
  // and is empty when another loop was already running and took the request over.
  std::vector<AutoManageReport> request(AutoManageTrigger trigger, std::optional<AutoManageRow> r = std::nullopt) {
    return block_on(runtime_.executor(), handle_auto_manage_request(states_, AutoManageRequest{trigger, std::move(r)}));
  }
  std::vector<std::string> triggers(const std::vector<AutoManageReport>& reports) {
    std::vector<std::string> out;
    // Dereferences the trigger unchecked, so it takes only reports of real runs; a report built by
    // hand has none.
    for (const auto& r : reports) out.emplace_back(auto_manage_trigger_token(*r.trigger));
    return out;
  }

  std::shared_ptr<ipc::StateRegistry> states_ = std::make_shared<ipc::StateRegistry>();
  std::shared_ptr<lifecycle::LoopShell> shell_ = std::make_shared<lifecycle::LoopShell>();
  // runtime_ belongs to the base fixture and is therefore constructed before this initialiser uses
  // its executor.
  std::shared_ptr<AutoManageState> state_ = std::make_shared<AutoManageState>(runtime_.executor());
};

TEST_F(AutoManageTest, AManagedInstallationGetsThePluginWithoutAClick) {
  detected_maya("2025");
  publish(DccKind::Maya, "1.0.0", kBundleV1);
  // Without a sign-in nothing is planned; the row needs nothing of the user yet.
  auto idle = request(AutoManageTrigger::AppStart);
  ASSERT_EQ(idle.size(), 1u);
  EXPECT_EQ(idle[0].planned, 0u);
  // A missing sign-in is not reported as management being switched off: enabled stays true
  // although nothing was planned.
  EXPECT_TRUE(idle[0].enabled);
  EXPECT_FALSE(idle[0].intro) << "no introduction without a sign-in";

  ctx_->api.install_session("access-token", std::nullopt);
  // Drops the events of the idle run, so that the two counted below belong to the signed-in run
  // alone.
  shell_->clear();
  auto first = request(AutoManageTrigger::AppStart);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].planned, 1u);
  EXPECT_EQ(first[0].installed, std::vector<std::string>{"Maya 2025"});
  EXPECT_TRUE(first[0].intro);
  EXPECT_EQ(first[0].toast,
            "Velmora now keeps your Velmora plugins installed and up to date automatically \u2014 turn this off under "
            "Preferences. \u00b7 Plugins updated: Maya 2025 \u2014 restart them to see the Velmora menu");
  expect_installed(target(DccKind::Maya, "2025", "1.0.0").dir, kBundleV1, "1.0.0");
  const auto events = shell_->events();
  // One run emits a start event carrying its trigger, then a closing event carrying the whole
  // report.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (std::pair<std::string, nlohmann::json>{"auto-manage-run-start", "app_start"}));
  EXPECT_EQ(events[1].first, "auto-manage-run");
  EXPECT_EQ(events[1].second["installed"], nlohmann::json::array({"Maya 2025"}));

  // Up to date: the next run has nothing to do or say. An update published later is installed by update_all even
  // with management off.
  auto again = request(AutoManageTrigger::Interval);
  EXPECT_EQ(again[0].planned, 0u);
  // An unset toast also shows that the introduction is not repeated on the second signed-in run.
  EXPECT_EQ(again[0].toast, std::nullopt);
  ASSERT_TRUE(block_on(runtime_.executor(), ctx_->settings->set_bool("auto_manage_plugins", false)));
  publish(DccKind::Maya, "1.1.0", kBundleV2);
  EXPECT_EQ(request(AutoManageTrigger::Interval)[0].planned, 0u);
  EXPECT_EQ(state_->attention.load(), 1u) << "the update waits for the user";
  auto all = block_on(runtime_.executor(), dcc_auto_manage_run(states_, "update_all"));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]["installed"], nlohmann::ordered_json::array({"Maya 2025"}));
  // The update_all run recounts after installing, so the update that was waiting no longer shows.
  EXPECT_EQ(state_->attention.load(), 0u);
  expect_installed(target(DccKind::Maya, "2025", "1.1.0").dir, kBundleV2, "1.1.0");

  // Scope names are matched with their case: "Full" is refused although "full" is accepted.
  EXPECT_EQ(block_on(runtime_.executor(), dcc_auto_manage_run(states_, "Full")).error(),
            CmdError::make("dcc.unknown", "unknown auto-manage scope 'Full' (expected update_all | full)"));
}

// Requests that arrive during a run are remembered and served by the same loop: queued rows first (each once),
// then one update_all run, then one after_scan run for all the others.
TEST_F(AutoManageTest, RequestsDuringARunAreServedByItsLoopInOrder) {
  detected_maya("2025");
  publish(DccKind::Maya, "1.0.0", kBundleV1);
  ctx_->api.install_session("access-token", std::nullopt);
  // The run's install waits for the folder, which the test holds.
  auto hold = target_install_lock(target(DccKind::Maya, "2025", "1.0.0").dir)->try_lock();
  ASSERT_TRUE(hold);
  std::promise<std::vector<AutoManageReport>> first;
  // The lambda captures nothing, because a coroutine's captures live in the lambda object and not
  // in its frame. The registry pointer is copied into the frame; the promise is a reference to
  // this test's local, so the test has to wait for its future before it returns.
  auto run = [](std::shared_ptr<ipc::StateRegistry> states,
                std::promise<std::vector<AutoManageReport>>& out) -> Task<void> {
    out.set_value(co_await handle_auto_manage_request(states, AutoManageRequest{AutoManageTrigger::ToggleOn, {}}));
  };
  asio::co_spawn(runtime_.executor(), run(states_, first), asio::detached);
  while (!dcc_auto_manage_running(*states_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const AutoManageRow a{"maya", "2024"};
  const AutoManageRow b{"blender", "4.2"};
  for (const auto trigger : {AutoManageTrigger::Interval, AutoManageTrigger::AppStart, AutoManageTrigger::AfterScan}) {
    // The call returns at once with no reports, even though the folder is still locked; waiting
    // for the parked run here would deadlock the test.
    EXPECT_TRUE(request(trigger).empty());
  }
  EXPECT_TRUE(request(AutoManageTrigger::Remanage, a).empty());
  EXPECT_TRUE(request(AutoManageTrigger::Remanage, b).empty());
  EXPECT_TRUE(request(AutoManageTrigger::Remanage, a).empty());
  EXPECT_EQ(block_on(runtime_.executor(), dcc_auto_manage_run(states_, "update_all")), nlohmann::ordered_json::array());
  // Released only after the last request is queued, and before the wait below, which could not end
  // while the install is blocked.
  hold->release();

  const auto reports = first.get_future().get();
  // Seven queued requests become four runs: the repeated row a is dropped, and the three general
  // triggers share one after_scan run. update_all was asked for last but is served ahead of that
  // run.
  EXPECT_EQ(triggers(reports),
            (std::vector<std::string>{"toggle_on", "remanage", "remanage", "update_all", "after_scan"}));
  EXPECT_EQ(reports[0].installed, std::vector<std::string>{"Maya 2025"});
  // The running mark is already cleared by the time the loop hands back its reports.
  EXPECT_FALSE(dcc_auto_manage_running(*states_));
}

// A run that fails as a whole says nothing about the plug-ins: the tray keeps the count of the last run that read
// them.
TEST_F(AutoManageTest, AFailedRunKeepsTheAttentionCount) {
  detected_maya("2025");
  publish(DccKind::Maya, "1.0.0", kBundleV1);
  ASSERT_EQ(install("maya", "2025"), nlohmann::json("installed"));
  publish(DccKind::Maya, "1.1.0", kBundleV2);
  // No session is installed in this test, so the run leaves 1.1.0 alone and counts it as waiting.
  EXPECT_EQ(request(AutoManageTrigger::Interval)[0].attention, 1u);
  {
    // A second connection to the context's own database file. The braces close it before the next
    // run, which then finds no settings table to read.
    SQLite::Database db((scratch_.path() / fmt::format("resume-{}.sqlite3", db_)).string(), SQLite::OPEN_READWRITE);
    db.exec("DROP TABLE app_settings");
  }
  const auto failed = request(AutoManageTrigger::Interval);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(failed[0].failed.size(), 1u);
  // A failure of the run itself is listed under the name "auto-manage", where a plug-in's label
  // would otherwise stand. The report's own attention stays at its default 0, while the shared
  // state keeps the earlier 1.
  EXPECT_EQ(failed[0].failed[0].first, "auto-manage");
  EXPECT_EQ(failed[0].attention, 0u);
  EXPECT_FALSE(failed[0].enabled);
  EXPECT_EQ(state_->attention.load(), 1u);
}

TEST_F(AutoManageTest, SetManagedChecksItsRowAndAsksForARun) {
  detected_maya("2025");
  auto set = [&](std::string dcc, std::string version, std::string path, bool managed) {
    return block_on(runtime_.executor(), dcc_set_managed(states_, *ctx_, std::move(dcc), std::move(version),
                                                         std::move(path), managed));
  };
  EXPECT_EQ(set("maya", "2025", "/usr/autodesk/maya2025", false), nlohmann::json(nullptr));
  auto rows = block_on(runtime_.executor(), ctx_->dcc->list_installations());
  EXPECT_FALSE(rows->at(0).managed);
  // The three refusals differ: a wrong path and a wrongly cased name match no detected row, while
  // the malformed version "20x" fails earlier with a code of its own.
  EXPECT_EQ(set("maya", "2025", "/elsewhere", true).error(),
            CmdError::make("dcc.unknown", "no detected maya 2025 at /elsewhere \u2014 scan again"));
  EXPECT_EQ(set("Maya", "2025", "/usr/autodesk/maya2025", true).error().code, "dcc.unknown");
  EXPECT_EQ(set("maya", "20x", "/usr/autodesk/maya2025", true).error().code, "dcc.target-unresolved");
  EXPECT_EQ(set("maya", "2025", "/usr/autodesk/maya2025", true), nlohmann::json(nullptr));
  rows = block_on(runtime_.executor(), ctx_->dcc->list_installations());
  EXPECT_TRUE(rows->at(0).managed);
  // The remanage run it asked for, for that row alone.
  for (int i = 0; i < 10000 && (dcc_auto_manage_running(*states_) || shell_->events().size() < 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Exactly two events means one run in the whole test: neither switching management off nor the
  // refused calls asked for any.
  ASSERT_EQ(shell_->events().size(), 2u);
  EXPECT_EQ(shell_->events()[0].second, "remanage");

  EXPECT_EQ(block_on(runtime_.executor(), auto_manage_intro_ack(*ctx_)), nlohmann::json(nullptr));
  // Reloads the settings from the store, which shows that the acknowledgement was saved.
  auto settings = block_on(runtime_.executor(), state::AppSettings::load(*ctx_->settings));
  EXPECT_TRUE(settings->auto_manage_intro_shown);
}

}  // namespace
}  // namespace vlx::dcc
