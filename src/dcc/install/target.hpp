// Where the submit plug-in of one DCC version lives: its folder, the small files outside it that make the DCC load
// it (Maya's module file, Houdini's package file), and the top folder its bundle must hold. Every step that
// installs, inspects, opens or removes a plug-in asks `plugin_target_dir` first, so all of them agree on the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/detect/kind.hpp"
#include "error.hpp"
#include "platform/dcc_layout.hpp"

namespace vlx::dcc {

// The Maya module's name and its folder beside the module file (also the bundle's top folder).
inline constexpr std::string_view kMayaModuleName = "VelmoraSubmit";
inline constexpr std::string_view kMayaModuleFolder = "VelmoraSubmit-maya";

// A file outside the plug-in folder, written whole after every install and removed on uninstall.
struct PointerFile {
  std::filesystem::path path;
  std::string contents;

  friend bool operator==(const PointerFile&, const PointerFile&) = default;
};

struct PluginTarget {
  std::filesystem::path dir;
  std::vector<PointerFile> pointer_files;
  // The one top folder the bundle archive must hold (stripped when unpacking), or none.
  std::optional<std::string> bundle_root;
  // One folder serves every version of the DCC (the install ledger then records the version "*").
  bool shared_install = false;
  // The quarantine attribute is cleared from `dir` after a swap.
  bool clear_quarantine = true;

  friend bool operator==(const PluginTarget&, const PluginTarget&) = default;
};

// No preferences folder of this Cinema 4D year was found; `seen` holds up to six names of its command-line and
// render-node variants. Carried as a typed cause of the error (`Error::find<PrefsMissing>`).
class PrefsMissing final : public ErrorCause {
 public:
  PrefsMissing(std::string year_, std::vector<std::string> seen_) : year(std::move(year_)), seen(std::move(seen_)) {}

  std::string year;
  std::vector<std::string> seen;

  // "Cinema 4D {year} GUI prefs dir not found — only non-GUI prefs seen ({seen}); launch the Cinema 4D {year} GUI
  // once, then retry", or without seen names "Cinema 4D {year} prefs not found — launch C4D once first".
  [[nodiscard]] std::string message() const;
  // PrefsMissing { year: "2024", seen: ["Maxon Cinema 4D 2024_ABCD1234_c"] }
  [[nodiscard]] std::string debug() const;
  // The error whose text is `message()`, carrying this record.
  [[nodiscard]] Error to_error() const;
};

// A plug-in version text that may go into a file name or a file a DCC reads: 1 to 32 ASCII letters, digits, ".",
// "-" and "+".
[[nodiscard]] bool is_plugin_version_text(std::string_view text);
// The same as an error naming the text (JSON-quoted, so that nothing it holds reaches a log line raw).
[[nodiscard]] Status check_plugin_version(std::string_view text);

// The plug-in folder of `kind` at the managed version key `version`, by the layout's preset; any platform text but
// "windows" gets these rules. `plugin_version` fills Maya's module file only: callers that do not install pass the
// empty text, any other text must pass `check_plugin_version`. Blocking: Cinema 4D lists the Maxon folder.
// Errors: "no home dir", "3ds Max is Windows-only", a version that cannot name a folder, `PrefsMissing`.
[[nodiscard]] Result<PluginTarget> plugin_target_dir(const platform::DccLayout& layout, DccKind kind,
                                                     std::string_view version, std::string_view platform,
                                                     std::string_view plugin_version);

// The module file: one block for each of "win64", "mac" and "linux".
[[nodiscard]] std::string maya_module_text(std::string_view plugin_version);
// The package file pointing Houdini at `dir` (backslashes written as "/"), for versions from `major_minor` on.
[[nodiscard]] std::string houdini_package_text(const std::filesystem::path& dir, std::string_view major_minor);

// The preferences folder of a Cinema 4D `year` among the entries of `maxon`: the most recently modified
// "maxon cinema 4d {year}_XXXXXXXX" (eight hex digits, compared in lower case), else "maxon cinema 4d {year}";
// `PrefsMissing` when neither is there. Blocking.
[[nodiscard]] Result<std::filesystem::path> cinema4d_prefs_dir(const std::filesystem::path& maxon,
                                                               std::string_view year);

}  // namespace vlx::dcc
