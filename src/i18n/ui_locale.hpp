// The UI language of the texts the back end shows itself (tray, quit dialog, OS notifications): the user's
// choice when it is one of the supported tags, else the machine's language.
#pragma once

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "runtime.hpp"
#include "state/app_settings.hpp"

namespace vlx::i18n {

inline constexpr std::array<std::string_view, 10> kUiLocales = {"en-US", "vn",    "ja",    "de-DE", "es-ES",
                                                                "fr-FR", "pt-PT", "it-IT", "ko",    "tr-TR"};
inline constexpr std::string_view kFallbackLocale = "en-US";

// Byte for byte; callers trim first.
[[nodiscard]] bool is_ui_locale(std::string_view tag);

// The tag in force: a supported stored choice (trimmed), else the machine language's two-letter code mapped
// to its tag, else "en-US".
[[nodiscard]] std::string resolve_ui_locale(std::optional<std::string_view> machine,
                                            std::optional<std::string_view> chosen);

// The user's first preferred language from the locale environment: the first entry of LANGUAGE, else the
// messages locale (LC_ALL, LC_MESSAGES, LANG); none when unset or the "C"/"POSIX" locale. `env` reads one
// variable.
[[nodiscard]] std::optional<std::string> machine_language_from(
    const std::function<const char*(const char* name)>& env);
[[nodiscard]] std::optional<std::string> machine_language();

struct UiLocaleState {
  std::optional<std::string> detected;  // the machine's language as reported
  std::string effective;                // always one of the ten tags
  std::optional<std::string> chosen;    // the stored choice when supported

  // {"detected", "effective", "chosen"}, in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  friend bool operator==(const UiLocaleState&, const UiLocaleState&) = default;
};

// Unreadable settings are logged and read as no choice.
[[nodiscard]] Task<UiLocaleState> ui_locale_state(state::AppSettingsStore& settings,
                                                  std::optional<std::string> machine);

// The language of the back end's own texts, or none while the v2 interface is off or unknown (callers then
// use English).
[[nodiscard]] Task<std::optional<std::string>> current_ui_locale(state::AppSettingsStore& settings,
                                                                 std::optional<std::string> machine);

// How a new choice reaches the tray: the lifecycle registers one with the dispatcher's state at start-up, so
// the tray menu is rebuilt in the chosen language; `run` only starts the rebuild and returns. Without one (no
// tray) nothing is rebuilt.
struct TrayRefresh {
  std::function<void()> run;
};

// Stores the choice (a blank or absent tag clears it), rebuilds the tray texts and answers the new state.
// "settings.invalid-locale" for an unsupported tag, with nothing stored.
[[nodiscard]] Task<CmdResult<UiLocaleState>> ui_locale_set(state::AppSettingsStore& settings,
                                                           std::optional<std::string> tag,
                                                           std::optional<std::string> machine,
                                                           const std::function<void()>& refresh_tray);

}  // namespace vlx::i18n
