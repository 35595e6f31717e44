// Where the DCC applications, their add-on folders and the renderers they use live on one kind of system, under an
// injected file-system root ("/" in production) and home folder. Two presets: `macos`, the folders of a Mac, and
// `linux`, the one the client runs with: the Mac's bundle folders (a Linux machine may hold copies of them), then
// the vendors' default Linux installs, and the Linux add-on folders of each DCC.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlx::platform {

struct DccLayout {
  enum class Preset { Macos, Linux };

  Preset preset = Preset::Linux;
  // The text installation rows carry as their os: "macos" or "linux".
  std::string os;
  // The file-system root every absolute folder below hangs from.
  std::filesystem::path root;
  // None when the home folder cannot be determined: nothing under it is looked at.
  std::optional<std::filesystem::path> home;

  // ---- detection ----
  // Folders the four bundle passes run over, in order (each holds "Autodesk", "Houdini" and the Blender and
  // Cinema 4D bundles): root/Applications, then (linux) home/Applications.
  std::vector<std::filesystem::path> bundle_roots;
  // The vendors' default Linux installs (empty for macos): Maya's entries "maya*" holding bin/maya, Houdini's
  // entries "hfs*", Blender's entries "blender*" holding an executable "blender", Debian's packaged Blender.
  std::optional<std::filesystem::path> autodesk_dir;       // root/usr/autodesk
  std::optional<std::filesystem::path> opt_dir;            // root/opt
  std::optional<std::filesystem::path> packaged_blender;   // root/usr/bin/blender
  std::optional<std::filesystem::path> packaged_blender_share;  // root/usr/share/blender
  std::optional<std::filesystem::path> packaging_database;      // root/var/lib/dpkg/status
  // A folder whose presence means Redshift is installed, in order: root/Applications/redshift, (linux)
  // root/usr/redshift.
  std::vector<std::filesystem::path> redshift_dirs;
  // V-Ray's Maya plug-in file names under <Maya folder>/vray/plug-ins, in order.
  std::vector<std::string> vray_plugin_files;
  // Extra places of Arnold's module file for a Maya year, after the user's modules folder: (linux)
  // root/usr/autodesk/modules/maya/<year>/mtoa.mod.
  [[nodiscard]] std::vector<std::filesystem::path> system_mtoa_modules(std::string_view year) const;

  // ---- add-on folders (the user's, under home; none without a home folder) ----
  // Maya's per-version modules folder: home/Library/Preferences/Autodesk/maya/<year>/modules (macos),
  // home/maya/<year>/modules (linux). Arnold's mtoa.mod is read from here too.
  [[nodiscard]] std::optional<std::filesystem::path> maya_modules_dir(std::string_view year) const;
  // Blender's per-version folder holding extensions/: home/Library/Application Support/Blender/<MM> (macos),
  // home/.config/blender/<MM> (linux).
  [[nodiscard]] std::optional<std::filesystem::path> blender_version_dir(std::string_view major_minor) const;
  // Houdini's per-version preferences folder holding vlx_plugin and packages/: home/Library/Preferences/houdini/<MM>
  // (macos), home/houdini<MM> (linux).
  [[nodiscard]] std::optional<std::filesystem::path> houdini_prefs_dir(std::string_view major_minor) const;
  // The folder of Maxon's per-version preferences folders: home/Library/Preferences/Maxon (macos),
  // home/.config/Maxon (linux).
  [[nodiscard]] std::optional<std::filesystem::path> maxon_prefs_dir() const;

  [[nodiscard]] static DccLayout macos(std::filesystem::path root, std::optional<std::filesystem::path> home);
  [[nodiscard]] static DccLayout linux(std::filesystem::path root, std::optional<std::filesystem::path> home);
};

}  // namespace vlx::platform
