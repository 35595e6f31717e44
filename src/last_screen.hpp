// The screen the front end reopens at start: the last v2 screen it reported, kept in the settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "runtime.hpp"
#include "state/app_settings.hpp"

namespace vlx {

// The path when it is a v2 screen: one of the six screen paths, or "/jobs/" and 1 to 12 digits not starting
// with 0. Compared byte for byte: no trailing slash, query, blanks or other case.
[[nodiscard]] std::optional<std::string_view> is_v2_screen(std::string_view path);

// The stored screen when it is still a v2 screen, else "" (also when the settings cannot be read; logged).
[[nodiscard]] Task<std::string> last_screen_get(state::AppSettingsStore& settings);
// Stores `path` exactly as given; "settings.invalid-screen" when it is no v2 screen.
[[nodiscard]] Task<CmdResult<std::string>> last_screen_set(state::AppSettingsStore& settings,
                                                           std::string path);
// Drops the stored screen (the account changed); a failure is logged, never returned.
[[nodiscard]] Task<void> forget_last_screen(state::AppSettingsStore& settings);

}  // namespace vlx
