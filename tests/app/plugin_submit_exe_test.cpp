// Plug-in submissions seen from outside: the real executable (the e2e build) in a temporary home, pointed at
// a service double of its own, with the fake DCC interpreters named in its environment. The test does what a
// plug-in does: reads bridge.json, writes the scene and its sidecars, POSTs /autopackage and waits for the
// answer; then it looks at what the double's storage and render routes received. The submission panel's
// commands are called the way the page calls them, and their confirmation request is fetched from the bridge
// as the plug-in fetches it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../api/fakefarm.hpp"
#include "../platform/loopback_client.hpp"
#include "../state/state_test_util.hpp"
#include "client_process.hpp"
#include "transport/integrity.hpp"

namespace vlx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
namespace http = boost::beast::http;
using app_test::Client;

constexpr int kInterpreterTimeLimitMs = 1500;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A record line of the Maya enumeration script, as the fake mayapy prints what the scene file asks.
std::string record(const std::string& path, const std::string& type) {
  return json({{"path", path}, {"type", type}}).dump() + "\n";
}

// The command lines of the running processes that mention `text` (zombies left out: they run nothing).
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::string cmdline = read_file(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  return found;
}

// True once the process is gone or a zombie; a SIGKILLed process dies when it is next scheduled, so this
// waits a little for that.
bool process_ended(const std::string& pid) {
  for (int i = 0; i < 500; ++i) {
    const std::string stat = read_file("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z'))
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class PluginSubmitExeTest : public ::testing::Test {
 protected:
  PluginSubmitExeTest() : farm_(testing::two_user_seed()) {
    for (const auto* dir : {"run", "data", "state", "config", "cache", "projects"}) {
      fs::create_directories(home() / dir);
      fs::permissions(home() / dir, fs::perms::owner_all);
    }
    const auto env = app_test::client_env(home(), {
        "VLX_E2E_FARM=127.0.0.1:" + std::to_string(farm_.port()),
        "VLX_E2E_INTERPRETER_TIME_LIMIT_MS=" + std::to_string(kInterpreterTimeLimitMs),
        "VLX_MAYAPY_PATH=" + mayapy_,
        // A Cinema 4D interpreter that is not there; no Houdini interpreter is named at all.
        "VLX_C4DPY_PATH=/nonexistent/c4dpy",
    });
    client_ = std::make_unique<Client>(env, std::vector<std::string>{"--hidden"}, home() / "stderr.txt");
  }

  void SetUp() override {
    ASSERT_TRUE(client_->started());
    // The page's address and token, then the bridge's discovery file. Another client on this machine may hold
    // every bridge port (a test that takes them all on purpose): the client then runs without a bridge and
    // says so.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool no_bridge = false;
    while ((!fs::exists(data_dir() / "shell.json") || !fs::exists(data_dir() / "bridge.json")) &&
           !no_bridge && std::chrono::steady_clock::now() < deadline) {
      ASSERT_FALSE(client_->wait_exit(0ms)) << read_file(home() / "stderr.txt");
      std::this_thread::sleep_for(20ms);
      no_bridge = log_text().find("plugin bridge :2546 not started") != std::string::npos;
    }
    if (no_bridge) GTEST_SKIP() << "every bridge port of 2546..2556 is taken by another program";
    ASSERT_TRUE(fs::exists(data_dir() / "bridge.json")) << read_file(home() / "stderr.txt");
    const json shell = json::parse(read_file(data_dir() / "shell.json"));
    const std::string url = shell.at("url");
    shell_port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.find(':', url.find("//")) + 1)));
    shell_token_ = shell.at("token");
    const json bridge = json::parse(read_file(data_dir() / "bridge.json"));
    bridge_port_ = bridge.at("port");
    bridge_token_ = bridge.at("token");
  }

  // A failed test shows how the client fared: a connection closed without an answer is most often the client
  // gone (a sanitizer report, a crash), which only its standard error tells.
  void TearDown() override {
    if (!HasFailure()) return;
    const auto ended = client_->wait_exit(0ms);
    const std::string err = read_file(home() / "stderr.txt");
    // A sanitizer report is shown from its start (its first frames are the ones that matter); anything else
    // from its end.
    const auto report = err.find("ERROR: AddressSanitizer");
    const std::size_t from = report != std::string::npos ? err.rfind('\n', report) + 1
                             : err.size() > 8000          ? err.size() - 8000
                                                          : 0;
    std::cerr << "client " << (ended ? "ended with " + std::to_string(*ended) : std::string("still running"))
              << "; its standard error" << (from == 0 ? "" : " from") << ":\n"
              << err.substr(from, 12000) << "\n";
  }

  // Everything the client has logged so far.
  std::string log_text() const {
    std::string text;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(home() / "state/com.velmorafarm.desktop", ec)) {
      text += read_file(entry.path());
    }
    return text;
  }

  [[nodiscard]] const fs::path& home() const { return dir_.path(); }
  [[nodiscard]] fs::path data_dir() const { return home() / "data/com.velmorafarm.desktop/VelmoraDesktop"; }
  [[nodiscard]] fs::path autopack() const { return data_dir() / "autopack"; }

  // A command as the page calls it.
  platform::test::Reply command(const std::string& name, const json& args) {
    return platform::test::send(
        shell_port_, {http::verb::post, "/ipc/" + name, args.dump(), {{"x-vlx-shell-token", shell_token_}}});
  }
  void sign_in() {
    const auto answer = command(
        "auth_login", {{"username", testing::kEmail}, {"password", testing::kPassword}, {"remember", false}});
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  // A route of the bridge as a plug-in calls it.
  platform::test::Reply bridge(http::verb method, const std::string& target, std::string body = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {{"x-vlx-bridge-token", bridge_token_}};
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    return platform::test::send(bridge_port_, {method, target, std::move(body), std::move(headers)});
  }
  // POST /autopackage, waited: the submission's answer {"status", "msg"}.
  json submit(const std::string& scene) {
    const auto answer =
        bridge(http::verb::post, "/autopackage", json{{"scene_name", scene}, {"client_id", "maya"}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body);
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path target = home() / "projects" / name;
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << bytes;
    return target.string();
  }
  // The key a local file is stored under: the account's prefix, then the absolute path without its first
  // slash.
  static std::string key_of(const std::string& local) { return "users/42/" + local.substr(1); }

  // The bytes storage holds under a key; none when it holds nothing there.
  std::optional<std::string> stored(const std::string& key) {
    std::string query;
    for (const unsigned char c : key) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-') {
        query += static_cast<char>(c);
      } else {
        query += fmt::format("%{:02X}", c);
      }
    }
    auto answer = testing::raw_request("GET", farm_.base() + "/__control/s3/object?key=" + query);
    if (answer.status != 200) return std::nullopt;
    const json url = farm_.control("s3/url", json{{"method", "GET"}, {"key", key}});
    return testing::raw_request("GET", url["url"].get<std::string>()).body;
  }
  json stored_keys() { return farm_.control("s3/objects"); }
  json sign_requests() { return farm_.control("sidecars/sign-requests"); }
  json render_creates() { return farm_.control("render/jobs"); }

  state::TempDir dir_;
  const std::string mayapy_ = fs::absolute(testing::source_dir() / "tests/dcc/fake_interpreter.py").string();
  testing::FakeFarm farm_;
  std::unique_ptr<Client> client_;
  std::uint16_t shell_port_ = 0;
  std::string shell_token_;
  std::uint16_t bridge_port_ = 0;
  std::string bridge_token_;
};

TEST_F(PluginSubmitExeTest, AMayaBinarySceneArrivesWithItsFilesSidecarsAndOneRenderJob) {
  sign_in();
  // What the fake mayapy lists: a texture that moved beside the scene and changed case on the way, a UDIM
  // set, and a referenced scene, itself listed by the interpreter with a texture of its own.
  const std::string ref =
      write("refs/ref.mb", json({{"mode", "print"}, {"out", record("bark.png", "texture")}}).dump());
  write("refs/bark.png", std::string("bark\0\r\n\xff", 8));
  write("shot/Wood.PNG", "wood");
  write("shot/tex.1001.exr", "tile 1");
  write("shot/tex.1002.exr", "tile 2");
  const std::string scene_info =
      write("shot/scene_scene_info.json", R"({"outputNameFile": "beauty", "outputNameType": "exr", )"
                                          R"("render_cameras": ["persp"], "render_priority": 20})");
  const std::string analysis = write("shot/scene_analyze.json", R"({"error": [], "findings": []})");
  const std::string scene = write(
      "shot/scene.mb", json({{"mode", "print"},
                             {"out", record("/old/place/wood.png", "bitmap") +
                                         record("/old/tex.<UDIM>.exr", "image") + record(ref, "reference")}})
                           .dump());

  const json answer = submit(scene);
  const json creates = render_creates();
  ASSERT_EQ(creates.size(), 1u) << answer.dump();
  const json id = creates[0]["id"];
  EXPECT_EQ(
      answer,
      (json{{"status", "ok"},
            {"msg", "render job " + (id.is_string() ? id.get<std::string>() : id.dump()) + " submitted"}}));

  // Every file byte for byte under the key that mirrors its local path, and nothing else but the sidecars.
  const std::vector<std::string> files = {"shot/scene.mb",     "shot/Wood.PNG", "shot/tex.1001.exr",
                                          "shot/tex.1002.exr", "refs/ref.mb",   "refs/bark.png"};
  for (const auto& name : files) {
    const std::string local = (home() / "projects" / name).string();
    EXPECT_EQ(stored(key_of(local)), read_file(local)) << name;
  }
  EXPECT_EQ(stored_keys().size(), files.size() + 3) << stored_keys().dump();

  // The three sidecars, signed in one request, each with the CRC-32 of the bytes sent; the plug-in wrote no
  // files manifest, so that one goes as an empty object.
  const json requests = sign_requests();
  ASSERT_EQ(requests.size(), 1u) << requests.dump();
  ASSERT_EQ(requests[0].size(), 3u) << requests.dump();
  const std::vector<std::string> bodies = {read_file(scene_info), read_file(analysis), "{}"};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string key = requests[0][i]["key"];
    EXPECT_EQ(stored(key), bodies[i]) << key;
    EXPECT_EQ(requests[0][i]["crc32"], transport::crc32_base64(transport::crc32_of(bodies[i]))) << key;
  }

  // One render create, carrying the scene-info sidecar's settings and the sidecars' keys.
  const json body = creates[0]["body"].is_string() ? json::parse(creates[0]["body"].get<std::string>())
                                                   : creates[0]["body"];
  EXPECT_EQ(body["scene_path"], key_of(scene));
  EXPECT_EQ(body["render_priority"], 20);
  EXPECT_EQ(body["render_output_file"], "beauty.exr");
  EXPECT_EQ(body["render_cameras"], "persp");
  EXPECT_EQ(body["s3_scene_info_path"], requests[0][0]["key"]);
  EXPECT_EQ(body["s3_analyze_path"], requests[0][1]["key"]);
  EXPECT_EQ(body["s3_file_list_path"], requests[0][2]["key"]);
}

TEST_F(PluginSubmitExeTest, AMayaAsciiSceneWithALatin1CommentShipsItsTextures) {
  sign_in();
  const std::string texture = write("shot/tex/caf\xC3\xA9.png", "texture");
  const std::string scene = write("shot/scene.ma",
                                  "//Maya ASCII 2024 scene\n// saved by Jos\xE9 in a caf\xE9\n"
                                  "setAttr \".currentRenderer\" -type \"string\" \"arnold\";\n"
                                  "setAttr \".fileTextureName\" -type \"string\" \"" +
                                      texture + "\";\n");
  const json answer = submit(scene);
  EXPECT_EQ(answer["status"], "ok") << answer.dump();
  EXPECT_EQ(stored(key_of(texture)), "texture") << stored_keys().dump();
  EXPECT_EQ(stored(key_of(scene)), read_file(scene));
  const json creates = render_creates();
  ASSERT_EQ(creates.size(), 1u);
  const json body = creates[0]["body"].is_string() ? json::parse(creates[0]["body"].get<std::string>())
                                                   : creates[0]["body"];
  // The scene is not UTF-8 throughout, so it names no current renderer: the request goes without one.
  EXPECT_FALSE(body.contains("active_renderer")) << body.dump();
}

std::string sha256_of(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST_F(PluginSubmitExeTest, ASceneThatCannotBeSentFailsWithItsReasonAndUploadsNothing) {
  sign_in();
  struct Case {
    std::string name;
    std::function<std::string()> scene;  // writes the case's scene and sidecars, answers the scene's path
    std::string message;
  };
  // A scene with a files manifest whose one texture row carries `sha256`.
  const auto pinned_scene = [&](const std::string& folder, const std::string& sha256) {
    const std::string texture = write(folder + "/wood.png", "wood as it is now");
    const std::string scene = write(folder + "/scene.mb", "scene");
    write(folder + "/scene_files.json",
          json{{"project_files",
                {{{"path_server", "proj/scene.mb"}, {"path_local", scene}},
                 {{"path_server", "proj/wood.png"}, {"path_local", texture}, {"sha256", sha256}}}}}
              .dump());
    return scene;
  };
  const std::string projects = (home() / "projects").string();
  const std::string not_listed = "render.not-packaged: could not list the files of " + projects;
  const std::vector<Case> cases = {
      {"missing assets",
       [&] {
         return write(
             "missing/scene.mb",
             json({{"mode", "print"},
                   {"out", record("/old/gone.png", "bitmap") + record("/old/also gone.<UDIM>.exr", "image")}})
                 .dump());
       },
       "render.not-packaged: 2 missing asset(s): /old/gone.png, /old/also gone.<UDIM>.exr"},
      {"changed pinned file",
       [&] { return pinned_scene("changed", sha256_of("wood as the plug-in saw it")); },
       "render.not-packaged: wood.png changed after the plugin packaged it \u2014 save your scene and submit "
       "again"},
      {"bad pinned hash", [&] { return pinned_scene("badhash", std::string(64, 'A')); },
       "render.not-packaged: _files.json row 1: 'sha256' is not 64 lowercase hex characters"},
      {"hung interpreter",
       [&] {
         // With a process of its own that holds the output pipe open and would outlive it.
         return write(
             "hung/scene.mb",
             json({{"mode", "hang"}, {"grandchild_pid_file", projects + "/hung/grandchild.pid"}}).dump());
       },
       not_listed + "/hung/scene.mb: " + mayapy_ + " did not finish within " +
           std::to_string(kInterpreterTimeLimitMs) + " ms"},
      {"missing interpreter", [&] { return write("c4d/scene.c4d", "scene"); },
       not_listed + "/c4d/scene.c4d: spawn /nonexistent/c4dpy: No such file or directory (os error 2)"},
      {"no interpreter named", [&] { return write("hip/scene.hip", "scene"); },
       "Houdini plugin manifest not found next to the scene (expected " + projects +
           "/hip/scene_files.json) \u2014 submit again from the Velmora plugin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = submit(c.scene());
    EXPECT_EQ(answer["status"], "failed");
    EXPECT_EQ(answer["msg"], c.message);
    EXPECT_EQ(stored_keys(), json::array());
    EXPECT_EQ(sign_requests(), json::array());
    EXPECT_EQ(render_creates(), json::array());
  }
  // The hung interpreter's whole process group was ended at its time limit: no process of the test's scenes
  // runs, nor the one it started.
  EXPECT_EQ(processes_naming(projects), std::vector<std::string>{});
  const std::string grandchild = read_file(projects + "/hung/grandchild.pid");
  ASSERT_FALSE(grandchild.empty());
  EXPECT_TRUE(process_ended(grandchild)) << grandchild;
}

TEST_F(PluginSubmitExeTest, ThePanelsRequestReachesThePlugInThroughTheBridgeAndItsResultComesBack) {
  const std::string sid = "0b7e1c2a-1111-4222-8333-944445555666";
  fs::create_directories(autopack());
  std::ofstream(autopack() / (sid + "_analyze.json"))
      << R"({"findings": [{"severity": "FATAL", "detail": "no camera"}]})";
  std::ofstream(autopack() / (sid + "_scene_info.json")) << R"({"software": "maya_2024"})";

  const auto loaded = command("plugin_submit_load", {{"submissionId", sid}});
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(loaded.json()["findings"], json::parse(R"([{"severity": "FATAL", "detail": "no camera"}])"));
  EXPECT_EQ(loaded.json()["scene_info"], json({{"software", "maya_2024"}}));
  EXPECT_TRUE(loaded.json()["capabilities"].is_object()) << loaded.body;

  EXPECT_EQ(bridge(http::verb::get, "/jobs/" + sid + "/pending-actions").status, 204);
  const auto acted =
      command("plugin_submit_action",
              {{"submissionId", sid}, {"action", "confirm"}, {"payload", {{"cameras", {"persp"}}}}});
  ASSERT_EQ(acted.status, 200) << acted.body;
  // Delivered to the plug-in once.
  const auto pending = bridge(http::verb::get, "/jobs/" + sid + "/pending-actions");
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(json::parse(pending.body), json({{"action", "confirm"}, {"payload", {{"cameras", {"persp"}}}}}));
  EXPECT_EQ(bridge(http::verb::get, "/jobs/" + sid + "/pending-actions").status, 204);

  EXPECT_EQ(command("plugin_submit_result", {{"submissionId", sid}}).json(), nullptr);
  // The plug-in's answer, as it writes it; the panel and the bridge read the same.
  std::ofstream(autopack() / (sid + "_confirm_result.json")) << R"({"accepted": true})";
  EXPECT_EQ(command("plugin_submit_result", {{"submissionId", sid}}).json(), json({{"accepted", true}}));
  EXPECT_EQ(json::parse(bridge(http::verb::get, "/jobs/" + sid + "/action-result").body),
            json({{"accepted", true}}));

  const auto refused =
      command("plugin_submit_action", {{"submissionId", "a..b"}, {"action", "x"}, {"payload", 1}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["code"], "panel.invalid-id") << refused.body;
}

}  // namespace
}  // namespace vlx
