// Finding the installed DCC applications: the bundle and folder passes over a `DccLayout`, their versions and
// renderers, the row a detection is stored as, and whether a DCC runs. Everything here blocks (folder listings,
// small file reads, the process table) and runs on the blocking pool; nothing is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dcc/detect/kind.hpp"
#include "platform/app_dirs.hpp"
#include "platform/dcc_layout.hpp"
#include "platform/process_list.hpp"
#include "state/dcc_store.hpp"

namespace vlx::dcc {

// Where an installation was found, as a measure of confidence; only filesystem is produced.
enum class SourceTier { Registry, Uninstall, Filesystem, Path };
[[nodiscard]] std::string_view source_tier_text(SourceTier tier);

// One installation found by a scan or a browsed folder.
struct DccDetection {
  DccKind dcc = DccKind::Maya;
  std::string version;  // the managed version key
  std::string raw_version;
  std::filesystem::path install_path;
  std::optional<std::filesystem::path> executable;
  std::string os;
  SourceTier source_tier = SourceTier::Filesystem;
  std::vector<state::RendererInstall> renderers;
  std::optional<std::string> active_renderer;
  bool is_supported = false;
};

// One installation per kind and managed version, in (token, version key) order. Never fails: what cannot be read
// is skipped. `env` gives REDSHIFT_COREDATAPATH.
[[nodiscard]] std::vector<DccDetection> scan_installed_dccs(const platform::DccLayout& layout,
                                                            const platform::EnvLookup& env);

// The entries of `folder` whose lower-cased name starts with `prefix`, as full paths, sorted; none when the folder
// cannot be read.
[[nodiscard]] std::vector<std::filesystem::path> list_prefixed_entries(const std::filesystem::path& folder,
                                                                       std::string_view prefix);
// CFBundleShortVersionString or CFBundleVersion (the one asked first, then the other) of bundle/Contents/Info.plist.
[[nodiscard]] std::optional<std::string> read_bundle_version(const std::filesystem::path& bundle, bool short_first);
// The version inside a name ("maya2025" gives "2025", "Houdini20.5.278" gives "20.5.278").
[[nodiscard]] std::optional<std::string> extract_version(std::string_view text);
[[nodiscard]] std::vector<state::RendererInstall> detect_renderers(const platform::DccLayout& layout,
                                                                   const platform::EnvLookup& env, DccKind kind,
                                                                   const std::filesystem::path& folder);
// The dcc_installations row of a detection, stamped `now`.
[[nodiscard]] state::DccInstallation installation_row_from_detection(const DccDetection& detection,
                                                                     std::int64_t now);

// (token, process-name fragments) pairs in; the tokens whose DCC runs out. One reading of the process table; none
// for an empty list.
using RunningQuery = std::vector<std::pair<std::string, std::vector<std::string>>>;
[[nodiscard]] std::set<std::string> running_dccs(const platform::ProcessList& processes, const RunningQuery& pairs);
// The query for `rows` (anything whose members have a `dcc` token): one pair per distinct token of a known DCC, in
// row order; tokens of no DCC are left out.
template <typename Rows>
[[nodiscard]] RunningQuery running_query(const Rows& rows) {
  RunningQuery pairs;
  std::set<std::string> taken;
  for (const auto& row : rows) {
    const auto kind = dcc_from_token(row.dcc);
    if (!kind || !taken.insert(row.dcc).second) continue;
    const auto fragments = dcc_process_names(*kind);
    pairs.emplace_back(row.dcc, std::vector<std::string>(fragments.begin(), fragments.end()));
  }
  return pairs;
}

// The name of the current renderer a Maya ASCII scene sets, from its first complete statement (which may spread
// over lines); none for a file that is not a regular file, cannot be read, is not UTF-8 throughout, or names none.
// Memory stays bounded whatever the file's size: a statement longer than 1 MiB may be missed.
[[nodiscard]] std::optional<std::string> read_maya_current_renderer(const std::string& scene_path);

}  // namespace vlx::dcc
