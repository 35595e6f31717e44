// The client's folders under the XDG base directories, each created private (0700) where missing.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vlx::platform {

// Reads one environment variable: nothing when it is unset. Tests hand in their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
[[nodiscard]] EnvLookup process_env();

inline constexpr std::string_view kAppFolder = "com.velmorafarm.desktop";
inline constexpr std::string_view kDataFolder = "VelmoraDesktop";

// $XDG_DATA_HOME/com.velmorafarm.desktop/VelmoraDesktop ($XDG_DATA_HOME defaults to ~/.local/share).
[[nodiscard]] Result<std::filesystem::path> data_dir(const EnvLookup& env);
// $XDG_CACHE_HOME/com.velmorafarm.desktop ($XDG_CACHE_HOME defaults to ~/.cache): files that may go at any time,
// such as downloaded plug-in bundles.
[[nodiscard]] Result<std::filesystem::path> cache_dir(const EnvLookup& env);
// $XDG_STATE_HOME/com.velmorafarm.desktop ($XDG_STATE_HOME defaults to ~/.local/state).
[[nodiscard]] Result<std::filesystem::path> log_dir(const EnvLookup& env);
// $XDG_RUNTIME_DIR, or without one a folder of this user's own in /tmp: where the single-instance socket lives.
[[nodiscard]] Result<std::filesystem::path> runtime_dir(const EnvLookup& env);

// Creates `dir` and each missing folder above it with mode 0700; folders that exist are left as they are.
[[nodiscard]] Status create_private_dirs(const std::filesystem::path& dir);

// A folder of this user's own that nobody else can enter, for a fixed name in a shared folder such as /tmp:
// `dir` is created with mode 0700 when missing; one that is already there must be a real folder (not a
// symbolic link), owned by this user, with no access for group or others, or it is refused (and left as it
// is). Its parent must exist.
[[nodiscard]] Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace vlx::platform
