// The scratch files of a submitted scene in the autopack folder, removed once its render job exists. Two layouts
// are known: flat (the scene and its sidecars directly in the autopack folder) and per-submit (the scene in a folder
// of its own, named "<stem>__<8 hex digits>", directly inside the autopack folder). Anything else is left alone.
//
// Removal goes through descriptors opened without following links (openat, unlinkat), rooted at the autopack
// folder itself, so a link planted in place of a scene, a sidecar or the per-submit folder can never make it delete
// outside the autopack folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "runtime.hpp"

namespace vlx::dcc {

// A name of the form "<something>__<8 of 0-9a-f>": something non-empty before the last "__".
[[nodiscard]] bool is_per_submit_dir_name(std::string_view name);

// The scene's per-submit folder (canonical), when the scene is a regular file in a real folder directly inside the
// canonical autopack folder whose name is the scene's stem and fits `is_per_submit_dir_name`. Blocking.
[[nodiscard]] std::optional<std::filesystem::path> per_submit_scratch_dir(const std::filesystem::path& autopack,
                                                                         const std::string& scene_path);

// Removes the submission's scratch (flat files, else the per-submit folder) on the blocking pool; logs what it did
// and never fails.
Task<void> autopack_cleanup(asio::thread_pool& pool, std::filesystem::path autopack, std::string scene_path);

}  // namespace vlx::dcc
