/*
 * Decides whether a page may run a shell operation, by looking its full name up in a fixed list.
 * Two tables are kept side by side: the catalogue names what exists, grouped by facility and
 * without prefix, and `kAllowed` names what is granted, as "facility.operation". The check reads
 * only `kAllowed`, so an operation added to the catalogue stays refused until its full name is
 * added there as well. Before the name counts, the caller must match the window and page origin
 * demanded by `grant()`. The tables are compile-time constants, so nothing here changes while the
 * program runs.
 */
#include "embed/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vlx::embed {

namespace {

using namespace std::string_view_literals;

// Every operation each compiled-in facility offers a page. Only `kAllowed` below is granted.
constexpr std::array kApp = {"bundle_type"sv,
                             "identifier"sv,
                             "name"sv,
                             "version"sv,
                             "shell_version"sv,
                             "register_listener"sv,
                             "remove_listener"sv,
                             "supports_multiple_windows"sv,
                             "show"sv,
                             "hide"sv,
                             "set_theme"sv,
                             "set_dock_visibility"sv};
// Granted in full, as are the image, menu, path, resources, tray and updater sets. A new entry in
// one of these still needs its own line in `kAllowed`, because no facility is granted as a whole.
constexpr std::array kEvent = {"emit"sv, "emit_to"sv, "listen"sv, "unlisten"sv};
constexpr std::array kImage = {"new"sv, "from_bytes"sv, "from_path"sv, "rgba"sv, "size"sv};
// Some names recur in other facilities, such as "set_icon" here, in `kTray` and in `kWindow`. The
// prefix keeps them apart: "menu.set_icon" and "tray.set_icon" are granted, "window.set_icon" is
// not.
constexpr std::array kMenu = {"new"sv,
                              "append"sv,
                              "prepend"sv,
                              "insert"sv,
                              "remove"sv,
                              "remove_at"sv,
                              "items"sv,
                              "get"sv,
                              "popup"sv,
                              "create_default"sv,
                              "set_as_app_menu"sv,
                              "set_as_window_menu"sv,
                              "text"sv,
                              "set_text"sv,
                              "is_enabled"sv,
                              "set_enabled"sv,
                              "set_accelerator"sv,
                              "set_as_windows_menu"sv,
                              "set_as_help_menu"sv,
                              "is_checked"sv,
                              "set_checked"sv,
                              "set_icon"sv};
constexpr std::array kPath = {"basename"sv, "dirname"sv,   "extname"sv, "is_absolute"sv,
                              "join"sv,     "normalize"sv, "resolve"sv, "resolve_directory"sv};
// The `sv` suffix matters even for one entry: without it the array would deduce `const char*`
// elements and would no longer be an array of string views.
constexpr std::array kResources = {"close"sv};
constexpr std::array kTray = {"new"sv,
                              "get_by_id"sv,
                              "remove_by_id"sv,
                              "set_icon"sv,
                              "set_menu"sv,
                              "set_tooltip"sv,
                              "set_title"sv,
                              "set_visible"sv,
                              "set_temp_dir_path"sv,
                              "set_icon_as_template"sv,
                              "set_icon_with_as_template"sv,
                              "set_show_menu_on_left_click"sv};
// Only the first four of these 17 are granted. Creating, closing, moving, zooming or clearing the
// data of a web view is refused to the page.
constexpr std::array kWebview = {"get_all_webviews"sv,
                                 "webview_position"sv,
                                 "webview_size"sv,
                                 "internal_toggle_devtools"sv,
                                 "create_webview"sv,
                                 "create_webview_window"sv,
                                 "webview_close"sv,
                                 "set_webview_size"sv,
                                 "set_webview_position"sv,
                                 "set_webview_focus"sv,
                                 "set_webview_zoom"sv,
                                 "webview_hide"sv,
                                 "webview_show"sv,
                                 "print"sv,
                                 "reparent"sv,
                                 "clear_all_browsing_data"sv,
                                 "set_webview_background_color"sv};
// The first two groups, 28 and 10 names, are granted and repeated in `kAllowed` with the "window."
// prefix. Moving a name between groups here changes nothing about the grant; only `kAllowed` does
// that.
constexpr std::array kWindow = {
    // read-outs
    "get_all_windows"sv, "scale_factor"sv, "inner_position"sv, "outer_position"sv, "inner_size"sv,
    "outer_size"sv, "is_fullscreen"sv, "is_minimized"sv, "is_maximized"sv, "is_focused"sv, "is_decorated"sv,
    "is_resizable"sv, "is_maximizable"sv, "is_minimizable"sv, "is_closable"sv, "is_visible"sv, "is_enabled"sv,
    "title"sv, "current_monitor"sv, "primary_monitor"sv, "available_monitors"sv, "monitor_from_point"sv,
    "cursor_position"sv, "theme"sv, "is_always_on_top"sv, "activity_name"sv, "scene_identifier"sv,
    "internal_toggle_maximize"sv,
    // controls of the own window
    "show"sv, "hide"sv, "close"sv, "minimize"sv, "unminimize"sv, "maximize"sv, "unmaximize"sv,
    "toggle_maximize"sv, "set_focus"sv, "start_dragging"sv,
    // look and geometry, creation: never granted
    "create"sv, "destroy"sv, "center"sv, "request_user_attention"sv, "start_resize_dragging"sv, "set_title"sv,
    "set_size"sv, "set_min_size"sv, "set_max_size"sv, "set_position"sv, "set_fullscreen"sv,
    "set_decorations"sv, "set_shadow"sv, "set_effects"sv, "set_theme"sv, "set_icon"sv, "set_always_on_top"sv,
    "set_always_on_bottom"sv, "set_resizable"sv, "set_maximizable"sv, "set_minimizable"sv, "set_closable"sv,
    "set_enabled"sv, "set_content_protected"sv, "set_skip_taskbar"sv, "set_cursor_grab"sv,
    "set_cursor_visible"sv, "set_cursor_icon"sv, "set_cursor_position"sv, "set_ignore_cursor_events"sv,
    "set_progress_bar"sv, "set_badge_count"sv, "set_title_bar_style"sv, "set_visible_on_all_workspaces"sv,
    "set_background_color"sv, "set_size_constraints"sv};
// Known to the catalogue but without any entry in `kAllowed`, so "autostart.enable" is refused.
// The same holds for the notification, opener and process sets below.
constexpr std::array kAutostart = {"enable"sv, "disable"sv, "is_enabled"sv};
// "message", "open" and "save" are granted; "ask" and "confirm" are not.
constexpr std::array kDialog = {"message"sv, "open"sv, "save"sv, "ask"sv, "confirm"sv};
constexpr std::array kNotification = {"notify"sv, "request_permission"sv, "is_permission_granted"sv};
constexpr std::array kOpener = {"open_url"sv, "open_path"sv, "reveal_item_in_dir"sv};
// "open" here is a different operation from "open" in `kDialog`: "dialog.open" is granted and
// "process.open" is refused.
constexpr std::array kProcess = {"execute"sv, "spawn"sv, "kill"sv, "stdin_write"sv, "open"sv};
constexpr std::array kUpdater = {"check"sv, "download"sv, "install"sv, "download_and_install"sv};

// Pairs each facility's prefix with its operations. The prefix must be spelled as in `kAllowed`,
// since the two are matched up by text alone and the compiler does not compare them.
constexpr std::array kCatalogue = {
    ShellFacility{"app", kApp},         ShellFacility{"event", kEvent},
    ShellFacility{"image", kImage},     ShellFacility{"menu", kMenu},
    ShellFacility{"path", kPath},       ShellFacility{"resources", kResources},
    ShellFacility{"tray", kTray},       ShellFacility{"webview", kWebview},
    ShellFacility{"window", kWindow},   ShellFacility{"autostart", kAutostart},
    ShellFacility{"dialog", kDialog},   ShellFacility{"notification", kNotification},
    ShellFacility{"opener", kOpener},   ShellFacility{"process", kProcess},
    ShellFacility{"updater", kUpdater},
};

// The main window's grant: the core read-only sets, control of its own window, file dialogs and the updater.
constexpr std::array kAllowed = {
    // application information (8)
    "app.bundle_type"sv,
    "app.identifier"sv,
    "app.name"sv,
    "app.version"sv,
    "app.shell_version"sv,
    "app.register_listener"sv,
    "app.remove_listener"sv,
    "app.supports_multiple_windows"sv,
    // events (4)
    "event.emit"sv,
    "event.emit_to"sv,
    "event.listen"sv,
    "event.unlisten"sv,
    // images (5)
    "image.new"sv,
    "image.from_bytes"sv,
    "image.from_path"sv,
    "image.rgba"sv,
    "image.size"sv,
    // menus (22)
    "menu.new"sv,
    "menu.append"sv,
    "menu.prepend"sv,
    "menu.insert"sv,
    "menu.remove"sv,
    "menu.remove_at"sv,
    "menu.items"sv,
    "menu.get"sv,
    "menu.popup"sv,
    "menu.create_default"sv,
    "menu.set_as_app_menu"sv,
    "menu.set_as_window_menu"sv,
    "menu.text"sv,
    "menu.set_text"sv,
    "menu.is_enabled"sv,
    "menu.set_enabled"sv,
    "menu.set_accelerator"sv,
    "menu.set_as_windows_menu"sv,
    "menu.set_as_help_menu"sv,
    "menu.is_checked"sv,
    "menu.set_checked"sv,
    "menu.set_icon"sv,
    // path utilities (8)
    "path.basename"sv,
    "path.dirname"sv,
    "path.extname"sv,
    "path.is_absolute"sv,
    "path.join"sv,
    "path.normalize"sv,
    "path.resolve"sv,
    "path.resolve_directory"sv,
    // resources (1)
    "resources.close"sv,
    // tray (12)
    "tray.new"sv,
    "tray.get_by_id"sv,
    "tray.remove_by_id"sv,
    "tray.set_icon"sv,
    "tray.set_menu"sv,
    "tray.set_tooltip"sv,
    "tray.set_title"sv,
    "tray.set_visible"sv,
    "tray.set_temp_dir_path"sv,
    "tray.set_icon_as_template"sv,
    "tray.set_icon_with_as_template"sv,
    "tray.set_show_menu_on_left_click"sv,
    // web views (4)
    "webview.get_all_webviews"sv,
    "webview.webview_position"sv,
    "webview.webview_size"sv,
    "webview.internal_toggle_devtools"sv,
    // windows: 28 read-outs and 10 controls of the own window
    "window.get_all_windows"sv,
    "window.scale_factor"sv,
    "window.inner_position"sv,
    "window.outer_position"sv,
    "window.inner_size"sv,
    "window.outer_size"sv,
    "window.is_fullscreen"sv,
    "window.is_minimized"sv,
    "window.is_maximized"sv,
    "window.is_focused"sv,
    "window.is_decorated"sv,
    "window.is_resizable"sv,
    "window.is_maximizable"sv,
    "window.is_minimizable"sv,
    "window.is_closable"sv,
    "window.is_visible"sv,
    "window.is_enabled"sv,
    "window.title"sv,
    "window.current_monitor"sv,
    "window.primary_monitor"sv,
    "window.available_monitors"sv,
    "window.monitor_from_point"sv,
    "window.cursor_position"sv,
    "window.theme"sv,
    "window.is_always_on_top"sv,
    "window.activity_name"sv,
    "window.scene_identifier"sv,
    "window.internal_toggle_maximize"sv,
    "window.show"sv,
    "window.hide"sv,
    "window.close"sv,
    "window.minimize"sv,
    "window.unminimize"sv,
    "window.maximize"sv,
    "window.unmaximize"sv,
    "window.toggle_maximize"sv,
    "window.set_focus"sv,
    "window.start_dragging"sv,
    // dialogs (3)
    "dialog.message"sv,
    "dialog.open"sv,
    "dialog.save"sv,
    // updater (4)
    "updater.check"sv,
    "updater.download"sv,
    "updater.install"sv,
    "updater.download_and_install"sv,
};

}  // namespace

// The span views a constant with static lifetime, so it stays valid for the whole run and needs no
// copy. The names inside lack their prefix and cannot be passed to `allows` as they stand.
std::span<const ShellFacility> Permissions::catalogue() { return kCatalogue; }

// Full names, in the form `allows` expects. The span covers the same array the check searches, so
// a listing made from it cannot drift from what is enforced.
std::span<const std::string_view> Permissions::allowed() { return kAllowed; }

// Tells shell operations from other command names by the dot alone: "event.listen" counts, a name
// without a dot or an empty one does not. The name need not exist in the catalogue, so a true
// result says nothing about permission.
bool Permissions::is_shell_operation(std::string_view name) {
  return name.find('.') != std::string_view::npos;
}

// Anything not listed is refused, whether it is unknown, misspelled or catalogued without a grant.
// The caller's window and page are tested first, so a granted name does not help a caller from
// another window.
bool Permissions::allows(std::string_view operation, const Caller& caller) {
  const PermissionGrant g = grant();
  if (caller.window_label != g.window) return false;
  // Matters only when the grant is limited to local pages; otherwise the caller's `local_page` is
  // ignored.
  if (g.local_only && !caller.local_page) return false;
  // Exact, case-sensitive comparison with no wildcards or prefixes: "window.show" passes, while
  // "show", "Window.show" and "app.show" do not.
  return std::find(kAllowed.begin(), kAllowed.end(), operation) != kAllowed.end();
}

// Only words the rejection and checks nothing itself, so call it after `allows` has returned
// false. For "window.destroy" it gives "Command window.destroy not allowed by ACL".
std::string Permissions::refusal(std::string_view operation) {
  return fmt::format("Command {} not allowed by ACL", operation);
}

}  // namespace vlx::embed
