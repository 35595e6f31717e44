// The local file commands the front end uses while the user prepares an upload, before anything is sent:
// `enumerate_dir_files` lists the regular files under a picked folder, `local_paths_kind` tells folders from the
// rest, `scan_scene_texts` hands back the texts of text scenes for the front end to look for asset references.
//
// Only regular files are ever read or listed: a FIFO, socket or device under a picked folder is skipped (with its
// reason in the log), never opened, so it can neither block the walk nor hand the scan endless bytes. Symbolic
// links inside a picked folder are neither listed nor followed, so nothing outside the folder the user picked is
// reached through one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "ipc/call.hpp"
#include "runtime.hpp"

namespace vlx::transport {

// Above this many files a folder is refused: the plan of one upload has to fit in memory and on the screen.
inline constexpr std::size_t kMaxListedFiles = 200000;
inline constexpr std::size_t kScanProgressEvery = 500;
inline constexpr std::size_t kMaxKindPaths = 10000;
inline constexpr std::size_t kMaxScenePaths = 256;
inline constexpr std::size_t kSceneFileCap = 4u << 20;
inline constexpr std::size_t kSceneTextBudget = 16u << 20;

// The scene formats whose references the front end reads from text; binary scenes are never read here.
inline constexpr std::string_view kTextSceneExtensions[] = {"vrscene", "ass", "obj", "mtl"};

struct LocalFile {
  std::string path;
  std::uint64_t size = 0;
};

struct ScanProgress {
  std::uint64_t found = 0;
  bool done = false;
};

struct PathKind {
  std::string path;
  bool is_dir = false;
};

struct SceneText {
  std::string path;
  std::string text;
};

// {found, done}: the message on `enumerate_dir_files`' channel.
[[nodiscard]] nlohmann::json scan_progress_json(const ScanProgress& progress);

// ---- the blocking work (run on the blocking pool) ----

// Depth first over an explicit stack; entries in the order the system lists them. `max_files` is
// `kMaxListedFiles` except in tests.
[[nodiscard]] CmdResult<std::vector<LocalFile>> walk_dir_files(
    std::string_view dir, const std::function<void(const ScanProgress&)>& on_progress,
    std::size_t max_files = kMaxListedFiles);

// "uploads.too-many-paths" for more than `kMaxKindPaths` paths; otherwise one answer per path, in order.
[[nodiscard]] CmdResult<std::vector<PathKind>> paths_kind(const std::vector<std::string>& paths);

// The texts of the text scenes among `paths`, in order; unreadable paths, other extensions and anything that is
// not a regular file are left out (and still count toward `kMaxScenePaths`).
[[nodiscard]] std::vector<SceneText> read_scene_texts(const std::vector<std::string>& paths);

// Whether the path's last extension (ASCII case ignored) is a text scene's.
[[nodiscard]] bool is_text_scene_path(std::string_view path);

// ---- the commands ----

[[nodiscard]] Task<CmdResult<nlohmann::json>> enumerate_dir_files(asio::thread_pool& blocking, std::string dir,
                                                                  ipc::Channel on_scan);
[[nodiscard]] Task<CmdResult<nlohmann::json>> local_paths_kind(asio::thread_pool& blocking,
                                                               std::vector<std::string> paths);
[[nodiscard]] Task<CmdResult<nlohmann::json>> scan_scene_texts(asio::thread_pool& blocking,
                                                               std::vector<std::string> paths);

}  // namespace vlx::transport
