// Everything the shell must know before the first window exists, fixed when the program is built: identity,
// the "main" window, the content security policy, the updater, the front end's permissions and the embedded
// files. Built once at start (`build_generated_context`, on a thread of its own) and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embed/asset_table.hpp"
#include "embed/page_handler.hpp"
#include "embed/permissions.hpp"

namespace vlx::embed {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Nothing unless the text is MAJOR.MINOR.PATCH in decimal without leading zeros.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string_view name = "Velmora";
  std::string_view version = "0.1.50";
  SemVer semver{0, 1, 50};
  std::string_view authors = "Velmora Farm";
  std::string_view description = "Velmora Farm desktop client (V2)";
  std::string_view package_name = "vlx-desktop";
};

inline constexpr std::string_view kProductName = "Velmora";
inline constexpr std::string_view kBundleIdentifier = "com.velmorafarm.desktop";

enum class TitleBarStyle { Visible, Transparent, Overlay };

struct Point {
  double x = 0;
  double y = 0;
};

// The one window, labelled "main". Sizes in points.
struct WindowConfig {
  std::string_view label = "main";
  bool create = true;
  std::string_view url = "index.html";
  std::string_view title = "Velmora";
  double width = 1280;
  double height = 820;
  std::optional<double> min_width = 880;
  std::optional<double> min_height = 560;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<Point> position;
  bool center = false;
  bool visible = false;  // created hidden; the start-up shows it unless launched with "--hidden"
  bool focus = true;
  bool focusable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Overlay;
  bool hidden_title = true;
  Point traffic_light_position{14, 11};
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool accept_first_mouse = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;  // the interface zoom is the program's own setting
  bool allow_link_preview = true;
  bool incognito = false;  // the web view keeps its storage between runs
  bool javascript_disabled = false;
  bool skip_taskbar = false;
  bool general_autofill = true;
};

// The front end's addresses: the development server (development builds only) and the built files.
struct FrontendLocations {
  std::string_view dev_url = "http://localhost:1420/";
  std::string_view dist_dir = "../dist";
};

struct UpdaterConfig {
  // "<API base>/updates/{{target}}/{{arch}}?current_version={{current_version}}"
  std::vector<std::string> endpoints;
  // Base64 of the two-line minisign public-key file.
  std::string_view pubkey;
  std::string_view windows_install_mode = "passive";
};

// The endpoint with its placeholders filled.
[[nodiscard]] std::string fill_update_endpoint(std::string_view endpoint, std::string_view target,
                                               std::string_view arch, std::string_view current_version);

// This build's updater target and architecture.
inline constexpr std::string_view kUpdaterTarget = "linux";
inline constexpr std::string_view kUpdaterArch = "x86_64";

// "default-src 'self'; script-src 'self'; connect-src ...; img-src ..."
[[nodiscard]] std::string_view content_security_policy();
// The policy with `hash_sources` appended to "script-src".
[[nodiscard]] std::string policy_with_script_hashes(std::string_view policy,
                                                    const std::vector<std::string_view>& hash_sources);

inline constexpr std::size_t kWindowIconSide = 32;
using WindowIcon = std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4>;  // 8-bit RGBA

struct GeneratedContext {
  std::string_view product_name = kProductName;
  std::string_view identifier = kBundleIdentifier;
  PackageInfo package;
  WindowConfig main_window;
  std::string policy;
  FrontendLocations frontend;
  UpdaterConfig updater;
  AssetTable assets;  // the shell's page source
  WindowIcon window_icon{};
  PermissionGrant grant;

  // The window definition by label; nothing for any label but "main".
  [[nodiscard]] const WindowConfig* window(std::string_view label) const;
  // The page handler over this context's files and policy.
  [[nodiscard]] PageResponse serve(std::string_view path) const { return serve_asset(assets, policy, path); }
};

// `api_base_url` is the service API client's base ("https://api.velmorafarm.com/api/v2"), whose host and path
// prefix the updater shares.
[[nodiscard]] GeneratedContext build_generated_context(AssetTable assets, std::string_view api_base_url);

// Runs `build_generated_context` on a thread with an 8 MiB stack and waits for it. A thread that cannot start
// ends the process with "unable to create thread with 8MiB stack: <reason>"; a build that fails ends it with
// status 101.
[[nodiscard]] GeneratedContext build_generated_context_on_thread(AssetTable assets,
                                                                 std::string_view api_base_url);

}  // namespace vlx::embed
