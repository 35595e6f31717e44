// The submission panel's commands through the dispatcher, beside a running bridge that shares their autopack
// folder: what the panel writes the plug-in fetches from the bridge's pending-actions route.
#include "panel/panel_cmd.hpp"

#include <cstdlib>

#include "../ipc/invoke.hpp"
#include "../local_http/bridge_fixture.hpp"
#include "commands.hpp"
#include "ipc/dispatcher.hpp"

namespace vlx::panel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the panel's load, action and result commands against sidecar files in a scratch folder,
// with the bridge reading the same folder. An action is written as a request file that the bridge
// hands out once, while analysis, scene info and results are files the tests write in the
// plug-in's place. SetUp must point XDG_DATA_HOME at the scratch folder before a command runs, and
// TearDown puts the variable back because it belongs to the whole process.
class PanelCommands : public local_http::test::BridgeFixture {
 protected:
  void SetUp() override {
    // The client's data folder under XDG_DATA_HOME is the bridge's state folder of this fixture.
    const fs::path xdg = dir_.path() / "xdg";
    fs::create_directories(xdg);
    // The link makes the app folder below xdg the same directory as dir_, so the commands and the
    // bridge meet in one autopack folder.
    fs::create_directory_symlink(dir_.path(), xdg / std::string(platform::kAppFolder));
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    start();
    auto states = std::make_shared<ipc::StateRegistry>();
    // The managed value only points at the runtime's pool. The dispatcher is a member of this
    // class, so it is destroyed before the base fixture's runtime.
    states->manage<BlockingPool>(std::make_shared<BlockingPool>(BlockingPool{&runtime_.blocking_pool()}));
    dispatcher_ = std::make_unique<ipc::Dispatcher>(command_table(), runtime_.executor(), states);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }

  ipc::test::Answer call(std::string name, const json& payload) {
    return ipc::test::invoke(*dispatcher_, std::move(name), payload.dump());
  }
  // Replaces a file of the same name, so each case overwrites the one before. The temporary stream
  // closes at the end of the statement, so the text is on disk before the next command reads it.
  void write(const std::string& name, const std::string& text) {
    fs::create_directories(autopack());
    std::ofstream(autopack() / name) << text;
  }

  // Empty when the variable was not set before the test; TearDown then unsets it.
  std::optional<std::string> saved_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

TEST_F(PanelCommands, LoadShowsWhatThePluginLeftAndTheCapabilities) {
  auto empty = call("plugin_submit_load", {{"submissionId", "s1"}});
  ASSERT_TRUE(empty.ok) << empty.value.dump();
  EXPECT_EQ(empty.value["findings"], json::array());
  EXPECT_EQ(empty.value["scene_info"], nullptr);
  std::vector<std::string> keys;
  // The JSON object hands out its keys in sorted order, so the expected list is alphabetical.
  for (const auto& [key, value] : empty.value["capabilities"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"distributed_blocked_renderers", "gpu_billing_note", "gpu_model",
                                            "gpu_model_by_dcc", "render_priority_display",
                                            "render_priority_display_gpu", "render_priority_enum"}));

  // (analysis sidecar, the findings shown)
  const std::vector<std::pair<std::string, json>> cases = {
      {R"({"findings": [{"severity": "FATAL", "detail": "no camera"}]})",
       json::array({{{"severity", "FATAL"}, {"detail", "no camera"}}})},
      {R"({"findings": null})", nullptr},
      {R"([{"severity": "FATAL"}])", json::array()},
      {R"({"error": []})", json::array()},
      {"{not json", json::array()},
  };
  write("s1_scene_info.json", R"({"software": "maya_2024"})");
  // An explicit null in findings is passed on as null. A missing member, a top-level array and
  // text that is not JSON all become an empty list, and none of them makes the load fail.
  for (const auto& [analysis, findings] : cases) {
    write("s1_analyze.json", analysis);
    auto loaded = call("plugin_submit_load", {{"submissionId", "s1"}});
    ASSERT_TRUE(loaded.ok) << analysis;
    EXPECT_EQ(loaded.value["findings"], findings) << analysis;
    EXPECT_EQ(loaded.value["scene_info"], json({{"software", "maya_2024"}}));
  }
}

TEST_F(PanelCommands, ActionReachesThePluginThroughTheBridgeAndResultStays) {
  ASSERT_TRUE(
      call("plugin_submit_action", {{"submissionId", "s1"}, {"action", "first"}, {"payload", {{"a", 1}}}})
          .ok);
  auto second =
      call("plugin_submit_action", {{"submissionId", "s1"}, {"action", "override"}, {"payload", nullptr}});
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(second.value, nullptr);
  // Both actions go to one file per submission, so the second replaces the first. The text is
  // compared byte for byte, and a null payload is kept as a member.
  EXPECT_EQ(local_http::test::read_file(autopack() / "s1_confirm_request.json"),
            R"({"action":"override","payload":null})");
  // Only the later request is delivered, once.
  auto pending = request("GET", "/jobs/s1/pending-actions");
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(json::parse(pending.body), json({{"action", "override"}, {"payload", nullptr}}));
  // The first fetch used the request up, so the route now has nothing to give.
  EXPECT_EQ(request("GET", "/jobs/s1/pending-actions").status, 204);

  // A result that has not been written yet is answered with null, not an error.
  EXPECT_EQ(call("plugin_submit_result", {{"submissionId", "s1"}}).value, nullptr);
  write("s1_confirm_result.json", R"({"accepted": true})");
  // Reads twice because, unlike a pending action, a result is not used up by reading.
  for (int i = 0; i < 2; ++i) {
    auto result = call("plugin_submit_result", {{"submissionId", "s1"}});
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.value, json({{"accepted", true}}));
  }
}

TEST_F(PanelCommands, BadIdsAreRefusedBeforeAnyFileIsTouched) {
  // Without the folder, any command that wrote before checking its id would leave a trace that the
  // last checks can see.
  fs::remove_all(autopack());
  // The id with a zero byte needs its length given, or the string would end after the "a". The 129
  // characters are one more than the longest id accepted.
  const std::vector<std::string> ids = {
      "", "..", "a..b", "a/b", "a\\b", std::string("a\0b", 3), "a\nb", std::string(129, 'x')};
  for (const std::string& id : ids) {
    for (const char* command : {"plugin_submit_load", "plugin_submit_action", "plugin_submit_result"}) {
      // One payload serves all three commands; each gets members it may not need, and the id is
      // still what is refused.
      auto answer = call(command, {{"submissionId", id}, {"action", "x"}, {"payload", 1}});
      ASSERT_FALSE(answer.ok) << command;
      EXPECT_EQ(answer.value["code"], "panel.invalid-id") << command << " " << json(id).dump();
      EXPECT_EQ(answer.value["message"], "invalid submission id");
    }
  }
  EXPECT_FALSE(fs::exists(autopack()));
  // An id of exactly 128 characters passes, and the action works although the folder was removed
  // above.
  EXPECT_TRUE(
      call("plugin_submit_action", {{"submissionId", std::string(128, 'x')}, {"action", "x"}, {"payload", 1}})
          .ok);
}

TEST(PanelFolder, UnknownDataFolderIsAnInternalError) {
  // The lookup is passed in as a function, so the test can make it find nothing without touching
  // the real environment.
  auto folder = panel_autopack_dir([](std::string_view) { return std::optional<std::string>(); });
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, "internal");
  EXPECT_TRUE(folder.error().message.starts_with("app_data_dir: ")) << folder.error().message;
}

}  // namespace
}  // namespace vlx::panel
