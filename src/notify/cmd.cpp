/*
 * Converts the user's notification choices between stored text, flags and JSON, and reads or
 * changes them in the settings store. A read passes the stored kinds through parse_notify_kinds
 * and format_notify_kinds, so callers get them in one fixed order without duplicates, however they
 * were stored. A change is checked as a whole before its first write and ends with that same read,
 * so its answer comes from the store and not from the arguments.
 */
#include "notify/cmd.hpp"

#include "text.hpp"

namespace vlx::notify {

NotifyKinds parse_notify_kinds(std::string_view text) {
  NotifyKinds kinds;
  std::size_t start = 0;
  for (;;) {
    // "Failed, quoba;" gives the pieces "Failed", "", "quoba" and "", which sets failed and quoba.
    // Empty pieces match no word, so doubled or trailing separators need no special case; after a
    // trailing one start equals the size, which substr still accepts.
    const std::size_t end = text.find_first_of(", ;", start);
    std::string piece(trim_unicode_space(text.substr(start, end == std::string_view::npos ? end : end - start)));
    for (char& c : piece) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (piece == "failed") kinds.failed = true;
    else if (piece == "completed") kinds.completed = true;
    else if (piece == "quoba") kinds.quoba = true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return kinds;
}

// The fixed order of the add calls makes this the normal form: equal NotifyKinds give equal text.
std::string format_notify_kinds(const NotifyKinds& kinds) {
  std::string out;
  auto add = [&out](bool on, std::string_view word) {
    if (!on) return;
    // The comma goes before a word and only after an earlier one, so there is none at either end.
    if (!out.empty()) out += ',';
    out += word;
  };
  add(kinds.failed, "failed");
  add(kinds.completed, "completed");
  add(kinds.quoba, "quoba");
  return out;
}

nlohmann::ordered_json NotifyPrefs::to_json() const {
  nlohmann::ordered_json out;
  out["enabled"] = enabled;
  out["asked"] = asked;
  out["kinds"] = kinds;
  return out;
}

Task<CmdResult<NotifyPrefs>> read_notify_prefs(state::AppSettingsStore& settings) {
  auto loaded = co_await state::AppSettings::load(settings);
  if (!loaded) co_return tl::unexpected(CmdError::from_error(std::move(loaded.error())));
  NotifyPrefs prefs{loaded->notify_enabled, loaded->notify_asked, {}};
  // Parsing and formatting again cleans the stored text: "quoba,Failed,failed" becomes
  // "failed,quoba", and the loop below can split at plain commas.
  const std::string text = format_notify_kinds(parse_notify_kinds(loaded->notify_kinds));
  std::size_t start = 0;
  // Without the empty check, a text with no kinds would put one empty string into the list.
  while (!text.empty()) {
    const std::size_t comma = text.find(',', start);
    prefs.kinds.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  co_return prefs;
}

Task<CmdResult<NotifyPrefs>> notify_prefs_set(state::AppSettingsStore& settings, std::optional<bool> enabled,
                                              std::optional<std::vector<std::string>> kinds,
                                              std::optional<bool> asked) {
  // An absent list leaves the stored kinds alone, while a list given empty switches every kind
  // off.
  if (kinds) {
    for (const auto& kind : *kinds) {
      if (kind != "failed" && kind != "completed" && kind != "quoba") {
        co_return tl::unexpected(CmdError::make("settings.invalid-notify-kind",
                                                "unknown notification kind " + nlohmann::json(kind).dump()));
      }
    }
    std::string joined;
    for (const auto& kind : *kinds) {
      if (!joined.empty()) joined += ',';
      joined += kind;
    }
    auto stored = co_await settings.set(std::string(state::setting_key::notify_kinds),
                                        format_notify_kinds(parse_notify_kinds(joined)));
    if (!stored) co_return tl::unexpected(CmdError::from_error(std::move(stored.error())));
  }
  // The settings are written one by one and the first failure returns, so values written before it
  // are not put back here.
  if (enabled) {
    auto stored = co_await settings.set_bool(std::string(state::setting_key::notify_enabled), *enabled);
    if (!stored) co_return tl::unexpected(CmdError::from_error(std::move(stored.error())));
  }
  if (asked) {
    auto stored = co_await settings.set_bool(std::string(state::setting_key::notify_asked), *asked);
    if (!stored) co_return tl::unexpected(CmdError::from_error(std::move(stored.error())));
  }
  co_return co_await read_notify_prefs(settings);
}

std::string notify_permission_request() { return "granted"; }

}  // namespace vlx::notify
