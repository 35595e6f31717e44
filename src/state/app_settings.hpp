// The user's preferences and a few account markers, as key and value rows of `app_settings`.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "runtime.hpp"
#include "state/db.hpp"

namespace vlx::state {

// Stored keys of `app_settings`.
namespace setting_key {
inline constexpr std::string_view close_hides = "close_hides";
inline constexpr std::string_view first_close_toast_shown = "first_close_toast_shown";
inline constexpr std::string_view autostart_seeded = "autostart_seeded";
inline constexpr std::string_view auto_manage_plugins = "auto_manage_plugins";
inline constexpr std::string_view auto_manage_intro_shown = "auto_manage_intro_shown";
inline constexpr std::string_view share_plugin_status = "share_plugin_status";
inline constexpr std::string_view ui_locale = "ui_locale";
inline constexpr std::string_view ui_theme = "ui_theme";
inline constexpr std::string_view last_screen = "last_screen";
inline constexpr std::string_view notify_enabled = "notify_enabled";
inline constexpr std::string_view notify_asked = "notify_asked";
inline constexpr std::string_view notify_kinds = "notify_kinds";
inline constexpr std::string_view upload_overwrite = "upload_overwrite";
inline constexpr std::string_view upload_keep_local_path = "upload_keep_local_path";
inline constexpr std::string_view spaces_tip_folded = "spaces_tip_folded";
inline constexpr std::string_view spaces_view = "spaces_view";
// Kept outside `AppSettings`.
inline constexpr std::string_view ui_v2_last = "ui_v2_last";
inline constexpr std::string_view auto_download_mode_chosen = "auto_download_mode_chosen";
inline constexpr std::string_view bell_owner = "bell_owner";
inline constexpr std::string_view last_screen_owner = "last_screen_owner";
inline constexpr std::string_view realtime_owner = "realtime_owner";
inline constexpr std::string_view install_id = "install_id";
// Followed by the owner's account key: the project lease the account's uploads hold ({"token", "prefix",
// "expiry"}), kept so that a client killed mid-upload carries on with its own lease after the restart.
inline constexpr std::string_view upload_lease_of = "upload_lease:";
}  // namespace setting_key

// The flag rule: true only for the trimmed texts "1", "on", "yes" and "true" (case-sensitive).
[[nodiscard]] bool flag_value(std::string_view text);

// The compact form of a valid spaces view (an array of at most 200 [folder, "list"|"grid"] pairs, a later pair
// for a folder replacing an earlier one and moving to the end), or none when the text is refused.
[[nodiscard]] std::optional<std::string> normalize_spaces_view(std::string_view text);

class AppSettingsStore;

// The sixteen preferences with their defaults (a default-built record is `AppSettings::default`).
struct AppSettings {
  bool close_hides = true;
  bool first_close_toast_shown = false;
  bool autostart_seeded = false;
  bool auto_manage_plugins = true;
  bool auto_manage_intro_shown = false;
  bool share_plugin_status = true;
  std::string ui_locale;
  std::string ui_theme = "dark";
  std::string last_screen;
  bool notify_enabled = false;
  bool notify_asked = false;
  std::string notify_kinds = "failed,completed,quoba";
  std::string upload_overwrite = "overwrite";
  bool upload_keep_local_path = false;
  std::optional<bool> spaces_tip_folded;
  std::string spaces_view = "[]";

  // Every row applied over the defaults; unknown keys are ignored and unusable values keep the default.
  [[nodiscard]] static Task<Result<AppSettings>> load(AppSettingsStore& store);
  // Applies one stored row by its field's reading rule.
  void apply(std::string_view key, std::string_view value);

  // The JSON form: the sixteen camelCase keys in field order; spacesView as a string holding compact JSON.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

class AppSettingsStore {
 public:
  // The cached ui_v2_last byte.
  enum class V2 : std::uint8_t { Unknown = 0, Off = 1, On = 2 };

  // Opens the pool (synchronous FULL), applies the schema and primes the two cached flags.
  [[nodiscard]] static Task<Result<std::shared_ptr<AppSettingsStore>>> open(std::filesystem::path db_path);

  [[nodiscard]] Task<Result<std::optional<std::string>>> get(std::string key);
  // Upserts; a write of ui_v2_last or auto_download_mode_chosen also updates its cache once it succeeded.
  [[nodiscard]] Task<Status> set(std::string key, std::string value);
  [[nodiscard]] Task<Status> set_bool(std::string key, bool value);
  // Inserts the row only when the key has none: a value stored meanwhile by someone else stays.
  [[nodiscard]] Task<Status> insert_if_absent(std::string key, std::string value);
  // Deletes the key's row (none stored: nothing happens); the cached flags are left as they are.
  [[nodiscard]] Task<Status> remove(std::string key);
  // The stored ui_v2_last by the flag rule; none when the key is absent.
  [[nodiscard]] Task<Result<std::optional<bool>>> ui_v2_last();

  [[nodiscard]] V2 ui_v2_cached() const { return static_cast<V2>(ui_v2_.load()); }
  [[nodiscard]] bool ui_v2_cached_on() const { return ui_v2_cached() == V2::On; }
  [[nodiscard]] bool auto_download_mode_chosen_cached() const { return auto_download_mode_chosen_.load(); }
  // The auto-download mode command writes the key with its own statement and then sets the cache directly.
  void set_auto_download_mode_chosen_cached(bool value) { auto_download_mode_chosen_.store(value); }

  [[nodiscard]] const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  explicit AppSettingsStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  Task<void> prime_caches();

  std::shared_ptr<Pool> pool_;
  std::atomic<std::uint8_t> ui_v2_{0};
  std::atomic<bool> auto_download_mode_chosen_{false};
};

}  // namespace vlx::state
