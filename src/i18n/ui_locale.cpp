/*
 * Decides which UI language tag applies from the stored setting and the language the environment
 * reports. machine_language_from supplies the machine side, resolve_ui_locale merges the two, and
 * the coroutines load or store the setting around it. They take the machine language as a
 * parameter, so they never touch the environment themselves.
 */
#include "i18n/ui_locale.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "debug_text.hpp"
#include "log.hpp"
#include "ui_flag.hpp"
#include "text.hpp"

namespace vlx::i18n {
namespace {

// Lower-case two-letter codes mapped to members of kUiLocales. Code and tag can differ, as "vi"
// and "vn" do. English has no row because the fallback already yields "en-US".
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kLanguageTags = {{
    {"vi", "vn"},
    {"ja", "ja"},
    {"de", "de-DE"},
    {"es", "es-ES"},
    {"fr", "fr-FR"},
    {"pt", "pt-PT"},
    {"it", "it-IT"},
    {"ko", "ko"},
    {"tr", "tr-TR"},
}};

// The quoted form of a tag in an error message.
std::string quoted(std::string_view text) { return debug_quoted(text); }

// Codeset and modifier are cut first, so "C.UTF-8" counts as the C locale; a name without either
// is compared whole.
bool c_locale(std::string_view locale) {
  const auto base = locale.substr(0, locale.find_first_of(".@"));
  return base == "C" || base == "POSIX";
}

}  // namespace

bool is_ui_locale(std::string_view tag) { return std::ranges::find(kUiLocales, tag) != kUiLocales.end(); }

std::string resolve_ui_locale(std::optional<std::string_view> machine,
                              std::optional<std::string_view> chosen) {
  if (chosen) {
    // An unsupported choice is no error: it falls through to the machine's language.
    if (const auto tag = trim_ascii(*chosen); is_ui_locale(tag)) return std::string(tag);
  }
  if (!machine) return std::string(kFallbackLocale);
  auto language = trim_ascii(*machine);
  // The region is dropped: "pt_BR.UTF-8" becomes "pt" and ends as "pt-PT".
  language = language.substr(0, language.find_first_of("-_.@"));
  // A longer code such as "fil" takes the fallback instead of being matched by its first two
  // letters.
  if (language.size() != 2) return std::string(kFallbackLocale);
  std::string lower(language);
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  for (const auto& [code, tag] : kLanguageTags) {
    if (lower == code) return std::string(tag);
  }
  return std::string(kFallbackLocale);
}

std::optional<std::string> machine_language_from(const std::function<const char*(const char* name)>& env) {
  const auto value = [&](const char* name) -> std::string_view {
    const char* v = env(name);
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  std::string_view locale;
  // An empty variable counts as unset, so the search goes on; if all three are empty, `locale`
  // stays empty.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = value(name);
    if (!locale.empty()) break;
  }
  // As gettext: the C locale means untranslated, whatever LANGUAGE lists.
  if (!locale.empty() && c_locale(locale)) return std::nullopt;
  std::string_view list = value("LANGUAGE");
  while (!list.empty()) {
    const auto entry = list.substr(0, list.find(':'));
    if (!entry.empty()) return std::string(entry);
    // Reached only for an empty entry, so it drops one leading colon: ":de:fr" becomes "de:fr",
    // and the next round returns "de".
    list.remove_prefix(std::min(list.size(), entry.size() + 1));
  }
  if (locale.empty()) return std::nullopt;
  return std::string(locale);
}

std::optional<std::string> machine_language() {
  return machine_language_from([](const char* name) { return std::getenv(name); });
}

// Absent values are written as null, so the three members are present in every answer.
nlohmann::ordered_json UiLocaleState::to_json() const {
  nlohmann::ordered_json out;
  out["detected"] = detected ? nlohmann::ordered_json(*detected) : nlohmann::ordered_json();
  out["effective"] = effective;
  out["chosen"] = chosen ? nlohmann::ordered_json(*chosen) : nlohmann::ordered_json();
  return out;
}

Task<UiLocaleState> ui_locale_state(state::AppSettingsStore& settings, std::optional<std::string> machine) {
  std::optional<std::string> chosen;
  auto loaded = co_await state::AppSettings::load(settings);
  if (!loaded) {
    VLX_WARN_F(log::fields("error", loaded.error().chain()),
               "i18n: could not read ui_locale (following the machine)");
  } else if (const auto tag = trim_ascii(loaded->ui_locale); is_ui_locale(tag)) {
    chosen = std::string(tag);
  }
  UiLocaleState state;
  // Resolved before the moves below, because it reads views of both strings.
  state.effective = resolve_ui_locale(machine, chosen);
  state.detected = std::move(machine);
  state.chosen = std::move(chosen);
  co_return state;
}

Task<std::optional<std::string>> current_ui_locale(state::AppSettingsStore& settings,
                                                   std::optional<std::string> machine) {
  const auto flag = co_await read_ui_v2_flag(settings);
  // Checked before the settings are loaded, so no language is worked out while the flag is not on.
  if (!flag.on()) co_return std::nullopt;
  std::optional<std::string> chosen;
  // A failed load leaves no choice and the machine decides. The stored text is passed on
  // unchecked, since resolve_ui_locale trims and validates it.
  if (auto loaded = co_await state::AppSettings::load(settings)) chosen = std::move(loaded->ui_locale);
  co_return resolve_ui_locale(machine, chosen);
}

Task<CmdResult<UiLocaleState>> ui_locale_set(state::AppSettingsStore& settings,
                                             std::optional<std::string> tag,
                                             std::optional<std::string> machine,
                                             const std::function<void()>& refresh_tray) {
  std::string value;
  if (tag) {
    const auto trimmed = trim_ascii(*tag);
    if (!trimmed.empty() && !is_ui_locale(trimmed)) {
      co_return tl::unexpected(
          CmdError::make("settings.invalid-locale", "unsupported UI locale " + quoted(trimmed)));
    }
    // Clearing stores an empty string, which is no supported tag and therefore reads back as no
    // choice.
    value = trimmed;
  }
  auto stored = co_await settings.set(std::string(state::setting_key::ui_locale), std::move(value));
  if (!stored) co_return tl::unexpected(CmdError::from_error(std::move(stored.error())));
  // The state is loaded again after the write, so the answer shows what the store now holds.
  auto answer = co_await ui_locale_state(settings, std::move(machine));
  // Comes after the successful write, so that a rebuild reading the setting finds the new choice.
  // An empty function is skipped.
  if (refresh_tray) refresh_tray();
  co_return answer;
}

}  // namespace vlx::i18n
