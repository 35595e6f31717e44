// Scene enumeration: the files a scene uses (textures, referenced scenes, proxies, caches, light profiles), for
// scenes that come without a usable files manifest. Maya ASCII scenes are scanned as text; every other scene type
// is listed by a small script run in the DCC's own command-line interpreter (for Blender optionally an outside
// asset-listing tool), whose records are read from its standard output.
//
// An enumeration that did not really happen (the script could not be written, the interpreter could not start,
// hit its time limit, printed without end, or ended abnormally without listing one file) is an error coded
// "render.not-packaged": a scene packaged without its textures renders wrong and is paid for all the same.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "dcc/child_run.hpp"
#include "error.hpp"
#include "runtime.hpp"

namespace vlx::dcc {

enum class AssetKind : std::uint8_t {
  Texture = 0,
  ObjectReference = 1,
  SceneReference = 2,  // itself a scene: packaging enumerates it too
  Proxy = 3,
  LightProfile = 4,
  Cache = 5,
  Other = 6,
};

struct EnumeratedAsset {
  std::string path;  // as reported
  bool is_sequence = false;
  AssetKind kind = AssetKind::Other;

  friend bool operator==(const EnumeratedAsset&, const EnumeratedAsset&) = default;
};

// The kind of a type word printed by the scripts (compared exactly) or by the asset-listing tool (any case).
[[nodiscard]] AssetKind asset_kind_of_script_word(std::string_view word);
[[nodiscard]] AssetKind asset_kind_of_tool_word(std::string_view word);

// The record for a path, is_sequence from its file name (a missing or non-UTF-8 name is no sequence).
[[nodiscard]] EnumeratedAsset make_enumerated_asset(std::string path, AssetKind kind);

// The scene path with its file name replaced by "<stem>_files.json".
[[nodiscard]] std::string sidecar_files_json_path(std::string_view scene_path);

class SceneEnumerator {
 public:
  virtual ~SceneEnumerator() = default;
  // The scene's assets in the order found. Blocking (it may run a DCC for minutes): call it on the blocking pool.
  [[nodiscard]] virtual Result<std::vector<EnumeratedAsset>> enumerate(const std::string& scene_path) const = 0;
  // Further folders where packaging may look for assets; none for every enumerator built here.
  [[nodiscard]] virtual Result<std::vector<std::string>> search_folders(const std::string& scene_path) const;
};

// `enumerate` on the blocking pool, so no runtime thread waits for the interpreter.
[[nodiscard]] Task<Result<std::vector<EnumeratedAsset>>> enumerate_on(asio::thread_pool& pool,
                                                                      std::shared_ptr<const SceneEnumerator> enumerator,
                                                                      std::string scene_path);

enum class ScriptDcc : std::uint8_t { Maya, Max, Blender, Houdini, Cinema4d };

// One DCC's script: its fixed file name, its text, what a failed write says, and the interpreter's argv after the
// program (script and scene are full paths).
struct EnumScript {
  std::string_view file_name;
  std::string_view text;
  std::string_view write_failure;
  std::vector<std::string> (*arguments)(const std::string& script, const std::string& scene);
};
[[nodiscard]] const EnumScript& enum_script(ScriptDcc dcc);

// Maya ASCII: scanned line by line, never loaded whole; invalid UTF-8 is replaced, not fatal.
class MayaAsciiScanner final : public SceneEnumerator {
 public:
  [[nodiscard]] Result<std::vector<EnumeratedAsset>> enumerate(const std::string& scene_path) const override;
};

class ScriptEnumerator final : public SceneEnumerator {
 public:
  ScriptEnumerator(ScriptDcc dcc, std::string interpreter, ChildLimits limits = {})
      : dcc_(dcc), interpreter_(std::move(interpreter)), limits_(limits) {}
  [[nodiscard]] Result<std::vector<EnumeratedAsset>> enumerate(const std::string& scene_path) const override;
  [[nodiscard]] ScriptDcc dcc() const { return dcc_; }
  [[nodiscard]] const std::string& interpreter() const { return interpreter_; }

 private:
  ScriptDcc dcc_;
  std::string interpreter_;
  ChildLimits limits_;
};

// Blender's outside asset-listing tool, run as "<tool> list <scene>".
class AssetListEnumerator final : public SceneEnumerator {
 public:
  explicit AssetListEnumerator(std::string tool, ChildLimits limits = {})
      : tool_(std::move(tool)), limits_(limits) {}
  [[nodiscard]] Result<std::vector<EnumeratedAsset>> enumerate(const std::string& scene_path) const override;
  [[nodiscard]] const std::string& tool() const { return tool_; }

 private:
  std::string tool_;
  ChildLimits limits_;
};

[[nodiscard]] Result<std::vector<EnumeratedAsset>> scan_maya_ascii(const std::string& scene_path);
// Writes the script into a private folder of its own, runs the interpreter on the scene, removes the folder.
[[nodiscard]] Result<std::vector<EnumeratedAsset>> run_enumerator_script(const std::string& interpreter,
                                                                         const EnumScript& script,
                                                                         const std::string& scene_path,
                                                                         const ChildLimits& limits);
[[nodiscard]] Result<std::vector<EnumeratedAsset>> run_asset_list_tool(const std::string& tool,
                                                                       const std::string& scene_path,
                                                                       const ChildLimits& limits);

// The line protocols, for any captured output (invalid UTF-8 replaced, CRLF accepted).
[[nodiscard]] std::vector<EnumeratedAsset> parse_script_output(std::string_view output);
[[nodiscard]] std::vector<EnumeratedAsset> parse_asset_list_output(std::string_view output);

// Why no enumerator exists for a scene: an extension nobody handles, or a DCC whose interpreter variable is unset
// (the pipeline then reports what was wrong with the manifest, naming `dcc_name`).
struct NoEnumerator {
  enum class Reason : std::uint8_t { UnsupportedType, NoInterpreter };
  Reason reason = Reason::UnsupportedType;
  std::string extension;  // lower-cased
  std::string dcc_name;   // "Maya", "3ds Max", "Cinema 4D", "Houdini", "Blender"; empty for an unsupported type
  // "unsupported scene type '.abc'"
  [[nodiscard]] std::string unsupported_message() const;
};

// One environment variable, when present and valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] std::optional<std::string> process_env(const char* name);

// The enumerator for a scene by its extension; the interpreter paths come from the environment at each call.
[[nodiscard]] tl::expected<std::shared_ptr<SceneEnumerator>, NoEnumerator> choose_scene_enumerator(
    std::string_view scene_path, const EnvLookup& env = process_env, ChildLimits limits = {});

}  // namespace vlx::dcc
