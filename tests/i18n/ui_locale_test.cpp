/*
 * Checks how the interface language is settled from two inputs, a stored choice and the machine's
 * own language, and how that choice is read, written and applied to tray texts. The first tests
 * are plain tables over pure functions. The rest run against a settings store from the fixture,
 * seeding it with put and driving the calls with run, and some break the store on purpose to see
 * which failures are tolerated and which are returned.
 */
#include "i18n/ui_locale.hpp"

#include <gtest/gtest.h>

#include <map>

#include "../lib/settings_fixture.hpp"
#include "i18n/catalogue.hpp"

namespace vlx::i18n {
namespace {

using vlx::testing::LogCapture;

TEST(ResolveUiLocale, ChoiceFirstThenTheMachinesLanguage) {
  using Opt = std::optional<std::string_view>;
  struct Case {
    Opt machine;
    Opt chosen;
    const char* expected;
  };
  // The two inputs are matched differently. The machine's value is matched loosely: case,
  // surrounding blanks, region and suffix do not matter, so pt-BR lands on pt-PT, and an unknown
  // language gives en-US. The choice is trimmed but must otherwise be an exact supported tag, so
  // de and DE-de are passed over and ja_JP decides.
  const Case cases[] = {
      {"vi-VN", {}, "vn"},
      {"pt-BR", {}, "pt-PT"},
      {"en-GB", {}, "en-US"},
      {"ja_JP.UTF-8", {}, "ja"},
      {"KO", {}, "ko"},
      {"de@euro", {}, "de-DE"},
      {" tr_TR ", {}, "tr-TR"},
      {"it", {}, "it-IT"},
      {"es_ES.UTF-8", {}, "es-ES"},
      {"fr-CA", {}, "fr-FR"},
      {"zh-Hans-CN", {}, "en-US"},
      {"fil", {}, "en-US"},
      {"", {}, "en-US"},
      {{}, {}, "en-US"},
      {"ja_JP", " de-DE ", "de-DE"},
      {"ja_JP", "de", "ja"},
      {"ja_JP", "DE-de", "ja"},
      {{}, "tr-TR", "tr-TR"},
      {"fr_FR", "", "fr-FR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_ui_locale(c.machine, c.chosen), c.expected)
        << (c.machine ? *c.machine : "none") << " / " << (c.chosen ? *c.chosen : "none");
  }
}

TEST(MachineLanguage, FirstPreferenceOfTheLocaleEnvironment) {
  using Env = std::map<std::string, std::string>;
  // LANGUAGE outranks the other variables and its first non-empty entry wins, so ":fr_FR:" gives
  // fr_FR. Next come LC_ALL, LC_MESSAGES and LANG, where an empty value counts as unset. A C
  // locale wins even over LANGUAGE=de and yields no language.
  const std::pair<Env, std::optional<std::string>> cases[] = {
      {{{"LANGUAGE", "de_DE:en"}, {"LANG", "en_US.UTF-8"}}, "de_DE"},
      {{{"LANGUAGE", ":fr_FR:"}, {"LANG", "en_US.UTF-8"}}, "fr_FR"},
      {{{"LC_ALL", "ja_JP.UTF-8"}, {"LC_MESSAGES", "ko_KR"}, {"LANG", "en_US"}}, "ja_JP.UTF-8"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "ko_KR.UTF-8"}, {"LANG", "en_US"}}, "ko_KR.UTF-8"},
      {{{"LANG", "pt_BR.UTF-8"}}, "pt_BR.UTF-8"},
      {{{"LANGUAGE", "it"}}, "it"},
      // The C locale asks for untranslated texts.
      {{{"LANGUAGE", "de"}, {"LC_ALL", "C"}}, std::nullopt},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LANG", "POSIX"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [env, expected] : cases) {
    const auto language = machine_language_from([&](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(language, expected) << (env.empty() ? "(empty)"
                                                  : env.begin()->first + "=" + env.begin()->second);
  }
}

class UiLocaleTest : public vlx::testing::SettingsTest {};

TEST_F(UiLocaleTest, StateReportsDetectedEffectiveAndChosen) {
  // The detected field keeps the machine's raw value, as in vi_VN.UTF-8 below, while effective and
  // chosen hold supported tags.
  EXPECT_EQ(run(ui_locale_state(*settings_, std::nullopt)).to_json().dump(),
            R"({"detected":null,"effective":"en-US","chosen":null})");
  put("ui_locale", "  de-DE ");
  EXPECT_EQ(run(ui_locale_state(*settings_, "vi_VN.UTF-8")).to_json().dump(),
            R"({"detected":"vi_VN.UTF-8","effective":"de-DE","chosen":"de-DE"})");
  // A stored tag that is not supported reads as no choice.
  put("ui_locale", "de");
  EXPECT_EQ(run(ui_locale_state(*settings_, "vi_VN.UTF-8")),
            (UiLocaleState{"vi_VN.UTF-8", "vn", std::nullopt}));
}

TEST_F(UiLocaleTest, UnreadableSettingsFollowTheMachineWithAWarning) {
  put("ui_locale", "ko");
  // With the table gone the stored ko cannot be read, so the state must come from ja_JP alone and
  // the failure shows up just in the log.
  lose_table();
  LogCapture capture;
  EXPECT_EQ(run(ui_locale_state(*settings_, "ja_JP")), (UiLocaleState{"ja_JP", "ja", std::nullopt}));
  const auto warnings = capture.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  // Compares a prefix, leaving the rest of the database message open.
  EXPECT_TRUE(
      warnings[0].starts_with("i18n: could not read ui_locale (following the machine) error="
                              "\"select app_settings: no such table: app_settings"))
      << warnings[0];
}

TEST_F(UiLocaleTest, SetStoresTheTrimmedTagOrClearsItAndRefreshesTheTray) {
  struct Case {
    std::optional<std::string> tag;
    std::string stored;
    const char* answer;
  };
  // The rows share one store and run in order, so the blank tag has to clear the ko written before
  // it, and the missing tag has to clear tr-TR.
  const Case cases[] = {
      {" ko ", "ko", R"({"detected":"fr_FR","effective":"ko","chosen":"ko"})"},
      {"   ", "", R"({"detected":"fr_FR","effective":"fr-FR","chosen":null})"},
      {"tr-TR", "tr-TR", R"({"detected":"fr_FR","effective":"tr-TR","chosen":"tr-TR"})"},
      {std::nullopt, "", R"({"detected":"fr_FR","effective":"fr-FR","chosen":null})"},
  };
  for (const auto& c : cases) {
    int refreshed = 0;
    auto answer = run(ui_locale_set(*settings_, c.tag, "fr_FR", [&] { ++refreshed; }));
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->to_json().dump(), c.answer);
    EXPECT_EQ(stored("ui_locale"), c.stored);
    // Clearing the choice refreshes the tray just as setting one does, once per call.
    EXPECT_EQ(refreshed, 1);
  }
}

TEST_F(UiLocaleTest, SetRefusesUnsupportedTagsAndKeepsTheChoice) {
  put("ui_locale", "ko");
  // The message quotes the tag after trimming, with quotes and backslashes escaped: " ko-KR " is
  // reported as "ko-KR".
  const std::pair<const char*, const char*> cases[] = {
      {"de", R"(unsupported UI locale "de")"},
      {" ko-KR ", R"(unsupported UI locale "ko-KR")"},
      {"EN-us", R"(unsupported UI locale "EN-us")"},
      {"x\"y\\z", R"(unsupported UI locale "x\"y\\z")"},
  };
  for (const auto& [tag, message] : cases) {
    int refreshed = 0;
    auto answer = run(ui_locale_set(*settings_, tag, std::nullopt, [&] { ++refreshed; }));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), CmdError("settings.invalid-locale", message));
    EXPECT_EQ(refreshed, 0);
  }
  EXPECT_EQ(stored("ui_locale"), "ko");
}

TEST_F(UiLocaleTest, SetFailsWithTheStoresErrorWhenTheWriteFails) {
  refuse_writes();
  int refreshed = 0;
  auto answer = run(ui_locale_set(*settings_, "ja", std::nullopt, [&] { ++refreshed; }));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "internal");
  EXPECT_EQ(answer.error().message, "upsert app_settings: disk I/O error");
  // The refresh must wait for a successful write, or the tray would be redrawn for a choice that
  // was not stored.
  EXPECT_EQ(refreshed, 0);
}

TEST_F(UiLocaleTest, BackEndTextsFollowTheChoiceOnlyUnderTheV2Interface) {
  put("ui_locale", "ko");
  // Reads the settings afresh on each call, so every put below takes effect at once. No tag means
  // the older interface is in use, and the text is then English.
  auto tray_open = [&] {
    const auto tag = run(current_ui_locale(*settings_, "de_DE.UTF-8"));
    return tray_text(tag.value_or("en-US"), "open");
  };
  // No account has signed in yet.
  EXPECT_EQ(run(current_ui_locale(*settings_, "de_DE.UTF-8")), std::nullopt);
  EXPECT_EQ(tray_open(), "Open Velmora");
  // A stored "0" acts like the absent flag: the ko choice stays in the store but is ignored.
  put("ui_v2_last", "0");
  EXPECT_EQ(tray_open(), "Open Velmora");
  put("ui_v2_last", "1");
  EXPECT_EQ(run(current_ui_locale(*settings_, "de_DE.UTF-8")), "ko");
  EXPECT_EQ(tray_open(), "Velmora 열기");
  // Without a choice the machine's language applies.
  put("ui_locale", "");
  EXPECT_EQ(tray_open(), "Velmora öffnen");
}

}  // namespace
}  // namespace vlx::i18n
