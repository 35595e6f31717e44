// DCC detection seen from the page: the real executable (the e2e build) in a temporary home, pointed at a service
// double of its own, its scan given a file-system root and a process folder of the test's own, called over the
// browser shell the way the Plugins screen calls it.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "../api/fakefarm.hpp"
#include "../dcc/detect/detect_fixture.hpp"
#include "../platform/loopback_client.hpp"
#include "../state/state_test_util.hpp"
#include "client_process.hpp"
#include "shell_session.hpp"

namespace vlx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
namespace http = boost::beast::http;
using app_test::Client;
using dcc::test::write_bundle;
using dcc::test::write_file;

class DccDetectExeTest : public app_test::DccClientTest {
 protected:
  // A scan stamps its rows with the second it runs in; the next one must run in a later second to age them.
  json detect() {
    while (std::time(nullptr) <= last_scan_) std::this_thread::sleep_for(50ms);
    auto answer = call("dcc_detect");
    last_scan_ = std::time(nullptr);
    EXPECT_EQ(answer.status, 200) << answer.value.dump();
    return answer.value;
  }


  static std::vector<std::string> listed(const json& views) {
    std::vector<std::string> out;
    for (const auto& v : views) out.push_back(v.at("dcc").get<std::string>() + " " + v.at("version").get<std::string>());
    return out;
  }
  static const json& entry(const json& views, const std::string& dcc, const std::string& version) {
    for (const auto& v : views) {
      if (v.at("dcc") == dcc && v.at("version") == version) return v;
    }
    throw std::runtime_error("no " + dcc + " " + version + " in " + views.dump());
  }

  std::time_t last_scan_ = 0;
};

TEST_F(DccDetectExeTest, ThePluginsScreenCommandsOverTheBrowserShell) {
  // ~/Applications: Blender with an XML Info.plist, Maya 2025 (binary Info.plist, V-Ray's Linux plug-in beside it,
  // Arnold's module file in the user's Maya folder) and Maya 2021, which the farm no longer renders.
  const fs::path apps = home() / "Applications";
  write_bundle(apps / "Blender.app", {{"CFBundleShortVersionString", "4.2.3 LTS"}}, false);
  write_bundle(apps / "Autodesk/maya2025/Maya.app", {{"CFBundleVersion", "2025.3"}}, true);
  write_file(apps / "Autodesk/maya2025/vray/plug-ins/vrayformaya.so", "");
  write_file(home() / "maya/2025/modules/mtoa.mod", "+ mtoa 5.4.5 /usr/autodesk/arnold/maya2025\n");
  write_bundle(apps / "Autodesk/maya2021/Maya.app", {{"CFBundleVersion", "2021.2"}}, false);
  write_file(proc() / "4242/comm", "maya\n");
  write_file(proc() / "4243/comm", "bash\n");
  // Maya 2025's submit plug-in is older than the registry's; Houdini 20.0's (a folder picked below) is current.
  const fs::path maya_plugin = home() / "maya/2025/modules/VelmoraSubmit-maya";
  write_file(maya_plugin / "vlx_plugin_info.json", R"({"plugin_version": "2.1.0", "dcc": "maya", "dcc_version": "2025"})");
  write_file(home() / "houdini20.0/vlx_plugin/vlx_plugin_info.json", R"({"plugin_version": "1.0.0"})");
  start();

  auto support = call("dcc_farm_support");
  ASSERT_EQ(support.status, 200);
  ASSERT_EQ(support.value.size(), 5u);
  EXPECT_EQ(support.value[1],
            json::parse(R"({"dcc":"maya","accepts":"2022 \u2013 2027","floor":"2022","ceiling":"2027","floor_owner":"plugin"})"));

  auto cached = call("dcc_detect_cached");
  EXPECT_EQ(cached.value, json::array()) << "a fresh database holds no installation";

  const json views = detect();
  EXPECT_EQ(listed(views), (std::vector<std::string>{"blender 4.2", "maya 2021", "maya 2025"}));
  const json& blender = entry(views, "blender", "4.2");
  EXPECT_EQ(blender.at("raw_version"), "4.2.3");
  EXPECT_EQ(blender.at("install_path"), (apps / "Blender.app").string());
  EXPECT_EQ(blender.at("detail").at("renderers"), json::parse(R"([{"name":"cycles","version":null},{"name":"eevee","version":null}])"));
  EXPECT_EQ(blender.at("is_supported"), true);
  EXPECT_EQ(blender.at("dcc_running"), false);
  EXPECT_EQ(blender.at("os"), "linux");
  const json& maya = entry(views, "maya", "2025");
  EXPECT_EQ(maya.at("raw_version"), "2025.3");
  EXPECT_EQ(maya.at("detail").at("renderers"), json::parse(R"([{"name":"vray","version":null},{"name":"arnold","version":"5.4.5"}])"));
  EXPECT_EQ(maya.at("is_supported"), true);
  EXPECT_EQ(maya.at("plugin").at("latest_version"), "2.3.0");
  EXPECT_EQ(maya.at("plugin").at("state"), "update_available");
  EXPECT_EQ(maya.at("plugin").at("installed_version"), "2.1.0");
  EXPECT_EQ(maya.at("plugin").at("plugin_dir"), maya_plugin.string());
  EXPECT_EQ(maya.at("plugin").at("installable"), true);
  EXPECT_EQ(blender.at("plugin").at("state"), "not_installed");
  EXPECT_EQ(blender.at("plugin").at("plugin_dir"), (home() / ".config/blender/4.2/extensions/user_default/vlx").string());
  EXPECT_EQ(maya.at("dcc_running"), true);
  const json& old_maya = entry(views, "maya", "2021");
  EXPECT_EQ(old_maya.at("is_supported"), false);
  EXPECT_EQ(old_maya.at("plugin").at("state"), "unsupported");
  EXPECT_EQ(old_maya.at("dcc_running"), true) << "any Maya process marks every Maya row";
  EXPECT_EQ(farm_.calls("GET", "/plugin/latest-version/maya"), 1);
  EXPECT_EQ(farm_.calls("GET", "/plugin/latest-version/blender"), 1);

  // A folder the user picks is pinned; a missing one and an unknown kind are refused with their codes.
  const fs::path picked = dir_.path() / "picked/Houdini 20.0.625";
  fs::create_directories(picked);
  auto pinned = call("dcc_browse_for_dcc", {{"dcc", "houdini"}, {"path", picked.string()}, {"mustExist", true}});
  ASSERT_EQ(pinned.status, 200) << pinned.value.dump();
  EXPECT_EQ(pinned.value.at("version"), "20.0");
  EXPECT_EQ(pinned.value.at("raw_version"), "20.0.625");
  EXPECT_EQ(pinned.value.at("pinned"), true);
  EXPECT_EQ(pinned.value.at("detail").at("renderers"), json::parse(R"([{"name":"karma","version":null}])"));
  EXPECT_EQ(pinned.value.at("plugin").at("state"), "up_to_date") << "the registry names no Houdini plug-in";
  EXPECT_EQ(pinned.value.at("plugin").at("installed_version"), "1.0.0");
  const fs::path missing = dir_.path() / "nowhere/Maya 2024";
  auto refused = call("dcc_browse_for_dcc", {{"dcc", "maya"}, {"path", missing.string()}, {"mustExist", true}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.value.value("code", ""), "dcc.folder-missing") << refused.value.dump();
  EXPECT_EQ(refused.value.value("message", ""), "there is no folder '" + missing.string() + "'");
  EXPECT_EQ(refused.value.at("params"), (json{{"path", missing.string()}}));
  auto unknown = call("dcc_browse_for_dcc", {{"dcc", "c4d"}, {"path", picked.string()}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.value.value("code", ""), "dcc.unknown");
  EXPECT_EQ(unknown.value.value("message", ""), "unknown dcc 'c4d'");

  // A bundle taken away stays listed after one scan and is hidden after the second; the pinned row stays.
  fs::remove_all(apps / "Blender.app");
  EXPECT_EQ(listed(detect()), (std::vector<std::string>{"blender 4.2", "houdini 20.0", "maya 2021", "maya 2025"}));
  EXPECT_EQ(listed(detect()), (std::vector<std::string>{"houdini 20.0", "maya 2021", "maya 2025"}));
  EXPECT_EQ(listed(call("dcc_detect_cached").value), (std::vector<std::string>{"houdini 20.0", "maya 2021", "maya 2025"}));

  // Maya closed: no row runs.
  fs::remove_all(proc() / "4242");
  for (const auto& view : call("dcc_detect_cached").value) EXPECT_EQ(view.at("dcc_running"), false) << view.dump();

  // A row stored as supported by an older window is listed with today's verdict.
  {
    SQLite::Database db((home() / "data/com.velmorafarm.desktop/VelmoraDesktop/resume.sqlite3").string(),
                        SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    db.exec(
        "INSERT INTO dcc_installations (dcc, version, install_path, os, source_tier, is_supported, raw_version, "
        "pinned) VALUES ('maya', '2019', '/picked/maya2019', 'linux', 'filesystem', 1, '2019.2', 1)");
  }
  const json relisted = call("dcc_detect_cached").value;
  const json& stale = entry(relisted, "maya", "2019");
  EXPECT_EQ(stale.at("is_supported"), false);
  EXPECT_EQ(stale.at("plugin").at("state"), "unsupported");
}

}  // namespace
}  // namespace vlx
