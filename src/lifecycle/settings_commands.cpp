// The lifecycle's commands: the census, the application settings and start at login.
#include <fmt/format.h>

#include "context/app_context.hpp"
#include "lifecycle/lifecycle.hpp"
#include "state/app_settings.hpp"

namespace vlx::lifecycle {
namespace {

namespace key = state::setting_key;

// The value as the message shows it: in double quotes, with quotes, backslashes and control characters escaped.
std::string quote_value(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    // Unsigned, because a UTF-8 byte from 0x80 up would be negative where char is signed and would
    // then count as a control character; such bytes pass unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) out += fmt::format("\\u{{{:x}}}", byte);
        else out += c;
    }
  }
  out += '"';
  return out;
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Text that is empty or all white space gives an empty string, which the theme check then
  // refuses.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

CmdError internal(Error error) { return CmdError::from_error(std::move(error)); }

// Reads the settings from the store again, so both commands answer with what is stored rather than
// with what the caller sent.
Task<CmdResult<nlohmann::json>> load_answer(AppContext& ctx) {
  auto loaded = co_await state::AppSettings::load(*ctx.settings);
  if (!loaded) co_return tl::unexpected(internal(std::move(loaded.error())));
  co_return nlohmann::json(loaded->to_json());
}

}  // namespace

Task<CmdResult<nlohmann::json>> transfers_census(const ipc::StateRegistry& states) {
  auto snapshot = co_await take_transfers_census_waiting(states);
  // The conversion to plain json sorts the keys, so the order that to_json gives them does not
  // reach the caller.
  co_return nlohmann::json(census_from_snapshot(snapshot).to_json());
}

Task<CmdResult<nlohmann::json>> app_settings_get(AppContext& ctx) { co_return co_await load_answer(ctx); }

// An absent field leaves its setting alone. The writes run one after another with no rollback: the
// first failure ends the call, the steps after it do not run, and the settings written before it
// keep their new values.
Task<CmdResult<nlohmann::json>> app_settings_set(AppContext& ctx, const ipc::StateRegistry& states,
                                                 AppSettingsUpdate update) {
  auto& store = *ctx.settings;
  // 1. The view list is checked before anything is written: a refused one leaves every setting as it was.
  std::optional<std::string> spaces_view;
  if (update.spaces_view) {
    // The normalized text is what gets stored further down, not the caller's own.
    spaces_view = state::normalize_spaces_view(*update.spaces_view);
    if (!spaces_view) {
      co_return tl::unexpected(CmdError::from_literal(
          "settings.invalid", "spaces_view: not a list of at most 200 [folder, list|grid] pairs"));
    }
  }
  // 2.
  if (update.close_hides) {
    auto done = co_await store.set_bool(std::string(key::close_hides), *update.close_hides);
    if (!done) co_return tl::unexpected(internal(std::move(done.error())));
    // The running quit state follows only after the write succeeded, so a failed write does not
    // change what closing the window does. Without a registered state the choice is stored all the
    // same.
    if (auto quit = states.get<QuitAskState>()) quit->close_hides.store(*update.close_hides);
  }
  // 3.
  if (update.auto_manage_plugins) {
    auto done = co_await store.set_bool(std::string(key::auto_manage_plugins), *update.auto_manage_plugins);
    if (!done) co_return tl::unexpected(internal(std::move(done.error())));
    // Only switching on queues a run, even when the setting was on already; switching off just
    // stores the choice.
    if (*update.auto_manage_plugins) {
      if (auto hook = states.get<AutoManageSpawn>(); hook && hook->spawn) hook->spawn("toggle_on");
    }
  }
  // 4. Sharing stops at once but starts only once the choice is stored.
  if (update.share_plugin_status) {
    auto sharing = states.get<PluginSharingSwitch>();
    const bool on = *update.share_plugin_status;
    if (!on && sharing && sharing->publish) sharing->publish(false);
    auto done = co_await store.set_bool(std::string(key::share_plugin_status), on);
    if (!done) co_return tl::unexpected(internal(std::move(done.error())));
    // Reached only after a successful write, so sharing is never switched on for a choice that
    // could not be stored.
    if (on && sharing && sharing->publish) sharing->publish(true);
  }
  // 5.
  if (update.upload_keep_local_path) {
    auto done = co_await store.set_bool(std::string(key::upload_keep_local_path), *update.upload_keep_local_path);
    if (!done) co_return tl::unexpected(internal(std::move(done.error())));
  }
  // 6. The storage-space view: failures speak only their outermost line.
  if (update.spaces_tip_folded) {
    auto done = co_await store.set_bool(std::string(key::spaces_tip_folded), *update.spaces_tip_folded);
    if (!done) co_return tl::unexpected(CmdError::make("settings.invalid", done.error().what()));
  }
  if (spaces_view) {
    auto done = co_await store.set(std::string(key::spaces_view), *spaces_view);
    if (!done) co_return tl::unexpected(CmdError::make("settings.invalid", done.error().what()));
  }
  // 7. The theme last: the writes above stand when it is refused.
  if (update.ui_theme) {
    // " dark " is accepted and stored as "dark", but "Dark" is refused because case counts. The
    // message quotes the untrimmed argument, so stray blanks stay visible in it.
    const std::string theme = trimmed(*update.ui_theme);
    if (theme != "dark" && theme != "light" && theme != "system") {
      co_return tl::unexpected(
          CmdError::make("settings.invalid-theme", fmt::format("unknown theme {}", quote_value(*update.ui_theme))));
    }
    auto done = co_await store.set(std::string(key::ui_theme), theme);
    if (!done) co_return tl::unexpected(internal(std::move(done.error())));
  }
  // 8.
  co_return co_await load_answer(ctx);
}

// The state is asked of the platform on each call and no copy is kept here.
CmdResult<nlohmann::json> autostart_get(LifecycleApp& app) {
  if (!app.autostart) return tl::unexpected(CmdError::from_literal("lifecycle.autostart", "start at login is unavailable"));
  auto enabled = app.autostart->is_enabled();
  if (!enabled) return tl::unexpected(CmdError::make("lifecycle.autostart", enabled.error().chain()));
  return nlohmann::json(*enabled);
}

CmdResult<nlohmann::json> autostart_set(const std::shared_ptr<LifecycleApp>& app, bool enabled) {
  if (!app->autostart) {
    return tl::unexpected(CmdError::from_literal("lifecycle.autostart", "start at login is unavailable"));
  }
  const Status changed = enabled ? app->autostart->enable() : app->autostart->disable();
  if (!changed) return tl::unexpected(CmdError::make("lifecycle.autostart", changed.error().chain()));
  // The answer is the state read back after the change, not an echo of the argument, so the caller
  // sees what the platform now reports.
  auto now = app->autostart->is_enabled();
  if (!now) return tl::unexpected(CmdError::make("lifecycle.autostart", now.error().chain()));
  // The tray menu has a start-at-login entry too, so it is refreshed after the change; the call
  // returns without waiting for that.
  spawn_refresh_tray(app);
  return nlohmann::json(*now);
}

}  // namespace vlx::lifecycle
