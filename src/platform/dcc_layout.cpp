/*
 * Turns a preset, a file-system root and a home folder into the concrete paths where DCC
 * applications and add-ons are looked for. The two factories fill in the fixed absolute folders
 * once, and the const methods work out per-version paths on each call from the stored preset, root
 * and home. Nothing here touches the disk, so a returned path may not exist.
 */
#include "platform/dcc_layout.hpp"

#include <fmt/format.h>

namespace vlx::platform {
namespace {

// `path` below `root`: an absolute path loses its leading "/" so that it hangs from the root.
std::filesystem::path under(const std::filesystem::path& root, const std::filesystem::path& path) {
  // Joining with an absolute right-hand side would discard `root` altogether. With root "/tmp/t",
  // "/opt" becomes "/tmp/t/opt"; with root "/" it stays "/opt".
  return root / path.relative_path();
}

}  // namespace

std::vector<std::filesystem::path> DccLayout::system_mtoa_modules(std::string_view year) const {
  if (preset != Preset::Linux) return {};
  return {under(root, "/usr/autodesk/modules/maya") / std::string(year) / "mtoa.mod"};
}

std::optional<std::filesystem::path> DccLayout::maya_modules_dir(std::string_view year) const {
  if (!home) return std::nullopt;
  if (preset == Preset::Macos) return *home / "Library/Preferences/Autodesk/maya" / std::string(year) / "modules";
  return *home / "maya" / std::string(year) / "modules";
}

std::optional<std::filesystem::path> DccLayout::blender_version_dir(std::string_view major_minor) const {
  if (!home) return std::nullopt;
  if (preset == Preset::Macos) return *home / "Library/Application Support/Blender" / std::string(major_minor);
  return *home / ".config/blender" / std::string(major_minor);
}

std::optional<std::filesystem::path> DccLayout::houdini_prefs_dir(std::string_view major_minor) const {
  if (!home) return std::nullopt;
  if (preset == Preset::Macos) return *home / "Library/Preferences/houdini" / std::string(major_minor);
  // The version is glued to the folder name here, so "20.5" gives home/houdini20.5, while the
  // macOS branch makes it a folder of its own.
  return *home / fmt::format("houdini{}", major_minor);
}

std::optional<std::filesystem::path> DccLayout::maxon_prefs_dir() const {
  if (!home) return std::nullopt;
  if (preset == Preset::Macos) return *home / "Library/Preferences/Maxon";
  return *home / ".config/Maxon";
}

DccLayout DccLayout::macos(std::filesystem::path root, std::optional<std::filesystem::path> home) {
  DccLayout layout;
  layout.preset = Preset::Macos;
  layout.os = "macos";
  layout.bundle_roots = {under(root, "/Applications")};
  layout.redshift_dirs = {under(root, "/Applications/redshift")};
  layout.vray_plugin_files = {"vrayformaya.mll", "vrayformaya.bundle"};
  // Moved last, because the `under` calls above still read `root`. The optional Linux install
  // folders stay unset in this preset.
  layout.root = std::move(root);
  layout.home = std::move(home);
  return layout;
}

DccLayout DccLayout::linux(std::filesystem::path root, std::optional<std::filesystem::path> home) {
  DccLayout layout;
  layout.preset = Preset::Linux;
  layout.os = "linux";
  layout.bundle_roots = {under(root, "/Applications")};
  // Reads `home` before it is moved into the layout below; without a home folder only the root's
  // bundle folder is searched.
  if (home) layout.bundle_roots.push_back(*home / "Applications");
  layout.autodesk_dir = under(root, "/usr/autodesk");
  layout.opt_dir = under(root, "/opt");
  layout.packaged_blender = under(root, "/usr/bin/blender");
  layout.packaged_blender_share = under(root, "/usr/share/blender");
  layout.packaging_database = under(root, "/var/lib/dpkg/status");
  layout.redshift_dirs = {under(root, "/Applications/redshift"), under(root, "/usr/redshift")};
  layout.vray_plugin_files = {"vrayformaya.mll", "vrayformaya.bundle", "vrayformaya.so"};
  layout.root = std::move(root);
  layout.home = std::move(home);
  return layout;
}

}  // namespace vlx::platform
