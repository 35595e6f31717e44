// Automatic plug-in management seen from the page: the real executable (the e2e build) in a temporary home, pointed
// at a service double of its own that publishes a Maya plug-in over TLS, its scan given a file-system root and a
// process folder of the test's own. The test signs in and watches what happens with no click: the events the page
// receives, the files in the Maya modules folder, the snapshots the double received and the tray; and a quit asked
// while a plug-in submission is still in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../api/fakefarm.hpp"
#include "../dcc/detect/detect_fixture.hpp"
#include "../dcc/install/install_fixture.hpp"
#include "../platform/loopback_client.hpp"
#include "../state/state_test_util.hpp"
#include "client_process.hpp"
#include "shell_session.hpp"
#include "dcc/install/plugin_state.hpp"
#include "dcc/install/target.hpp"

namespace vlx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
namespace http = boost::beast::http;
using app_test::Client;
using dcc::test::Files;
using dcc::test::read_file;

constexpr std::string_view kSnapshots = "/desktop/plugin-states";
const Files kPlugin = {{"scripts/vlx_submit.py", "submit = 1\n"}, {"plug-ins/vlx_menu.py", "menu = 1\n"}};

// Waits at most 30 s for `done`; whether it came.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The page's event stream, read on a thread of its own until the client closes it.
class PageEvents {
 public:
  PageEvents(std::uint16_t port, const std::string& token) : stream_(port, token) {
    reader_ = std::thread([this] {
      while (auto record = stream_.next()) {
        if (record->type != "event") continue;
        std::lock_guard lock(mu_);
        seen_.push_back(record->data);
      }
    });
  }
  ~PageEvents() {
    if (reader_.joinable()) reader_.join();
  }
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;

  // The payloads of every `name` event so far.
  std::vector<json> payloads(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& e : seen_) {
      if (e.value("event", "") == name) out.push_back(e.at("payload"));
    }
    return out;
  }
  // The names of the run events so far, each start with its trigger.
  std::vector<std::string> runs() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : seen_) {
      const std::string name = e.value("event", "");
      if (name == "auto-manage-run-start") out.push_back("start " + e.at("payload").get<std::string>());
      if (name == "auto-manage-run") out.push_back("report " + e.at("payload").at("trigger").get<std::string>());
    }
    return out;
  }

 private:
  platform::test::SseStream stream_;
  std::mutex mu_;
  std::vector<json> seen_;
  std::thread reader_;
};

class AutoManageExeTest : public app_test::DccClientTest {
 protected:
  // The client goes first: its end closes the page's event stream, whose reader is then joined.
  void TearDown() override {
    if (HasFailure()) {
      const std::string err = read_file(home() / "stderr.txt");
      std::cerr << "client standard error (its end):\n" << err.substr(err.size() > 8000 ? err.size() - 8000 : 0) << "\n";
    }
    client_.reset();
    events_.reset();
  }

  void start() {
    DccClientTest::start({"SPDLOG_LEVEL=debug"});
    if (HasFatalFailure()) return;
    events_ = std::make_unique<PageEvents>(port_, token_);
  }

  json desktop() {
    auto reply = platform::test::send(port_, {http::verb::get, "/__test/desktop", "", {{"x-vlx-shell-token", token_}}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  // Whether no management run is going on, as the Plugins screen asks.
  bool idle() { return call("dcc_auto_manage_running").value == json(false); }

  // Everything the client has logged so far.
  std::string log_text() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home() / "state/com.velmorafarm.desktop", ec)) {
      text += read_file(entry.path());
    }
    return text;
  }
  bool logged(std::string_view line) const { return log_text().find(line) != std::string::npos; }
  std::size_t times_logged(std::string_view line) const {
    const std::string text = log_text();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  json snapshots() { return farm_.control("plugin-states"); }
  int held_snapshots() { return farm_.control("held").value("POST /api/v2" + std::string(kSnapshots), 0); }

  [[nodiscard]] fs::path plugin_dir() const { return home() / "maya/2025/modules" / dcc::kMayaModuleFolder; }

  testing::ScratchDir bundles_;
  std::unique_ptr<PageEvents> events_;
};

// The header `name` of a recorded request, whatever its case.
std::string header(const json& headers, std::string name) {
  for (const auto& [key, value] : headers.items()) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) return value.get<std::string>();
  }
  return {};
}

TEST_F(AutoManageExeTest, SignInInstallsTheManagedPluginReportsItsStateAndTheTrayCountsWhatNeedsTheUser) {
  // Maya 2025 as the scan finds it (it has run once: its user folder exists), not running; the registry publishes
  // 2.0.0 of the Maya plug-in on the double's TLS listener.
  dcc::test::write_bundle(home() / "Applications/Autodesk/maya2025/Maya.app", {{"CFBundleVersion", "2025.3"}}, true);
  fs::create_directories(home() / "maya/2025/modules");
  const fs::path zip = bundles_.path() / "maya-2.0.0.zip";
  dcc::test::write_bundle(zip, dcc::test::in_archive(dcc::DccKind::Maya, kPlugin));
  farm_.control("plugin-bundle", json{{"dcc", std::string(dcc::dcc_registry_key(dcc::DccKind::Maya))},
                                      {"latest_version", "2.0.0"},
                                      {"file", zip.string()}});
  start();

  // Signed out, neither the start-up run nor the one after the scan installs anything.
  ASSERT_TRUE(eventually([&] { return !events_->payloads("auto-manage-run").empty(); }));
  const json views = call("dcc_detect").value;
  ASSERT_EQ(views.size(), 1u) << views.dump();
  EXPECT_EQ(views[0].at("plugin").at("state"), "not_installed");
  ASSERT_TRUE(eventually([&] { return events_->payloads("auto-manage-run").size() == 2 && idle(); }));
  EXPECT_EQ(events_->runs(), (std::vector<std::string>{"start app_start", "report app_start", "start after_scan",
                                                       "report after_scan"}));
  EXPECT_FALSE(fs::exists(plugin_dir()));
  EXPECT_EQ(snapshots(), json::array()) << "nothing is reported for nobody";

  // 1. The sign-in asks a start-up run, which installs the plug-in without a click and introduces itself.
  const auto signed_in = call("auth_login", {{"username", testing::kEmail}, {"password", testing::kPassword},
                                             {"remember", false}});
  ASSERT_EQ(signed_in.status, 200) << signed_in.value.dump();
  ASSERT_TRUE(eventually([&] { return events_->payloads("auto-manage-run").size() == 3 && idle(); }));
  EXPECT_EQ(events_->runs().back(), "report app_start");
  EXPECT_EQ(events_->payloads("auto-manage-run-start").back(), "app_start");
  const json report = events_->payloads("auto-manage-run").back();
  EXPECT_EQ(report.at("enabled"), true);
  EXPECT_EQ(report.at("planned"), 1);
  EXPECT_EQ(report.at("installed"), json::array({"Maya 2025"})) << report.dump();
  EXPECT_EQ(report.at("failed"), json::array());
  EXPECT_EQ(report.at("attention"), 0);
  EXPECT_EQ(report.at("intro"), true);
  EXPECT_EQ(report.at("toast"),
            "Velmora now keeps your Velmora plugins installed and up to date automatically \u2014 turn this off under "
            "Preferences. \u00b7 Plugins updated: Maya 2025 \u2014 restart them to see the Velmora menu");
  EXPECT_EQ(report.at("notes"), json::parse(R"([{"code":"plugins.auto_manage_intro","params":{}},
    {"code":"plugins.updated","params":{"list":["Maya 2025"]}}])"));
  Files landed = dcc::test::listing(plugin_dir());
  const json marker = json::parse(landed[std::string(dcc::kPluginMarkerFile)]);
  landed.erase(std::string(dcc::kPluginMarkerFile));
  EXPECT_EQ(landed, dcc::test::as_listed(kPlugin));
  EXPECT_EQ(marker.at("plugin_version"), "2.0.0");
  EXPECT_EQ(call("dcc_detect_cached").value.at(0).at("plugin").at("state"), "up_to_date");

  // 2. One snapshot, with the session's token, of this Linux install.
  ASSERT_TRUE(eventually([&] { return logged("plugin-state snapshot sent"); })) << log_text();
  const json posted = snapshots();
  ASSERT_EQ(posted.size(), 1u) << posted.dump();
  const std::string bearer = header(posted[0].at("headers"), "authorization");
  EXPECT_TRUE(bearer.starts_with("Bearer ") && bearer.size() > 7) << posted[0].dump();
  EXPECT_EQ(log_text().find(bearer.substr(7)), std::string::npos) << "the token stays out of the log";
  const json body = json::parse(posted[0].at("body").get<std::string>());
  EXPECT_EQ(body.at("os"), "linux");
  const std::string id = body.at("install_id");
  ASSERT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  EXPECT_EQ(body.at("states"), json::parse(R"([{"dcc":"maya","dcc_version":"2025","plugin_state":"up_to_date",
    "plugin_version":"2.0.0"}])"));

  // The next run finds everything as it was: no second post.
  const auto again = call("dcc_auto_manage_run", {{"scope", "full"}});
  ASSERT_EQ(again.status, 200) << again.value.dump();
  ASSERT_EQ(again.value.size(), 1u) << again.value.dump();
  EXPECT_EQ(again.value[0].at("trigger"), "toggle_on");
  EXPECT_EQ(again.value[0].at("installed"), json::array());
  EXPECT_EQ(again.value[0].at("intro"), false);
  EXPECT_EQ(again.value[0].at("toast"), nullptr);
  ASSERT_TRUE(eventually([&] { return logged("plugin-state snapshot unchanged \u2014 not re-sent"); }));
  EXPECT_EQ(snapshots().size(), 1u);

  // 4. Management switched off, and the installed plug-in behind the registry's (the client keeps the registry's
  // answer ten minutes, so a bundle published now would not be seen: the installed one is made the older instead).
  ASSERT_EQ(call("app_settings_set", {{"autoManagePlugins", false}}).status, 200);
  json older = marker;
  older["plugin_version"] = "1.0.0";
  std::ofstream(plugin_dir() / dcc::kPluginMarkerFile, std::ios::trunc) << older.dump();
  farm_.hold("POST", std::string(kSnapshots));
  const auto off = call("dcc_auto_manage_run", {{"scope", "full"}});
  ASSERT_EQ(off.status, 200) << off.value.dump();
  ASSERT_EQ(off.value.size(), 1u) << off.value.dump();
  EXPECT_EQ(off.value[0].at("enabled"), false);
  EXPECT_EQ(off.value[0].at("planned"), 0) << "management is off: nothing is updated";
  EXPECT_EQ(off.value[0].at("attention"), 1);
  EXPECT_EQ(json::parse(read_file(plugin_dir() / dcc::kPluginMarkerFile)).at("plugin_version"), "1.0.0");
  const auto plugins_entry = [&] {
    const json shown = desktop();
    for (const auto& e : shown.at("tray").at("entries")) {
      if (e.at("text").get<std::string>().starts_with("Plugins")) return e.at("text").get<std::string>();
    }
    return std::string();
  };
  ASSERT_TRUE(eventually([&] { return plugins_entry() == "Plugins (1 needs attention)"; })) << desktop().dump();
  EXPECT_EQ(desktop().at("badge"), 1);

  // 3. The changed state goes out and waits in the double; switching sharing off abandons it there.
  ASSERT_TRUE(farm_.wait_held("POST", std::string(kSnapshots)));
  const auto sharing = call("app_settings_set", {{"sharePluginStatus", false}});
  ASSERT_EQ(sharing.status, 200) << sharing.value.dump();
  ASSERT_TRUE(eventually([&] { return logged("plugin-state snapshot cancelled \u2014 sharing was switched"); }));
  EXPECT_EQ(held_snapshots(), 1) << "the client did not wait for the double's answer";
  EXPECT_EQ(times_logged("plugin-state snapshot sent"), 1u);
  farm_.release("POST", std::string(kSnapshots));
}

TEST_F(AutoManageExeTest, QuittingWithOnlyAPluginSubmissionInFlightAsksFirst) {
  start();
  // The plug-in's discovery file; another program may hold every bridge port, and the client then runs without one.
  bool no_bridge = false;
  ASSERT_TRUE(eventually([&] {
    no_bridge = logged("plugin bridge :2546 not started");
    return no_bridge || fs::exists(data_dir() / "bridge.json");
  }));
  if (no_bridge) GTEST_SKIP() << "every bridge port of 2546..2556 is taken by another program";
  std::this_thread::sleep_for(50ms);  // written whole; give its writer the moment to close it
  const json bridge = json::parse(read_file(data_dir() / "bridge.json"));
  const auto signed_in = call("auth_login", {{"username", testing::kEmail}, {"password", testing::kPassword},
                                             {"remember", false}});
  ASSERT_EQ(signed_in.status, 200) << signed_in.value.dump();

  // A Maya ASCII scene sent as the plug-in sends it; its render job's creation waits in the double, so the
  // submission is in flight once its files are up, with no upload or download running.
  const fs::path scene = home() / "projects/shot/scene.ma";
  fs::create_directories(scene.parent_path());
  std::ofstream(scene) << "//Maya ASCII 2024 scene\n";
  const std::string create = "/render/create/simple/maya";
  farm_.hold("POST", create);
  json answer;
  std::thread submit([&] {
    const auto reply = platform::test::send(
        bridge.at("port").get<std::uint16_t>(),
        {http::verb::post, "/autopackage", json{{"scene_name", scene.string()}, {"client_id", "maya"}}.dump(),
         {{"x-vlx-bridge-token", bridge.at("token").get<std::string>()}, {"content-type", "application/json"}}});
    answer = reply.status == 200 ? json::parse(reply.body) : json(reply.status);
  });
  const bool held = farm_.wait_held("POST", create);
  const json census = call("transfers_census").value;

  // The tray's exit item: the client asks instead of ending.
  const auto exit = platform::test::send(
      port_, {http::verb::post, "/__test/menu", R"({"id":"lifecycle.exit"})", {{"x-vlx-shell-token", token_}}});
  const bool asked = eventually([&] { return !events_->payloads("lifecycle-quit-ask").empty(); });
  const bool running = !client_->wait_exit(0ms);
  farm_.release("POST", create);
  submit.join();

  ASSERT_TRUE(held);
  EXPECT_EQ(census, json::parse(R"({"autos":0,"downs":0,"ups":0,"plugin":["scene.ma"]})")) << census.dump();
  EXPECT_EQ(exit.status, 200) << exit.body;
  ASSERT_TRUE(asked) << desktop().dump();
  EXPECT_EQ(events_->payloads("lifecycle-quit-ask").front().at("census"), census);
  EXPECT_TRUE(running);
  EXPECT_EQ(answer.value("status", ""), "ok") << answer.dump();
}

}  // namespace
}  // namespace vlx
