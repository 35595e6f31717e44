/*
 * Looks at one plug-in folder and turns what it finds into a status. The probe resolves the
 * folder, reads its marker file twice under different rules, and checks the deferred ledger rows;
 * problems become fields of the probe instead of errors. The status choice then works on that
 * probe alone, without touching the disk, and its first matching test wins. Version texts are
 * compared as lists of numbers, so suffixes after the digits carry no weight.
 */
#include "dcc/install/plugin_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "dcc/install/target.hpp"
#include "dcc/sidecars.hpp"
#include "ipc/json_read.hpp"
#include "storage/listing.hpp"
#include "text.hpp"

namespace vlx::dcc {

namespace {

// The marker's text, none when it is missing or cannot be read as a regular file.
std::optional<std::string> read_marker_text(const std::filesystem::path& dir) {
  // Two layers come back: a failed read and a successful read that found no file. Both end as
  // none, so callers cannot tell them apart.
  auto text = read_sidecar_file((dir / kPluginMarkerFile).string());
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// The list of seen folders picks the code: empty gives the plain note with the year alone,
// otherwise the GUI note carries the list too.
CodedNote prefs_missing_note(const PrefsMissing& missing) {
  nlohmann::json params = {{"year", missing.year}};
  if (missing.seen.empty()) return {"dcc.prefs_missing", std::move(params)};
  params["seen"] = missing.seen;
  return {"dcc.gui_prefs_missing", std::move(params)};
}

}  // namespace

std::optional<PluginMarker> read_plugin_marker(const std::filesystem::path& dir) {
  const auto text = read_marker_text(dir);
  if (!text) return std::nullopt;
  auto parsed = ipc::parse_strict(*text);
  // The parser reports repeated members beside the value instead of failing, so they must be
  // rejected here, at the cost of the whole marker.
  if (!parsed || !parsed->duplicates.empty() || !parsed->value.is_object()) return std::nullopt;
  const nlohmann::json& object = parsed->value;
  PluginMarker marker;
  const auto version = object.find("plugin_version");
  if (version == object.end() || !version->is_string()) return std::nullopt;
  marker.plugin_version = version->get<std::string>();
  // An absent text keeps its empty default, but one of the wrong type voids the whole marker.
  for (auto [key, member] : {std::pair{"dcc", &PluginMarker::dcc}, std::pair{"dcc_version", &PluginMarker::dcc_version},
                             std::pair{"checksum", &PluginMarker::checksum}}) {
    const auto found = object.find(key);
    if (found == object.end()) continue;
    if (!found->is_string()) return std::nullopt;
    marker.*member = found->get<std::string>();
  }
  if (const auto at = object.find("installed_at"); at != object.end()) {
    auto value = ipc::read_i64(*at);
    if (!value) return std::nullopt;
    marker.installed_at = *value;
  }
  return marker;
}

int check_plugin_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // Any stat failure counts as missing, not just a nonexistent path. A plain file at this path
  // passes here and fails at the marker read below.
  if (::stat(dir.c_str(), &st) != 0) return kPluginDirMissing;
  const auto text = read_marker_text(dir);
  if (!text) return kPluginMarkerUnusable;
  // Any JSON value will do here (a member given twice included): only the version's presence is checked.
  const auto parsed = ipc::parse_strict(*text);
  if (!parsed || !parsed->value.is_object()) return kPluginMarkerUnusable;
  const auto version = parsed->value.find("plugin_version");
  if (version == parsed->value.end() || !version->is_string() || version->get_ref<const std::string&>().empty()) {
    return kPluginMarkerUnusable;
  }
  return kPluginDirHealthy;
}

bool has_deferred_row(const std::filesystem::path& dir, const std::vector<state::PluginInstallLedgerRow>& rows) {
  // Ledger paths are text, so the folder is converted the same way before comparing.
  const std::string text = storage::utf8_lossy(dir.native());
  return std::ranges::any_of(rows, [&](const state::PluginInstallLedgerRow& row) {
    return row.state == "deferred" && row.target_dir == text;
  });
}

PluginProbe read_plugin_state(const platform::DccLayout& layout, DccKind kind, std::string_view version,
                              std::string_view platform, std::string_view latest_version,
                              const std::vector<state::PluginInstallLedgerRow>& deferred) {
  PluginProbe probe;
  // The registry's version only fills Maya's module file, which a probe never writes: one that could not go into
  // that file must not hide the folder.
  const std::string_view plugin_version = is_plugin_version_text(latest_version) ? latest_version : "";
  auto target = plugin_target_dir(layout, kind, version, platform, plugin_version);
  if (!target) {
    // The early return leaves the target empty and the folder check at its default of 1.
    probe.reason = target.error().chain();
    if (const auto* missing = target.error().find<PrefsMissing>()) probe.note = prefs_missing_note(*missing);
    return probe;
  }
  if (auto marker = read_plugin_marker(target->dir)) probe.installed_version = std::move(marker->plugin_version);
  // This check is looser than the read above: a marker with "dcc" given twice yields no installed
  // version yet still counts as healthy.
  probe.folder_check = check_plugin_dir(target->dir);
  probe.deferred = has_deferred_row(target->dir, deferred);
  probe.shared_install = target->shared_install;
  // The move comes last because the checks above still need the path.
  probe.target = std::move(target->dir);
  return probe;
}

state::PluginStatus pick_plugin_status(bool kind_known, bool is_supported, bool managed,
                                       const std::optional<PluginProbe>& probe,
                                       const std::optional<std::string>& failed_error,
                                       const std::optional<std::string>& latest_version) {
  using state::PluginStatus;
  if (!kind_known || !probe) return PluginStatus::Unsupported;
  if (!is_supported) return PluginStatus::Unsupported;
  if (!probe->target) return PluginStatus::NotInstalled;
  if (!managed) return PluginStatus::Unmanaged;
  // Must precede the version tests: while a staged install waits, the old folder may still look
  // healthy.
  if (probe->deferred) return PluginStatus::WaitingRestart;
  if (!probe->installed_version) return PluginStatus::NotInstalled;
  if (probe->folder_check == 1) return PluginStatus::NotInstalled;
  // Reached only with an installed version, for example a marker whose version is an empty string.
  if (probe->folder_check == 2) return PluginStatus::NeedsRepair;
  // A recorded failure outranks a healthy folder, and so hides an available update.
  if (failed_error) return PluginStatus::NeedsRepair;
  if (!latest_version) return PluginStatus::UpToDate;
  // An installed version newer than the latest also counts as up to date.
  return compare_versions(*probe->installed_version, *latest_version) < 0 ? PluginStatus::UpdateAvailable
                                                                         : PluginStatus::UpToDate;
}

// The result has at least one part: "" gives {0}, "1." gives {1, 0}, "v2.1" gives {0, 1} and
// "1.10.2-beta" gives {1, 10, 2}.
std::vector<std::uint64_t> parse_version_parts(std::string_view version) {
  const std::string_view text = trim_unicode_space(version);
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    std::uint64_t value = 0;
    if (digits > 0) {
      const auto [end, error] = std::from_chars(piece.data(), piece.data() + digits, value);
      // Digits beyond 64 bits count as 0, so such a part sorts below 1.
      if (error != std::errc()) value = 0;
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto left = parse_version_parts(a);
  const auto right = parse_version_parts(b);
  // The first differing part decides: "1.9" against "1.10.0" ties on 1, then 9 < 10 gives less.
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

}  // namespace vlx::dcc
