// The state of the submit plug-in in one DCC version: the probe of its folder, the rule that picks a state, and
// the version comparison the plug-in code uses everywhere.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/detect/kind.hpp"
#include "error.hpp"
#include "platform/dcc_layout.hpp"
#include "state/dcc_store.hpp"

namespace vlx::dcc {

// The marker an install leaves in the plug-in folder.
inline constexpr std::string_view kPluginMarkerFile = "vlx_plugin_info.json";

// The marker's content: `plugin_version` is required; the texts are empty and `installed_at` 0 when absent.
struct PluginMarker {
  std::string plugin_version;
  std::string dcc;
  std::string dcc_version;
  std::int64_t installed_at = 0;
  std::string checksum;

  friend bool operator==(const PluginMarker&, const PluginMarker&) = default;
};

// What one look at a DCC version's plug-in folder found.
struct PluginProbe {
  std::optional<std::filesystem::path> target;
  // Without a target: why, with the causes.
  std::optional<std::string> reason;
  // Without a target because a preferences folder is missing: the note the front end translates.
  std::optional<CodedNote> note;
  std::optional<std::string> installed_version;
  bool shared_install = false;
  bool deferred = false;
  // 0 healthy, 1 folder missing, 2 marker unusable.
  int folder_check = 1;
};

// The folder's check: healthy, or why not.
inline constexpr int kPluginDirHealthy = 0;
inline constexpr int kPluginDirMissing = 1;
inline constexpr int kPluginMarkerUnusable = 2;

// Resolves the folder of `kind` at `version` (the layout's preset decides it, whatever the platform text) and looks
// at it: the marker's version, the folder check, a deferred install waiting for it. Never fails: every problem ends
// up in the probe; a missing Cinema 4D preferences folder also gives the note "dcc.prefs_missing" (params: year) or
// "dcc.gui_prefs_missing" (year, seen). Blocking.
[[nodiscard]] PluginProbe read_plugin_state(const platform::DccLayout& layout, DccKind kind,
                                            std::string_view version, std::string_view platform,
                                            std::string_view latest_version,
                                            const std::vector<state::PluginInstallLedgerRow>& deferred);

// The folder's marker read strictly: a regular file (never a link, never blocking on a FIFO) of valid JSON,
// `plugin_version` a string, the other known members of their types, no member given twice. None otherwise. Blocking.
[[nodiscard]] std::optional<PluginMarker> read_plugin_marker(const std::filesystem::path& dir);
// kPluginDirMissing when the folder cannot be stat'ed (following links); kPluginDirHealthy when its marker is a JSON
// object whose plugin_version is a non-empty string; kPluginMarkerUnusable otherwise. Blocking.
[[nodiscard]] int check_plugin_dir(const std::filesystem::path& dir);
// Whether one of `rows` is a deferred install into `dir` (its text, undecodable bytes replaced).
[[nodiscard]] bool has_deferred_row(const std::filesystem::path& dir,
                                    const std::vector<state::PluginInstallLedgerRow>& rows);

// `kind_known` false: the row's dcc names no kind (and `probe` is none).
[[nodiscard]] state::PluginStatus pick_plugin_status(bool kind_known, bool is_supported, bool managed,
                                                     const std::optional<PluginProbe>& probe,
                                                     const std::optional<std::string>& failed_error,
                                                     const std::optional<std::string>& latest_version);

// The numeric parts of a version text: each "."-piece's leading digits (0 when none or too large).
[[nodiscard]] std::vector<std::uint64_t> parse_version_parts(std::string_view version);
// Part by part as unsigned numbers, a missing part counting 0: "2024" equals "2024.0", "1.10" is above "1.9".
[[nodiscard]] std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace vlx::dcc
