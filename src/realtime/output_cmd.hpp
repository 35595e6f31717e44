// The front end's auto-download and output-folder commands: the mode and per-job choices, the download root and
// a job's prefix and folder, the local scans, the log folder and revealing a downloaded output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "error.hpp"
#include "platform/app_dirs.hpp"
#include "platform/opener.hpp"
#include "runtime.hpp"

namespace vlx::realtime {

using nlohmann::json;

// ---- per-job choices ----
[[nodiscard]] Task<CmdResult<json>> auto_download_mode_set(AppContext& ctx, std::string mode,
                                                           const platform::EnvLookup& env);
[[nodiscard]] Task<CmdResult<json>> auto_download_job_set(AppContext& ctx, std::int64_t job_id, bool opted_in);
[[nodiscard]] Task<CmdResult<json>> auto_download_job_opt_out(AppContext& ctx, std::int64_t job_id, bool opted_out);
[[nodiscard]] Task<CmdResult<json>> auto_download_job_get(AppContext& ctx, std::int64_t job_id,
                                                          const platform::EnvLookup& env);

// ---- root, prefix and folder ----
[[nodiscard]] Task<CmdResult<json>> job_output_prefix(AppContext& ctx, std::int64_t job_id);
[[nodiscard]] Task<CmdResult<json>> job_output_dir(AppContext& ctx, std::int64_t job_id,
                                                   std::optional<std::string> scene, const platform::EnvLookup& env);
[[nodiscard]] Task<CmdResult<json>> auto_download_config_get(AppContext& ctx, const platform::EnvLookup& env);
// A destination that is neither blank nor absolute, or that holds NUL, is refused: nothing is ever resolved
// against the working folder.
[[nodiscard]] Task<CmdResult<json>> auto_download_config_set(AppContext& ctx, bool enabled,
                                                             std::optional<std::string> dest_folder);

// ---- scans ----
[[nodiscard]] Task<CmdResult<json>> output_dirs_scan(AppContext& ctx, const platform::EnvLookup& env);
[[nodiscard]] Task<CmdResult<json>> output_local_counts(AppContext& ctx, std::int64_t job_id,
                                                        std::optional<std::string> scene,
                                                        const platform::EnvLookup& env);
[[nodiscard]] Task<CmdResult<json>> output_local_state(AppContext& ctx, std::int64_t job_id,
                                                       std::optional<std::string> scene,
                                                       const platform::EnvLookup& env);

// ---- log folder and reveal ----
[[nodiscard]] Task<CmdResult<json>> log_dir_get(const platform::EnvLookup& env);
[[nodiscard]] Task<CmdResult<json>> open_log_dir(platform::Opener& opener, const platform::EnvLookup& env);
[[nodiscard]] Task<CmdResult<json>> reveal_in_folder(AppContext& ctx, platform::Opener& opener, std::string path);

// Whether `inner` equals `outer` or lies below it, compared by whole path components.
[[nodiscard]] bool path_within(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace vlx::realtime
