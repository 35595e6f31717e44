// The client's life beside its window: the tray icon and menu, its clicks, the count of transfers a quit would cut,
// the guard that asks before such a quit, and the first appearance of the window. `setup_lifecycle` wires it once
// from the start-up; the rest runs on the shell's main thread (clicks, exit requests, dialog answers) and on the
// asynchronous runtime (refreshes, the quit-ask timer, commands).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "ipc/state_registry.hpp"
#include "platform/autostart.hpp"
#include "platform/shell.hpp"
#include "runtime.hpp"
#include "transport/async_semaphore.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::lifecycle {

// ---- Hooks that later parts of the client fill (registered in the state registry by type) ----

// The attention count of the latest automatic plug-in management run; the tray reads 0 without one.
struct PluginAttention {
  std::function<std::uint64_t()> read;
};
// Queues one automatic plug-in management run ("interval", "toggle_on") and returns at once.
struct AutoManageSpawn {
  std::function<void(std::string_view trigger)> spawn;
};
// The plug-in state reporter's sharing switch: publishing wakes its watchers, changed or not.
struct PluginSharingSwitch {
  std::function<void(bool)> publish;
};
// One plug-in submission as the census sees it.
struct SubmissionEntry {
  std::string scene_name;
  std::string state;
};
// The submission registry's snapshot, in registry order.
struct SubmissionCensusSource {
  std::function<std::vector<SubmissionEntry>()> snapshot;
};

// ---- Tray texts ----

inline constexpr std::string_view kTrayId = "vlx-main-tray";
inline constexpr std::string_view kTrayTooltip = "Velmora";

namespace item {
inline constexpr std::string_view open = "lifecycle.open";
inline constexpr std::string_view jobs = "lifecycle.jobs";
inline constexpr std::string_view plugins = "lifecycle.plugins";
inline constexpr std::string_view pause = "lifecycle.pause";
inline constexpr std::string_view updates = "lifecycle.updates";
inline constexpr std::string_view autostart = "lifecycle.autostart";
inline constexpr std::string_view exit = "lifecycle.exit";
inline constexpr std::string_view hide = "lifecycle.hide";
}  // namespace item

struct TrayLabels {
  std::string open;
  std::string jobs;
  std::string plugins;
  std::string pause;
  std::string updates;
  std::string autostart;
  std::string exit;

  friend bool operator==(const TrayLabels&, const TrayLabels&) = default;
};

// The seven texts in the language `tag` (none: the built-in English). This desktop has no menu bar: the start-at-login
// and exit items read as they do on other desktops ("Start at login", "Exit Velmora").
[[nodiscard]] TrayLabels tray_labels(const std::optional<std::string>& tag, std::uint64_t rendering,
                                     std::uint64_t plugins, bool paused);

// The ten menu entries in their order.
[[nodiscard]] std::vector<platform::TrayEntry> tray_entries(const TrayLabels& labels, bool paused, bool autostart);

// ---- Transfers census ----

struct TransfersCensus {
  std::vector<std::string> plugin;
  std::uint64_t ups = 0;
  std::uint64_t downs = 0;
  std::uint64_t autos = 0;

  // Scene names + uploads + downloads; auto-downloads are among the downloads.
  [[nodiscard]] std::uint64_t in_flight() const { return plugin.size() + ups + downs; }
  // {"plugin", "ups", "downs", "autos"} in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  friend bool operator==(const TransfersCensus&, const TransfersCensus&) = default;
};

struct CensusSnapshot {
  std::vector<std::string> cancel_keys;
  std::vector<std::string> upload_keys;  // sorted
  std::vector<SubmissionEntry> submissions;
};

[[nodiscard]] TransfersCensus census_from_snapshot(const CensusSnapshot& snapshot);
// The quit path's snapshot: never waits for the running-transfers table longer than five tries 1 ms apart, and
// counts no downloads (with a warning) when it stays busy.
[[nodiscard]] CensusSnapshot take_transfers_census(const ipc::StateRegistry& states);
// The command's snapshot: waits for the table as long as it takes.
[[nodiscard]] Task<CensusSnapshot> take_transfers_census_waiting(const ipc::StateRegistry& states);

// ---- Lifecycle state ----

struct QuitAskState {
  std::mutex tray_items_mu;
  std::shared_ptr<platform::Tray> tray_items;  // none when no tray could be built
  std::mutex tray_locale_mu;
  std::optional<std::string> tray_locale;
  std::atomic<std::uint64_t> ask_seq{0};
  std::atomic<std::uint64_t> acked_seq{0};
  std::atomic<bool> close_hides{true};
  std::atomic<bool> first_close_toast_shown{false};
  std::atomic<bool> confirmed{false};

  [[nodiscard]] std::optional<std::string> locale() {
    std::lock_guard lock(tray_locale_mu);
    return tray_locale;
  }
};

struct Durations {
  std::chrono::nanoseconds tray_refresh = std::chrono::seconds(30);
  std::chrono::nanoseconds auto_manage = std::chrono::seconds(21600);
  std::chrono::nanoseconds quit_ask = std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);
};

// The application handle the lifecycle works through; registered in the state registry so the commands find it.
struct LifecycleApp {
  platform::Shell* shell = nullptr;
  std::shared_ptr<ipc::StateRegistry> states;
  asio::any_io_executor executor;
  std::shared_ptr<platform::Autostart> autostart;
  Durations durations;
  std::function<std::optional<std::string>()> machine_language;
  // `tray_refresh_lock`: one refresh at a time.
  std::shared_ptr<transport::AsyncSemaphore> tray_refresh_lock = transport::AsyncSemaphore::make(1);
};

// Whether any argument is exactly "--hidden".
[[nodiscard]] bool launched_hidden(std::span<const std::string> args);

// Set-up, on the main thread before the loop serves: first-run start at login, the tray, `QuitAskState`, the menu
// handler, the exit guard, the first appearance of the window and the two loops. Never fails.
void setup_lifecycle(const std::shared_ptr<LifecycleApp>& app, bool hidden);

// Recounts and relabels the tray in place and sets the badge. Runs one at a time.
[[nodiscard]] Task<void> refresh_tray(std::shared_ptr<LifecycleApp> app);
// Starts a refresh and returns.
void spawn_refresh_tray(const std::shared_ptr<LifecycleApp>& app);

// Every menu click and window accelerator, on the main thread.
void handle_tray_menu_event(const std::shared_ptr<LifecycleApp>& app, const std::string& id);

// The exit guard: true when the exit is kept back and the person is asked. Main thread.
[[nodiscard]] bool on_exit_request(const std::shared_ptr<LifecycleApp>& app, int exit_code);
void show_quit_dialog(const std::shared_ptr<LifecycleApp>& app, const std::optional<std::string>& tag,
                      std::uint64_t count);
// What the quit-ask timer does once its time is up: the native dialog unless the ask was acknowledged or a newer one
// was sent.
void quit_ask_expired(const std::shared_ptr<LifecycleApp>& app, std::uint64_t seq,
                      const std::optional<std::string>& tag, std::uint64_t count);
// The dialog's texts for `count` transfers in `tag` (none: built-in English).
[[nodiscard]] platform::MessageDialog quit_dialog_texts(const std::optional<std::string>& tag, std::uint64_t count);

// ---- Commands ----

[[nodiscard]] Task<CmdResult<nlohmann::json>> transfers_census(const ipc::StateRegistry& states);
void lifecycle_quit_ack(QuitAskState& state, std::uint64_t seq);
[[nodiscard]] CmdResult<nlohmann::json> lifecycle_quit_confirm(QuitAskState& state, LifecycleApp& app,
                                                               std::uint64_t seq);

struct AppSettingsUpdate {
  std::optional<bool> close_hides;
  std::optional<bool> auto_manage_plugins;
  std::optional<bool> share_plugin_status;
  std::optional<bool> upload_keep_local_path;
  std::optional<bool> spaces_tip_folded;
  std::optional<std::string> spaces_view;
  std::optional<std::string> ui_theme;
};
[[nodiscard]] Task<CmdResult<nlohmann::json>> app_settings_get(AppContext& ctx);
[[nodiscard]] Task<CmdResult<nlohmann::json>> app_settings_set(AppContext& ctx, const ipc::StateRegistry& states,
                                                               AppSettingsUpdate update);

[[nodiscard]] CmdResult<nlohmann::json> autostart_get(LifecycleApp& app);
[[nodiscard]] CmdResult<nlohmann::json> autostart_set(const std::shared_ptr<LifecycleApp>& app, bool enabled);

}  // namespace vlx::lifecycle
