/*
 * Works out, for one DCC kind and version, the plug-in folder, the pointer files outside it and
 * their text. plugin_target_dir is the entry: it refuses what cannot be served, cuts the version
 * down to a year or a major.minor key, checks that key before it is joined to a path, and fills a
 * PluginTarget. Cinema 4D differs, as its folder is searched for on disk among names that carry a
 * hex suffix, and a failed search travels as a PrefsMissing cause inside the error. Nothing here
 * writes to disk; the callers act on the paths and texts returned.
 */
#include "dcc/install/target.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/listing.hpp"
#include "text.hpp"
#include "unicode_case.hpp"

namespace vlx::dcc {
namespace fs = std::filesystem;

namespace {

// The error text in check_plugin_version spells this limit out as 32, so the two have to change
// together.
constexpr std::size_t kMaxPluginVersionBytes = 32;
// The most names of a missing preferences folder's variants that the note lists.
constexpr std::size_t kMaxSeenPrefs = 6;

// A JSON string of `text`, non-ASCII kept as UTF-8 and bytes that do not decode replaced.
std::string json_string(std::string_view text) {
  // The replace handler matters: with the default strict one, dump throws on bytes that are not
  // UTF-8, and folder names read from disk may hold such bytes.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The piece of a version that names a folder must stay one plain component: a "/" would climb or jump (an absolute
// piece replaces the whole path it is joined to), and an empty piece or "." would name the DCC's own parent folder.
Status check_folder_piece(std::string_view piece, std::string_view version) {
  // A NUL is refused as well because a C call would end the path there and use another folder than
  // the one named.
  if (piece.empty() || piece == "." || piece == ".." || piece.find('/') != std::string_view::npos ||
      piece.find('\0') != std::string_view::npos) {
    // The message quotes the whole version as the caller gave it, not the piece cut from it, with
    // undecodable bytes made printable first.
    return fail(fmt::format("'{}' is not a DCC version (expected e.g. 2026 or 4.4)", storage::utf8_lossy(version)));
  }
  return {};
}

// "2026.1" gives "2026"; without a dot, find returns npos and the whole text is kept. ".5" gives
// an empty piece, which check_folder_piece then refuses.
std::string year_of(std::string_view version) { return std::string(version.substr(0, version.find('.'))); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "{prefix}XXXXXXXX": the prefix and exactly eight hex digits.
bool is_gui_prefs_name(std::string_view lowered, std::string_view prefix) {
  // The exact length is what tells a GUI folder from its variants: after the prefix "maxon cinema
  // 4d 2024_", "abcd1234" has eight characters and passes, while "abcd1234_c" has ten and does
  // not.
  if (!lowered.starts_with(prefix) || lowered.size() != prefix.size() + 8) return false;
  return std::ranges::all_of(lowered.substr(prefix.size()), is_hex);
}

// The entry's own modification time (a link's, not its target's), none when it cannot be read.
std::optional<std::pair<std::int64_t, std::int64_t>> modified_at(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Seconds come first in the pair, so comparing two pairs compares the times, with nanoseconds
  // deciding inside one second.
  return std::pair<std::int64_t, std::int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Every entry of `folder` as far as it can be listed; an unreadable folder has none.
template <class Fn>
void each_entry(const fs::path& folder, Fn&& fn) {
  // The error_code overloads keep a missing or unreadable folder from throwing: the loop then
  // ends, and entries already handed to `fn` stay counted.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) fn(*it);
}

}  // namespace

std::string PrefsMissing::message() const {
  if (seen.empty()) return fmt::format("Cinema 4D {} prefs not found — launch C4D once first", year);
  return fmt::format(
      "Cinema 4D {} GUI prefs dir not found — only non-GUI prefs seen ({}); launch the Cinema 4D {} GUI once, then "
      "retry",
      year, fmt::join(seen, ", "), year);
}

std::string PrefsMissing::debug() const {
  std::vector<std::string> quoted;
  quoted.reserve(seen.size());
  for (const auto& name : seen) quoted.push_back(json_string(name));
  return fmt::format("PrefsMissing {{ year: {}, seen: [{}] }}", json_string(year), fmt::join(quoted, ", "));
}

Error PrefsMissing::to_error() const {
  // The cause is a copy on the heap, so the error stays valid after this record is gone.
  return Error::msg(message()).with_cause(std::make_shared<PrefsMissing>(*this));
}

bool is_plugin_version_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxPluginVersionBytes) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '+';
  });
}

Status check_plugin_version(std::string_view text) {
  if (is_plugin_version_text(text)) return {};
  return fail(fmt::format("plug-in version {} is not 1 to 32 letters, digits, \".\", \"-\" or \"+\"",
                          json_string(text)));
}

std::string maya_module_text(std::string_view plugin_version) {
  std::string text;
  // The text ends up with three blocks of three lines each, alike except for the platform word.
  for (const std::string_view platform : {"win64", "mac", "linux"}) {
    text += fmt::format("+ PLATFORM:{} {} {} {}\nPYTHONPATH +:= .\nMAYA_SCRIPT_PATH +:= scripts\n", platform,
                        kMayaModuleName, plugin_version, kMayaModuleFolder);
  }
  return text;
}

std::string houdini_package_text(const fs::path& dir, std::string_view major_minor) {
  std::string folder = dir.string();
  // The slashes are turned before quoting. Done afterwards, the replacement would also hit the
  // backslashes that JSON escaping adds.
  std::ranges::replace(folder, '\\', '/');
  const std::string quoted = json_string(folder);
  return fmt::format(
      "{{\n"
      "  \"env\": [{{ \"VLX_PLUGIN\": {} }}],\n"
      "  \"path\": {},\n"
      "  \"houdini_version\": {},\n"
      "  \"load_package_once\": true\n"
      "}}\n",
      quoted, quoted, json_string(fmt::format(">= {}", major_minor)));
}

Result<fs::path> cinema4d_prefs_dir(const fs::path& maxon, std::string_view year) {
  // Both patterns are in lower case because they are compared with lowered names; the underscore
  // at the end keeps the plain year folder out of the first one.
  const std::string prefix = fmt::format("maxon cinema 4d {}_", year);
  const std::string exact = fmt::format("maxon cinema 4d {}", year);

  // The latest time wins, a candidate without one being older than any; equal times go to the path sorting last.
  using Rank = std::tuple<bool, std::pair<std::int64_t, std::int64_t>, fs::path>;
  // Tuples compare from the left, so a candidate with a time beats one without, then the later
  // time wins, then the greater path. The path makes the choice independent of the listing order.
  std::optional<Rank> best;
  std::optional<fs::path> exact_match;
  each_entry(maxon, [&](const fs::directory_entry& entry) {
    const fs::path& path = entry.path();
    const std::string lowered = lower_full(path.filename().string());
    if (is_gui_prefs_name(lowered, prefix)) {
      const auto time = modified_at(path);
      Rank rank{time.has_value(), time.value_or(std::pair<std::int64_t, std::int64_t>{}), path};
      if (!best || *best < rank) best = std::move(rank);
    } else if (lowered == exact) {
      exact_match = path;
    }
  });
  // A folder with the hex suffix wins over the plain year name even when the plain one was
  // modified later.
  if (best) return std::get<2>(*best);
  if (exact_match) return *exact_match;

  std::vector<std::string> seen;
  // This second listing runs only on failure and collects what the error will show. Links are not
  // followed, so a link to a folder is left out.
  each_entry(maxon, [&](const fs::directory_entry& entry) {
    std::error_code ec;
    const auto status = entry.symlink_status(ec);
    if (ec || status.type() != fs::file_type::directory) return;
    const std::string name = entry.path().filename().string();
    const std::string lowered = lower_full(name);
    // The match is made on the lowered name, but the name is stored in its own spelling for the
    // message.
    if (lowered.starts_with(prefix) && !is_gui_prefs_name(lowered, prefix)) seen.push_back(storage::utf8_lossy(name));
  });
  // Sorting before the cut makes the six names kept the same ones whatever order the folder was
  // listed in.
  std::ranges::sort(seen);
  if (seen.size() > kMaxSeenPrefs) seen.resize(kMaxSeenPrefs);
  return tl::unexpected(PrefsMissing(std::string(year), std::move(seen)).to_error());
}

Result<PluginTarget> plugin_target_dir(const platform::DccLayout& layout, DccKind kind, std::string_view version,
                                       std::string_view platform, std::string_view plugin_version) {
  // The layout results below are dereferenced without a test of their own, so a missing home has
  // to end the call here.
  if (!layout.home) return fail("no home dir");
  if (platform == "windows") return fail("plug-in folders on windows are not known to this client");
  if (kind == DccKind::Max3ds) return fail("3ds Max is Windows-only");
  // An empty text skips the check, which is how callers that only need the paths ask.
  if (!plugin_version.empty()) {
    if (auto checked = check_plugin_version(plugin_version); !checked) return tl::unexpected(checked.error());
  }

  PluginTarget target;
  switch (kind) {
    case DccKind::Max3ds:
      break;
    case DccKind::Maya: {
      const std::string year = year_of(version);
      // This check comes before the year is handed to the layout, so a refused piece never becomes
      // part of a path.
      if (auto ok = check_folder_piece(year, version); !ok) return tl::unexpected(ok.error());
      const fs::path modules = *layout.maya_modules_dir(year);
      target.dir = modules / kMayaModuleFolder;
      target.pointer_files.push_back(
          {modules / fmt::format("{}.mod", kMayaModuleName), maya_module_text(plugin_version)});
      // Set for Maya alone; the other kinds leave the bundle without a required top folder.
      target.bundle_root = std::string(kMayaModuleFolder);
      break;
    }
    case DccKind::Blender: {
      const std::string mm = major_minor_key(version);
      if (auto ok = check_folder_piece(mm, version); !ok) return tl::unexpected(ok.error());
      target.dir = *layout.blender_version_dir(mm) / "extensions/user_default" / "vlx";
      break;
    }
    case DccKind::Houdini: {
      const std::string mm = major_minor_key(version);
      if (auto ok = check_folder_piece(mm, version); !ok) return tl::unexpected(ok.error());
      const fs::path prefs = *layout.houdini_prefs_dir(mm);
      target.dir = prefs / "vlx_plugin";
      // The package text contains the plug-in folder, so target.dir must be set before this line.
      target.pointer_files.push_back({prefs / "packages" / "vlx.json", houdini_package_text(target.dir, mm)});
      break;
    }
    case DccKind::Cinema4d: {
      // The year is compared with names found in the Maxon folder and not joined to a path, so it
      // goes without check_folder_piece.
      auto prefs = cinema4d_prefs_dir(*layout.maxon_prefs_dir(), year_of(version));
      if (!prefs) return tl::unexpected(std::move(prefs.error()));
      target.dir = *prefs / "plugins" / "VelmoraFarm";
      break;
    }
  }
  // With false here, uninstall_plugin passes its one version to set_managed instead of none.
  target.shared_install = false;
  target.clear_quarantine = true;
  return target;
}

}  // namespace vlx::dcc
