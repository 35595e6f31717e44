/*
 * Checks how settings kept as text by key in a SQLite table become typed values, and how the
 * store's cached flags follow its writes. Fixture tests open a store on a scratch file, write
 * through it and then load the settings or read keys back. Text is judged when it is loaded, not
 * when it is written, so a value the loader refuses still stays in the table. Two keys also have
 * in-memory copies, which change after a successful write and are filled when a store opens.
 */
#include "state/app_settings.hpp"

#include <string>

#include <gtest/gtest.h>

#include "runtime.hpp"
#include "state_test_util.hpp"

namespace vlx::state {
namespace {

// Googletest builds a new fixture for each test, so no rows carry over. Members are destroyed in
// reverse order, so the runtime goes before the directory holding the database.
class AppSettingsTest : public ::testing::Test {
 protected:
  // A second call within one test opens the same file again, which is how a restart is imitated.
  std::shared_ptr<AppSettingsStore> open() {
    auto store = block_on(rt_.executor(), AppSettingsStore::open(dir_.path() / "resume.sqlite3"));
    EXPECT_TRUE(store) << store.error().chain();
    return *store;
  }
  // Blocks until the task has finished, so the next statement sees its write.
  template <class T>
  T run(Task<T> task) {
    return block_on(rt_.executor(), std::move(task));
  }

  TempDir dir_;
  Runtime rt_{2};
};

TEST_F(AppSettingsTest, EmptyTableLoadsTheDefaults) {
  auto store = open();
  auto loaded = run(AppSettings::load(*store));
  ASSERT_TRUE(loaded);
  // Comparing the dumped text pins member order as well as values. It also shows that
  // spacesTipFolded has a third state, null for never set, and that spacesView is a string holding
  // JSON, not an array.
  EXPECT_EQ(loaded->to_json().dump(),
            R"({"closeHides":true,"firstCloseToastShown":false,"autostartSeeded":false,"autoManagePlugins":true,)"
            R"("autoManageIntroShown":false,"sharePluginStatus":true,"uiLocale":"","uiTheme":"dark","lastScreen":"",)"
            R"("notifyEnabled":false,"notifyAsked":false,"notifyKinds":"failed,completed,quoba",)"
            R"("uploadOverwrite":"overwrite","uploadKeepLocalPath":false,"spacesTipFolded":null,"spacesView":"[]"})");
}

TEST_F(AppSettingsTest, StoredValuesAreReadByTheirFieldsRule) {
  auto store = open();
  struct Case {
    const char* key;
    const char* stored;
    const char* json_key;
    nlohmann::ordered_json expected;
  };
  // Flags are trimmed and then matched in exact case, and unknown text means false even where the
  // default is true: "YES" turns closeHides off. Choices such as the theme fall back to their
  // default instead, so "blue" gives "dark".
  const Case cases[] = {
      {"close_hides", " yes ", "closeHides", true},
      {"close_hides", "YES", "closeHides", false},
      {"close_hides", "True", "closeHides", false},
      {"close_hides", "2", "closeHides", false},
      {"notify_enabled", "on", "notifyEnabled", true},
      {"notify_asked", "\ttrue\n", "notifyAsked", true},
      {"upload_keep_local_path", "1", "uploadKeepLocalPath", true},
      {"ui_theme", "light", "uiTheme", "light"},
      {"ui_theme", " system ", "uiTheme", "system"},
      {"ui_theme", "Light", "uiTheme", "dark"},
      {"ui_theme", "blue", "uiTheme", "dark"},
      {"upload_overwrite", "ask", "uploadOverwrite", "ask"},
      {"upload_overwrite", "Keep", "uploadOverwrite", "overwrite"},
      {"ui_locale", " fr-FR ", "uiLocale", "fr-FR"},
      {"last_screen", "transfers", "lastScreen", "transfers"},
      {"notify_kinds", " failed ", "notifyKinds", "failed"},
      {"spaces_tip_folded", "0", "spacesTipFolded", false},
      {"spaces_tip_folded", "yes", "spacesTipFolded", true},
      {"spaces_view", R"([["a","list"],["b","grid"],["a","grid"]])", "spacesView", R"([["b","grid"],["a","grid"]])"},
      {"spaces_view", R"([["a","table"]])", "spacesView", "[]"},
      {"unknown_key", "1", "closeHides", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(store->set(c.key, c.stored)));
    auto loaded = run(AppSettings::load(*store));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->to_json()[c.json_key], c.expected) << c.key << " = '" << c.stored << "'";
    // The refused text stays stored as it was.
    auto raw = run(store->get(c.key));
    ASSERT_TRUE(raw && *raw);
    EXPECT_EQ(**raw, c.stored);
    // Each case must start from an empty table. Otherwise the "2" stored for close_hides would
    // still be there in the last case, which expects the default true.
    ASSERT_TRUE(store->pool()->run_blocking("clear", [](Conn& conn) { conn.db().exec("DELETE FROM app_settings"); }));
  }
}

TEST(SpacesView, NormalisesOrRefuses) {
  std::string many = "[";
  // Builds 201 pairs with distinct names, f0 to f200, so that none can be dropped as a duplicate
  // and the count alone is over the limit.
  for (int i = 0; i < 201; ++i) many += (i ? "," : "") + std::string(R"(["f)") + std::to_string(i) + R"(","list"])";
  many += "]";
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // For a repeated name the last pair wins and keeps its later place. One bad pair refuses the
  // whole text.
  const Case cases[] = {
      {R"([["a","list"],["b","grid"],["a","grid"]])", R"([["b","grid"],["a","grid"]])"},
      {" [ ] ", "[]"},
      {R"([["quote\"d","list"]])", R"([["quote\"d","list"]])"},
      {many, std::nullopt},
      {R"([["a","table"]])", std::nullopt},
      {R"([["a","list","x"]])", std::nullopt},
      {R"([["a",1]])", std::nullopt},
      {R"({"a":"list"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_spaces_view(c.text), c.expected) << c.text;
  // Cuts at the comma before the last pair, leaving f0 to f199, and puts the closing bracket back.
  EXPECT_TRUE(normalize_spaces_view(many.substr(0, many.rfind(",[")) + "]"));  // exactly 200 pairs pass
}

TEST_F(AppSettingsTest, WritesUpdateTheCachesAndANewOpenPrimesThem) {
  auto store = open();
  // Unknown is distinct from Off: nothing has been stored yet.
  EXPECT_EQ(store->ui_v2_cached(), AppSettingsStore::V2::Unknown);
  EXPECT_FALSE(store->auto_download_mode_chosen_cached());
  auto v2 = run(store->ui_v2_last());
  ASSERT_TRUE(v2);
  EXPECT_FALSE(*v2);

  ASSERT_TRUE(run(store->set("ui_v2_last", "on")));
  EXPECT_EQ(store->ui_v2_cached(), AppSettingsStore::V2::On);
  ASSERT_TRUE(run(store->set("ui_v2_last", "off")));
  EXPECT_EQ(store->ui_v2_cached(), AppSettingsStore::V2::Off);
  // Follows an "off", so the On found after reopening must come from this write.
  ASSERT_TRUE(run(store->set_bool("ui_v2_last", true)));
  ASSERT_TRUE(run(store->set("auto_download_mode_chosen", "1")));
  EXPECT_TRUE(store->auto_download_mode_chosen_cached());
  ASSERT_TRUE(run(store->set_bool("close_hides", false)));

  auto stored = run(store->get("close_hides"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "0");
  // A missing key is a successful read with an empty value, not an error.
  auto missing = run(store->get("no_such_key"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // Nothing is written through this second store, so its cached values can only come from the
  // file.
  auto reopened = open();
  EXPECT_EQ(reopened->ui_v2_cached(), AppSettingsStore::V2::On);
  EXPECT_TRUE(reopened->auto_download_mode_chosen_cached());
  v2 = run(reopened->ui_v2_last());
  ASSERT_TRUE(v2 && *v2);
  EXPECT_TRUE(**v2);
}

TEST_F(AppSettingsTest, AFailedWriteLeavesTheCacheAndCarriesItsLabel) {
  auto store = open();
  // A trigger stands in for any database refusal of the upsert.
  ASSERT_TRUE(store->pool()->run_blocking("trigger", [](Conn& c) {
    // The trigger aborts the insert, and its message becomes the cause behind the store's own
    // label in the error chain.
    c.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON app_settings BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  auto done = run(store->set("ui_v2_last", "1"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().chain(), "upsert app_settings: refused");
  // Had the cache changed before the write succeeded, it would now say On while the table holds no
  // row.
  EXPECT_EQ(store->ui_v2_cached(), AppSettingsStore::V2::Unknown);
}

}  // namespace
}  // namespace vlx::state
