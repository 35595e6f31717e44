/*
 * Exercises the last-screen and UI-flag functions directly, without the dispatcher, over a real
 * settings database. The path check is tested alone as a plain function; the other tests seed a
 * row with put, call the function through run, and look at the raw row with stored. Failures are
 * provoked by changing the table with SQL, after any seeding that needs it intact. A failed set
 * returns its error to the caller, while failed reads and a failed forget show up as captured
 * warnings.
 */
#include <gtest/gtest.h>

#include "last_screen.hpp"
#include "settings_fixture.hpp"
#include "ui_flag.hpp"

namespace vlx {
namespace {

using vlx::testing::LogCapture;

// Matching is exact: no trimming, case folding, trailing slash or query. A job number has no
// leading zero and at most 12 digits, so twelve nines pass and thirteen do not.
TEST(IsV2Screen, AcceptsTheScreensAndJobPathsExactly) {
  const std::pair<std::string, bool> cases[] = {
      {"/jobs", true},       {"/assistant", true},
      {"/spaces", true},     {"/transfers", true},
      {"/dcc-setup", true},  {"/settings", true},
      {"/jobs/1", true},     {"/jobs/" + std::string(12, '9'), true},
      {"/jobs/", false},     {"/jobs/0123", false},
      {"/jobs/0", false},    {"/jobs/" + std::string(13, '9'), false},
      {"/jobs/12a", false},  {"/jobs/-1", false},
      {"/jobs/", false},     {"/jobs/", false},
      {"/settings/", false}, {"/jobs/7/", false},
      {"/JOBS", false},      {"/jobs?x=1", false},
      {" /jobs", false},     {"", false},
      {"/", false},
  };
  for (const auto& [path, accepted] : cases) EXPECT_EQ(is_v2_screen(path).has_value(), accepted) << path;
}

class UiSupportTest : public vlx::testing::SettingsTest {};

TEST_F(UiSupportTest, LastScreenRoundTripAndStaleValues) {
  EXPECT_EQ(run(last_screen_get(*settings_)), "");
  auto set = run(last_screen_set(*settings_, "/jobs/42"));
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, "/jobs/42");
  EXPECT_EQ(run(last_screen_get(*settings_)), "/jobs/42");
  // A path an older front end stored is not offered, and stays stored.
  put("last_screen", "/render/board");
  EXPECT_EQ(run(last_screen_get(*settings_)), "");
  EXPECT_EQ(stored("last_screen"), "/render/board");

  // Forgetting stores an empty string and keeps the row: a deleted row would read back as nullopt
  // here.
  run(forget_last_screen(*settings_));
  EXPECT_EQ(stored("last_screen"), "");
}

TEST_F(UiSupportTest, LastScreenSetRefusesAnythingButAV2ScreenAsReceived) {
  // A valid value is seeded first so that the final check can tell a refused write from one that
  // cleared or replaced the row.
  put("last_screen", "/spaces");
  for (const char* path : {" /jobs", "/jobs/", "/transfers/", "/Settings"}) {
    auto set = run(last_screen_set(*settings_, path));
    ASSERT_FALSE(set) << path;
    EXPECT_EQ(set.error(), CmdError("settings.invalid-screen", "last_screen_set: not a v2 screen"));
  }
  EXPECT_EQ(stored("last_screen"), "/spaces");
}

TEST_F(UiSupportTest, LastScreenStoreFailures) {
  put("last_screen", "/spaces");
  // Must follow the put above, which would fail too. The trigger fires before the insert part of
  // an upsert, so even the existing last_screen row cannot be updated.
  refuse_writes();
  LogCapture capture;
  auto set = run(last_screen_set(*settings_, "/jobs"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), CmdError("internal", "upsert app_settings: disk I/O error"));

  run(forget_last_screen(*settings_));
  // Exactly one warning after both calls: the failed set logged none.
  ASSERT_EQ(
      capture.warnings(),
      std::vector<std::string>{
          R"(last_screen: could not forget the stored screen error="upsert app_settings: disk I/O error")"});

  lose_table();
  EXPECT_EQ(run(last_screen_get(*settings_)), "");
  const auto warnings = capture.warnings();
  // The capture accumulates, so index 0 is still the forget warning and index 1 belongs to the
  // failed read.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(
      warnings[1].starts_with(R"(last_screen: could not read (default screen) error="select app_settings: )"))
      << warnings[1];
}

TEST_F(UiSupportTest, UiV2FlagAsStored) {
  EXPECT_EQ(run(read_ui_v2_flag(*settings_)).to_json().dump(), R"({"ui_v2":false,"known":false})");
  // Each pair is {ui_v2, known}. Any stored value makes the flag known, even an empty one; " yes "
  // counts as on despite its spaces, but "TRUE" does not.
  const std::pair<const char*, UiV2Flag> cases[] = {
      {"1", {true, true}},  {" yes ", {true, true}}, {"on", {true, true}},
      {"0", {false, true}}, {"TRUE", {false, true}}, {"", {false, true}},
  };
  for (const auto& [value, flag] : cases) {
    put("ui_v2_last", value);
    EXPECT_EQ(run(read_ui_v2_flag(*settings_)), flag) << value;
  }
  // The loop's last case left an empty string in the row, hence known is true here, unlike before
  // the first put.
  EXPECT_EQ(run(read_ui_v2_flag(*settings_)).to_json().dump(), R"({"ui_v2":false,"known":true})");

  lose_table();
  LogCapture capture;
  // An unreadable table gives the same flag as a row that was never written.
  EXPECT_EQ(run(read_ui_v2_flag(*settings_)), (UiV2Flag{false, false}));
  const auto warnings = capture.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(R"(ui_flag: could not read ui_v2_last (legacy tree) error=")"))
      << warnings[0];
}

}  // namespace
}  // namespace vlx
