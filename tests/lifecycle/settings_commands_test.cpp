// `app_settings_get` / `app_settings_set` and `autostart_get` / `autostart_set` as the front end calls them.
#include "lifecycle_fixture.hpp"

namespace vlx::lifecycle {
namespace {

using nlohmann::json;

// Both side effects are replaced by recorders that append to one list, so their order relative to
// each other can be checked. Set-up is left to the tests that need the lifecycle state.
class SettingsCommandsTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    states_->manage<AutoManageSpawn>(std::make_shared<AutoManageSpawn>(AutoManageSpawn{[this](std::string_view t) {
      std::lock_guard lock(mu_);
      seen_.push_back("spawn " + std::string(t));
    }}));
    states_->manage<PluginSharingSwitch>(std::make_shared<PluginSharingSwitch>(PluginSharingSwitch{[this](bool on) {
      std::lock_guard lock(mu_);
      seen_.push_back(on ? "share on" : "share off");
    }}));
  }
  // Returns a copy made under the lock, so a comparison never reads the list while a recorder
  // appends to it.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // A BEFORE INSERT trigger also fires for an upsert that would end as an update, so writes to the
  // table fail while reads keep working.
  void refuse_writes() {
    exec("CREATE TRIGGER refuse_settings BEFORE INSERT ON app_settings BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  }

  // Guards seen_.
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST_F(SettingsCommandsTest, GetAnswersTheWholeRecordInOrder) {
  auto answer = invoke("app_settings_get");
  ASSERT_TRUE(answer.ok);
  // Nothing is stored yet, so these are the defaults. The null of spacesTipFolded means never
  // chosen, which differs from a stored false.
  EXPECT_EQ(answer.value, json::parse(R"({"closeHides":true,"firstCloseToastShown":false,"autostartSeeded":false,
    "autoManagePlugins":true,"autoManageIntroShown":false,"sharePluginStatus":true,"uiLocale":"","uiTheme":"dark",
    "lastScreen":"","notifyEnabled":false,"notifyAsked":false,"notifyKinds":"failed,completed,quoba",
    "uploadOverwrite":"overwrite","uploadKeepLocalPath":false,"spacesTipFolded":null,"spacesView":"[]"})"));
  // No argument: nothing written, the same answer.
  EXPECT_EQ(invoke("app_settings_set").value, answer.value);
}

TEST_F(SettingsCommandsTest, SetWritesEachGivenSettingWithItsSideEffect) {
  // Registers the quit state, whose close_hides flag is checked below.
  setup();
  auto answer = invoke("app_settings_set", R"({"closeHides": false, "autoManagePlugins": true,
    "sharePluginStatus": false, "uploadKeepLocalPath": true, "spacesTipFolded": false,
    "spacesView": " [[\"a\",\"grid\"],[\"b\",\"list\"],[\"a\",\"list\"]] ", "uiTheme": " light "})");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["closeHides"], json(false));
  EXPECT_EQ(answer.value["uploadKeepLocalPath"], json(true));
  EXPECT_EQ(answer.value["spacesTipFolded"], json(false));
  // Folder "a" appears twice. The later entry wins and keeps its later place, so "a" as grid is
  // dropped and "b" now comes first; the blanks around the text are trimmed too.
  EXPECT_EQ(answer.value["spacesView"], json(R"([["b","list"],["a","list"]])"));
  EXPECT_EQ(answer.value["uiTheme"], json("light"));
  EXPECT_EQ(answer.value["sharePluginStatus"], json(false));
  // The setting reaches the running client as well as the database, so closing the window follows
  // it without a restart.
  EXPECT_FALSE(quit_state()->close_hides.load());
  EXPECT_EQ(seen(), (std::vector<std::string>{"spawn toggle_on", "share off"}));

  // false queues no run; true queues one each time, also when already on; sharing on publishes after the write.
  ASSERT_TRUE(invoke("app_settings_set", R"({"autoManagePlugins": false, "sharePluginStatus": true})").ok);
  ASSERT_TRUE(invoke("app_settings_set", R"({"autoManagePlugins": true})").ok);
  EXPECT_EQ(seen(), (std::vector<std::string>{"spawn toggle_on", "share off", "share on", "spawn toggle_on"}));
  // An empty list is a valid arrangement, unlike the empty string refused in the next test.
  EXPECT_EQ(invoke("app_settings_set", R"({"spacesView": "[]  "})").value["spacesView"], json("[]"));
}

TEST_F(SettingsCommandsTest, RefusalsAndWhatStaysWritten) {
  struct Case {
    std::string payload;
    json error;
  };
  // Builds 201 pairs, one above the limit of 200. The folder names all differ, so dropping repeats
  // could not bring the list back under it. The quotes are escaped because the list travels as a
  // string inside the JSON payload.
  std::string pairs = "[";
  for (int i = 0; i < 201; ++i) pairs += (i ? "," : "") + fmt::format(R"([\"f{}\",\"list\"])", i);
  pairs += "]";
  const json invalid_view =
      json::parse(R"({"code":"settings.invalid","message":"spaces_view: not a list of at most 200 [folder, list|grid] pairs"})");
  // Each payload joins a valid closeHides with a bad view, which shows that the view is checked
  // before the first write. "{}" is valid JSON but no list, and "Grid" fails because the mode must
  // match in case.
  const Case cases[] = {
      {R"({"closeHides": false, "spacesView": ")" + pairs + R"("})", invalid_view},
      {R"({"closeHides": false, "spacesView": ""})", invalid_view},
      {R"({"closeHides": false, "spacesView": "{}"})", invalid_view},
      {R"({"closeHides": false, "spacesView": "[[\"a\",\"Grid\"]]"})", invalid_view},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 60));
    auto answer = invoke("app_settings_set", c.payload);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
    EXPECT_EQ(stored("close_hides"), std::nullopt);  // nothing at all was written
  }
  // The theme is checked last: what came before it stands.
  auto theme = invoke("app_settings_set", R"({"uploadKeepLocalPath": true, "uiTheme": "Dark\"\\\n"})");
  EXPECT_FALSE(theme.ok);
  // The theme is Dark followed by a quote, a backslash and a line break. The message spells these
  // as escapes inside quotes, so it stays on one line.
  EXPECT_EQ(theme.value, json::parse(R"({"code":"settings.invalid-theme","message":"unknown theme \"Dark\\\"\\\\\\n\""})"));
  EXPECT_EQ(stored("upload_keep_local_path"), "1");
  EXPECT_EQ(stored("ui_theme"), std::nullopt);
  // A wrong type is the dispatcher's refusal, before anything is written.
  EXPECT_FALSE(invoke("app_settings_set", R"({"uploadKeepLocalPath": false, "closeHides": "no"})").ok);
  EXPECT_EQ(stored("upload_keep_local_path"), "1");
}

TEST_F(SettingsCommandsTest, WriteFailuresByStep) {
  refuse_writes();
  auto internal = invoke("app_settings_set", R"({"closeHides": true})");
  EXPECT_FALSE(internal.ok);
  EXPECT_EQ(internal.value["code"], json("internal"));
  // The message names the failed step first and puts the cause after the colon.
  EXPECT_TRUE(internal.value["message"].get<std::string>().starts_with("upsert app_settings: ")) << internal.value;

  // Sharing off stops at once, even when the write then fails.
  EXPECT_FALSE(invoke("app_settings_set", R"({"sharePluginStatus": false})").ok);
  EXPECT_EQ(seen(), std::vector<std::string>{"share off"});
  // Sharing on waits for the write, so a failed write publishes nothing and the list keeps its
  // single entry.
  EXPECT_FALSE(invoke("app_settings_set", R"({"sharePluginStatus": true})").ok);
  EXPECT_EQ(seen(), std::vector<std::string>{"share off"});

  // The storage-space view speaks its outermost line alone.
  auto view = invoke("app_settings_set", R"({"spacesTipFolded": true})");
  EXPECT_EQ(view.value, json::parse(R"({"code":"settings.invalid","message":"upsert app_settings"})"));
}

TEST_F(LifecycleTest, AutostartCommandsOverTheFacility) {
  EXPECT_EQ(invoke("autostart_get").value, json(false));
  auto on = invoke("autostart_set", R"({"enabled": true})");
  ASSERT_TRUE(on.ok);
  EXPECT_EQ(on.value, json(true));
  EXPECT_EQ(invoke("autostart_set", R"({"enabled": true})").value, json(true));
  // Switching on twice reaches the facility twice; the command does not skip the call when the
  // entry is already there.
  EXPECT_EQ(autostart_->enables, 2);
  EXPECT_EQ(invoke("autostart_set", R"({"enabled": false})").value, json(false));
  // The argument is required and must be a boolean; a missing value is not read as false.
  EXPECT_FALSE(invoke("autostart_set", "{}").ok);
  EXPECT_FALSE(invoke("autostart_set", R"({"enabled": "yes"})").ok);

  autostart_->refuse_changes = true;
  EXPECT_EQ(invoke("autostart_set", R"({"enabled": true})").value,
            json::parse(R"({"code":"lifecycle.autostart","message":"the session refused the entry"})"));
  autostart_->refuse_question = true;
  EXPECT_EQ(invoke("autostart_get").value,
            json::parse(R"({"code":"lifecycle.autostart","message":"the session did not answer"})"));
  // The marker belongs to the seeding at set-up, which never ran here; switching by command does
  // not write it.
  EXPECT_EQ(stored("autostart_seeded"), std::nullopt);
}

}  // namespace
}  // namespace vlx::lifecycle
