// The JSON files a DCC plug-in leaves beside a scene when it hands the scene over: the scene-info sidecar
// (the render settings chosen in the plug-in's dialog), the analysis sidecar (the plug-in's own validation)
// and the files manifest (every file the scene needs, some pinned to the content the plug-in packaged). The
// small readers here are what the submission pipeline asks of them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/submit_result.hpp"
#include "error.hpp"

namespace vlx::dcc {

inline constexpr std::string_view kSceneInfoSuffix = "_scene_info.json";
inline constexpr std::string_view kAnalyzeSuffix = "_analyze.json";
inline constexpr std::string_view kFilesSuffix = "_files.json";
inline constexpr std::string_view kPluginManifestSuffix = "_manifest.json";

// The scene path with its file name replaced by "<stem><suffix>" (the stem with undecodable bytes replaced).
[[nodiscard]] std::string sidecar_path(std::string_view scene_path, std::string_view suffix);

// The largest sidecar read: a plug-in's JSON is a few kilobytes, and a link to /dev/zero or a runaway file must not
// grow the client without bound.
inline constexpr std::uint64_t kSidecarMaxBytes = std::uint64_t{16} << 20;

// Why a sidecar could not be read: the system's text ("Is a directory (os error 21)", "not a regular file"), or
// that it is longer than `kSidecarMaxBytes`.
struct SidecarReadError {
  std::string message;
  bool too_large = false;
};

// A sidecar's whole content; none when it does not exist. Only a regular file that is not a link at its own name is
// read, opened without blocking (a FIFO in a sidecar's place would hold the submission), and only up to
// `kSidecarMaxBytes`. Blocking: callers on the runtime run it on the blocking pool.
[[nodiscard]] tl::expected<std::optional<std::string>, SidecarReadError> read_sidecar_file(const std::string& path);

// "render.not-packaged" with "sidecar {name} is larger than 16 MiB", the name being the sidecar's file name.
[[nodiscard]] CmdError sidecar_too_large(std::string_view path);

// The scene-info sidecar as an ordered object; a missing sidecar is an empty object. Blocking (small file
// read). Errors are "render.scene-info-invalid".
[[nodiscard]] CmdResult<nlohmann::ordered_json> read_scene_info(std::string_view scene_path);

// One pinned manifest row with its content hash.
struct PinnedFile {
  std::string path_local;
  std::string sha256;  // 64 lower-case hex characters

  friend bool operator==(const PinnedFile&, const PinnedFile&) = default;
};

// Whether a storage path lies in a plug-in package: four consecutive components "autopackage", any non-empty
// one, `tag` and one of exactly `hex_len` lower-case hex characters ("\" separates as "/" does).
[[nodiscard]] bool is_autopackage_path(std::string_view path, std::string_view tag, std::size_t hex_len);
// The package test of a manifest row's "path_server": "_cas" with 32 hex characters or "_sub" with 8.
[[nodiscard]] bool is_pinned_package_path(std::string_view path_server);

// The rows carrying a "sha256", in order. The first bad row ends the call ("render.not-packaged").
[[nodiscard]] CmdResult<std::vector<PinnedFile>> pinned_files_of(const nlohmann::json& rows);
// True as soon as one object row has a "sha256" (of any type) or a "path_server" inside a plug-in package.
[[nodiscard]] bool manifest_has_pinned_rows(const nlohmann::json& rows);

// Why a scene that must come with a usable files manifest cannot be submitted (class Final, no code).
[[nodiscard]] SubmitError manifest_failure(std::string_view dcc_name, std::string_view scene_path,
                                           bool manifest_found, const std::optional<std::string>& detail);

// The DCCs whose scenes are enumerated through an interpreter named by one environment variable.
enum class InterpreterDcc : std::uint8_t { Cinema4d, Houdini, Max3ds, Maya };
[[nodiscard]] std::string_view interpreter_dcc_name(InterpreterDcc dcc);
[[nodiscard]] std::string_view interpreter_variable(InterpreterDcc dcc);
// The variable's value passes through; an unset one becomes `manifest_failure` with the DCC's name.
[[nodiscard]] tl::expected<std::string, SubmitError> interpreter_or_manifest_failure(
    InterpreterDcc dcc, const std::optional<std::string>& variable_value, std::string_view scene_path,
    bool manifest_found, const std::optional<std::string>& detail);

}  // namespace vlx::dcc
