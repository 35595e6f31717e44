// Plug-in installs seen from the page: the real executable (the e2e build) in a temporary home, pointed at a
// service double of its own that serves the plug-in bundles over TLS, its DCC scan given a file-system root and a
// process folder of the test's own, called over the browser shell the way the Plugins screen calls it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "../api/fakefarm.hpp"
#include "../dcc/detect/detect_fixture.hpp"
#include "../dcc/install/install_fixture.hpp"
#include "../platform/loopback_client.hpp"
#include "../state/state_test_util.hpp"
#include "client_process.hpp"
#include "shell_session.hpp"
#include "dcc/install/pipeline.hpp"
#include "dcc/install/plugin_state.hpp"
#include "dcc/install/target.hpp"

namespace vlx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
namespace http = boost::beast::http;
using app_test::Client;
using dcc::DccKind;
using dcc::test::as_listed;
using dcc::test::Files;
using dcc::test::in_archive;
using dcc::test::listing;
using dcc::test::read_file;
using dcc::test::write_file;

// The plug-in folder as the release shipped it: everything but the marker the install adds.
Files installed_files(const fs::path& dir) {
  Files found = listing(dir);
  found.erase(std::string(dcc::kPluginMarkerFile));
  return found;
}

void write_folder(const fs::path& dir, const Files& files) {
  for (const auto& [name, bytes] : files) write_file(dir / name, bytes);
}

// A release as it is shipped: text with Windows line ends and letters beyond ASCII, and an empty file.
Files release_files(const std::string& name) {
  return {{"scripts/" + name + ".py", "import os\r\nprint('" + name + " \u00e9t\u00e9 \u2014 ok')\r\n"},
          {"icons/README.txt", ""},
          {"vlx_" + name + ".mel", "global proc vlx() {}\n"}};
}

class PluginInstallExeTest : public app_test::DccClientTest {
 protected:
  void SetUp() override {
    DccClientTest::SetUp();
    // The vendors' default Linux installs: two Maya years and one Houdini.
    for (const auto* exe : {"usr/autodesk/maya2025/bin/maya", "usr/autodesk/maya2024/bin/maya",
                            "opt/hfs20.5.278/bin/houdini"}) {
      write_file(root() / exe, "#!/bin/sh\n");
      fs::permissions(root() / exe, fs::perms(0755));
    }
  }

  void TearDown() override {
    if (HasFailure() && client_) std::cerr << "client's standard error:\n" << read_file(home() / "stderr.txt") << "\n";
  }

  Called plugin_call(const std::string& name, const std::string& dcc, const std::string& version) {
    json args = {{"dcc", dcc}, {"version", version}};
    if (name == "dcc_install_plugin") args["confirm"] = false;
    return call(name, args);
  }

  // The row of `dcc` at `version` in the installation list, as `dcc_detect` or `dcc_detect_cached` answers it.
  json row(const std::string& command, const std::string& dcc, const std::string& version) {
    const auto answer = call(command);
    EXPECT_EQ(answer.status, 200) << answer.body;
    for (const auto& v : answer.value) {
      if (v.at("dcc") == dcc && v.at("version") == version) return v;
    }
    ADD_FAILURE() << "no " << dcc << " " << version << " in " << answer.body;
    return json::object();
  }

  // `files` as the registry's latest `version` of `kind`, zipped by Python's zipfile (Maya's under its module folder).
  void publish(DccKind kind, const std::string& version, const Files& files) {
    const fs::path zip = dir_.path() / (std::string(dcc::dcc_token(kind)) + "-" + version + ".zip");
    dcc::test::write_bundle(zip, in_archive(kind, files));
    farm_.control("plugin-bundle", json{{"dcc", std::string(dcc::dcc_registry_key(kind))},
                                         {"latest_version", version},
                                         {"file", zip.string()}});
  }

  // The start-up's management run has reported (its recovery of interrupted installs done).
  void wait_for_startup_run() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (read_file(home() / "stderr.txt").find("auto-manage run r.trigger=app_start") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(home() / "stderr.txt");
      ASSERT_FALSE(client_->wait_exit(0ms)) << read_file(home() / "stderr.txt");
      std::this_thread::sleep_for(20ms);
    }
  }

  // Maya `year`'s plug-in folder as an update cut short after its swap leaves it: the new plug-in in place, the old
  // one in the backup beside it, the ledger row "swapped". The folder.
  fs::path interrupt(const std::string& year) {
    const fs::path target = maya_modules(year) / dcc::kMayaModuleFolder;
    const fs::path backup = dcc::backup_path_for(target, std::nullopt);
    write_folder(backup, {{"scripts/vlx_maya.py", "old = 1\n"},
                          {std::string(dcc::kPluginMarkerFile), R"({"plugin_version": "1.3.0"})"}});
    write_folder(target, {{"scripts/vlx_maya.py", "new = 1\n"}, {"scripts/added.py", "added\n"},
                          {std::string(dcc::kPluginMarkerFile), R"({"plugin_version": "1.4.0"})"}});
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement insert(db,
                             "INSERT INTO plugin_install_ledger (dcc, dcc_version, plugin_version, target_dir, "
                             "backup_path, state, created_at, updated_at) VALUES ('maya', ?, '1.4.0', ?, ?, "
                             "'swapped', ?, ?)");
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    insert.bind(1, year);
    insert.bind(2, target.string());
    insert.bind(3, backup.string());
    insert.bind(4, now);
    insert.bind(5, now);
    EXPECT_EQ(insert.exec(), 1);
    return target;
  }

  // "<state>: <last_error>" of the folder's ledger row.
  std::string ledger(const fs::path& target) {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement query(db, "SELECT state || ': ' || IFNULL(last_error, '-') FROM plugin_install_ledger "
                                "WHERE target_dir = ?");
    query.bind(1, target.string());
    return query.executeStep() ? query.getColumn(0).getString() : "no row";
  }

  void run_process(int pid, const std::string& name) { write_file(proc() / std::to_string(pid) / "comm", name + "\n"); }
  void end_process(int pid) { fs::remove_all(proc() / std::to_string(pid)); }

  [[nodiscard]] fs::path db_path() const { return data_dir() / "resume.sqlite3"; }
  [[nodiscard]] fs::path maya_modules(const std::string& year) const { return home() / "maya" / year / "modules"; }

};

TEST_F(PluginInstallExeTest, InstallUninstallAndTheSwapThatWaitedForMaya) {
  const Files maya_release = release_files("vlx_maya");
  const Files houdini_release = release_files("vlx_houdini");
  publish(DccKind::Maya, "1.4.0", maya_release);
  publish(DccKind::Houdini, "1.4.0", houdini_release);
  start();

  // The registry's bundle makes the freshly found Maya 2025 up to date, its module folder holding the release.
  EXPECT_EQ(row("dcc_detect", "maya", "2025").at("plugin").at("state"), "not_installed");
  auto installed = plugin_call("dcc_install_plugin", "maya", "2025");
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.value, "installed");
  const fs::path maya_dir = maya_modules("2025") / dcc::kMayaModuleFolder;
  const json maya = row("dcc_detect_cached", "maya", "2025").at("plugin");
  EXPECT_EQ(maya.at("state"), "up_to_date") << maya.dump();
  EXPECT_EQ(maya.at("installed_version"), "1.4.0");
  EXPECT_EQ(maya.at("latest_version"), "1.4.0");
  EXPECT_EQ(maya.at("plugin_dir"), maya_dir.string());
  EXPECT_EQ(maya.at("last_error"), nullptr);
  EXPECT_EQ(maya.at("managed"), true);
  EXPECT_EQ(installed_files(maya_dir), as_listed(maya_release));
  EXPECT_NE(read_file(maya_modules("2025") / "VelmoraSubmit.mod").find("+ PLATFORM:linux VelmoraSubmit 1.4.0 "
                                                                       "VelmoraSubmit-maya\n"),
            std::string::npos);

  // Houdini's uninstall is refused while Houdini runs, nothing removed; once it has quit, everything goes.
  ASSERT_EQ(plugin_call("dcc_install_plugin", "houdini", "20.5").value, "installed");
  const fs::path houdini_dir = home() / "houdini20.5/vlx_plugin";
  const fs::path package = home() / "houdini20.5/packages/vlx.json";
  EXPECT_EQ(installed_files(houdini_dir), as_listed(houdini_release));
  run_process(4300, "houdini");
  auto refused = plugin_call("dcc_uninstall_plugin", "houdini", "20.5");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.value.value("code", ""), "dcc.running") << refused.body;
  EXPECT_EQ(refused.value.value("message", ""), "Houdini is running \u2014 close it, then uninstall");
  EXPECT_EQ(refused.value.value("params", json()), (json{{"app", "Houdini"}}));
  EXPECT_EQ(installed_files(houdini_dir), as_listed(houdini_release));
  EXPECT_TRUE(fs::exists(package));
  end_process(4300);
  auto removed = plugin_call("dcc_uninstall_plugin", "houdini", "20.5");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body,
            R"({"plugin_dir_removed":true,"pointers_removed":1,"staged_removed":false,"marker_removed":false,)"
            R"("backups_removed":0,"ledger_rows":1,"unmanaged_rows":1})");
  EXPECT_FALSE(fs::exists(houdini_dir));
  EXPECT_FALSE(fs::exists(package));
  const json houdini = row("dcc_detect_cached", "houdini", "20.5").at("plugin");
  EXPECT_EQ(houdini.at("state"), "unmanaged") << houdini.dump();
  EXPECT_EQ(houdini.at("managed"), false);

  // With Maya running, Maya 2024's install waits staged; the first scan after Maya has quit swaps it in.
  run_process(4242, "maya");
  auto deferred = plugin_call("dcc_install_plugin", "maya", "2024");
  ASSERT_EQ(deferred.status, 200) << deferred.body;
  EXPECT_EQ(deferred.value, "deferred");
  const fs::path waiting_dir = maya_modules("2024") / dcc::kMayaModuleFolder;
  EXPECT_FALSE(fs::exists(waiting_dir)) << "the running Maya keeps its modules folder as it was";
  EXPECT_EQ(row("dcc_detect_cached", "maya", "2024").at("plugin").at("state"), "waiting_restart");
  EXPECT_EQ(row("dcc_detect", "maya", "2024").at("plugin").at("state"), "waiting_restart") << "Maya still runs";
  end_process(4242);
  const json swapped = row("dcc_detect", "maya", "2024").at("plugin");
  EXPECT_EQ(swapped.at("state"), "up_to_date") << swapped.dump();
  EXPECT_EQ(swapped.at("installed_version"), "1.4.0");
  EXPECT_EQ(installed_files(waiting_dir), as_listed(maya_release));
}

// Installs cut short after their swap, crafted in the client's database: one by a crash while the client was
// stopped, which the start-up's management run rolls back by itself, and one the resume command finds while the
// client runs. Each gets its old plug-in back and its ledger row records why.
TEST_F(PluginInstallExeTest, InterruptedInstallsAreRolledBackAtStartAndByTheResumeCommand) {
  start();
  wait_for_startup_run();
  client_.reset();
  const fs::path crashed = interrupt("2025");
  const Files crashed_old = listing(dcc::backup_path_for(crashed, std::nullopt));

  start();
  wait_for_startup_run();
  EXPECT_EQ(listing(crashed), crashed_old) << "the backup is the plug-in again";
  EXPECT_FALSE(fs::exists(dcc::backup_path_for(crashed, std::nullopt)));
  EXPECT_EQ(ledger(crashed), "failed: recovered from crash \u2014 install was interrupted");

  const fs::path cut = interrupt("2024");
  const Files cut_old = listing(dcc::backup_path_for(cut, std::nullopt));
  auto resumed = call("dcc_install_resume_all");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(resumed.value, 1);
  EXPECT_EQ(listing(cut), cut_old);
  EXPECT_EQ(read_file(cut / dcc::kPluginMarkerFile), R"({"plugin_version": "1.3.0"})");
  EXPECT_FALSE(fs::exists(dcc::backup_path_for(cut, std::nullopt)));
  EXPECT_EQ(ledger(cut), "failed: recovered from crash \u2014 install was interrupted");
  EXPECT_EQ(call("dcc_install_resume_all").value, 0) << "nothing is left interrupted";

  // The Plugins screen shows the row for repair, with the reason.
  const json maya = row("dcc_detect", "maya", "2024").at("plugin");
  EXPECT_EQ(maya.at("state"), "needs_repair") << maya.dump();
  EXPECT_EQ(maya.at("installed_version"), "1.3.0");
  EXPECT_EQ(maya.at("last_error"), "recovered from crash \u2014 install was interrupted");
}

}  // namespace
}  // namespace vlx
