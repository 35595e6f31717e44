// The user's notification choices (settings notify_enabled, notify_asked, notify_kinds) and the front end's three
// notification commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "runtime.hpp"
#include "state/app_settings.hpp"

namespace vlx::notify {

// The kinds of notification wanted: failed render jobs, finished render jobs, the assistant asking.
struct NotifyKinds {
  bool failed = false;
  bool completed = false;
  bool quoba = false;
  friend bool operator==(const NotifyKinds&, const NotifyKinds&) = default;
};

// Split at commas, blanks and semicolons; each piece trimmed and lower-cased (ASCII); unknown pieces ignored.
[[nodiscard]] NotifyKinds parse_notify_kinds(std::string_view text);
// "failed,completed,quoba" with the absent ones left out; the empty text for none.
[[nodiscard]] std::string format_notify_kinds(const NotifyKinds& kinds);

struct NotifyPrefs {
  bool enabled = false;
  bool asked = false;
  std::vector<std::string> kinds;

  // {"enabled", "asked", "kinds"}, in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// A settings load error is answered "internal" with its causes.
[[nodiscard]] Task<CmdResult<NotifyPrefs>> read_notify_prefs(state::AppSettingsStore& settings);

// Every kinds entry must be exactly "failed", "completed" or "quoba" ("settings.invalid-notify-kind", nothing
// written); then kinds, enabled and asked are written, each when given, and the preferences read back.
[[nodiscard]] Task<CmdResult<NotifyPrefs>> notify_prefs_set(state::AppSettingsStore& settings,
                                                            std::optional<bool> enabled,
                                                            std::optional<std::vector<std::string>> kinds,
                                                            std::optional<bool> asked);

// Linux shows no prompt: the answer is always "granted".
[[nodiscard]] std::string notify_permission_request();

}  // namespace vlx::notify
