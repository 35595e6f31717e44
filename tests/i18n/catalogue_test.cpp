/*
 * Pins the tray's translation table to a fixed list of keys and English texts, then checks how a
 * text is found in it. The built-in table is read through tray_catalogue and tray_text; a small
 * table parsed from literal JSON goes through lookup, so gaps the full table lacks can be tried.
 */
#include "i18n/catalogue.hpp"

#include <gtest/gtest.h>

#include "i18n/ui_locale.hpp"

namespace vlx::i18n {
namespace {

TEST(TrayCatalogue, CarriesEveryKeyInAllTenLanguagesWithTheEnglishTexts) {
  const std::pair<const char*, const char*> english[] = {
      {"open", "Open Velmora"},
      {"jobs", "Render jobs"},
      {"jobs_rendering", "Render jobs ({n} rendering)"},
      {"plugins", "Plugins"},
      {"plugins_one", "Plugins (1 needs attention)"},
      {"plugins_many", "Plugins ({n} need attention)"},
      {"pause", "Pause transfers"},
      {"resume", "Resume transfers"},
      {"updates", "Check for updates"},
      {"autostart_windows", "Start with Windows"},
      {"autostart_macos", "Open at login"},
      {"autostart_other", "Start at login"},
      {"exit_macos", "Quit Velmora"},
      {"exit_other", "Exit Velmora"},
      {"quit_title", "Quit Velmora?"},
      {"quit_text_one", "1 transfer in progress — quitting will lose it. Quit anyway?"},
      {"quit_text_many", "{n} transfers in progress — quitting will lose them. Quit anyway?"},
      {"quit_anyway", "Quit anyway"},
      {"keep_running", "Keep running"},
      {"first_close",
       "Velmora keeps running in the tray so uploads and downloads continue. Right-click the tray icon to "
       "exit."},
  };
  const auto& catalogue = tray_catalogue();
  // As each listed key must be found below, equal sizes also rule out keys that this list does not
  // name.
  EXPECT_EQ(catalogue.size(), std::size(english));
  for (const auto& [key, text] : english) {
    ASSERT_TRUE(catalogue.contains(key)) << key;
    const auto& translations = catalogue.find(key)->second;
    EXPECT_EQ(translations.at("en-US"), text);
    // Together with the per-tag check below, this leaves no room for a tag outside kUiLocales.
    EXPECT_EQ(translations.size(), kUiLocales.size()) << key;
    for (const auto tag : kUiLocales) {
      ASSERT_TRUE(translations.contains(tag)) << key << " " << tag;
      const auto& translated = translations.find(tag)->second;
      EXPECT_FALSE(translated.empty()) << key << " " << tag;
      // The tray fills in the count; a translation without the placeholder would lose it.
      const bool counted = std::string_view(text).find("{n}") != std::string_view::npos;
      EXPECT_EQ(translated.find("{n}") != std::string::npos, counted) << key << " " << tag;
    }
  }
}

TEST(TrayText, FallsBackToEnglishThenToTheKey) {
  EXPECT_EQ(tray_text("ko", "open"), "Velmora 열기");
  EXPECT_EQ(tray_text("de-DE", "quit_anyway"), "Trotzdem beenden");
  EXPECT_EQ(tray_text("xx", "open"), "Open Velmora");
  EXPECT_EQ(tray_text("ko", "no_such_key"), "no_such_key");

  // Here only_fr has no en-US text and en has nothing else. Asking only_fr for de-DE finds neither
  // the tag nor English and gives the key itself, while asking en for ja stops one step earlier,
  // at English.
  auto partial = parse_catalogue(R"({"only_fr": {"fr-FR": "Seulement"}, "en": {"en-US": "English"}})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(lookup(*partial, "de-DE", "only_fr"), "only_fr");
  EXPECT_EQ(lookup(*partial, "fr-FR", "only_fr"), "Seulement");
  EXPECT_EQ(lookup(*partial, "ja", "en"), "English");
}

TEST(ParseCatalogue, RefusesAnythingButKeysToTaggedTexts) {
  // The last text lacks its outer closing brace; the others are blank or hold the wrong JSON type
  // at one of the three levels.
  for (const char* bad : {"", "[]", R"({"open": "Open"})", R"({"open": {"en-US": 1}})",
                          R"({"open": {"en-US": null}})", R"({"open": {"en-US": "Open"})"}) {
    EXPECT_FALSE(parse_catalogue(bad)) << bad;
  }
  EXPECT_TRUE(parse_catalogue("{}"));
}

}  // namespace
}  // namespace vlx::i18n
