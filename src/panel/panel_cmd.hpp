// The submission panel's commands: the front end loads the analysis findings and scene information that the
// DCC plug-in left in the autopack folder for one submission, sends the plug-in a confirmation request
// (fetched over the bridge's pending-actions route) and reads the plug-in's confirmation result. The files
// and their names are the bridge's; the commands only share the folder.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "error.hpp"
#include "platform/app_dirs.hpp"
#include "runtime.hpp"

namespace vlx::panel {

// The autopack folder, resolved on every call: the application data folder's "VelmoraDesktop/autopack", the
// one start-up gives the bridge. "internal" "app_data_dir: {}" when the data folder cannot be determined.
[[nodiscard]] CmdResult<std::filesystem::path> panel_autopack_dir(const platform::EnvLookup& env);

// The file's JSON value; null when it is missing, unreadable, not a regular file or not valid JSON. Blocking.
[[nodiscard]] nlohmann::json read_json_or_null(const std::filesystem::path& path);

// {"findings", "scene_info", "capabilities"} of a submission id ("panel.invalid-id" for an id the bridge
// would refuse).
[[nodiscard]] Task<CmdResult<nlohmann::ordered_json>> plugin_submit_load(
    asio::thread_pool& blocking, CmdResult<std::filesystem::path> autopack, std::string submission_id);
// Writes {"action", "payload"} as the id's confirmation request, replacing one not fetched yet.
[[nodiscard]] Task<CmdResult<void>> plugin_submit_action(asio::thread_pool& blocking,
                                                         CmdResult<std::filesystem::path> autopack,
                                                         std::string submission_id, std::string action,
                                                         nlohmann::json payload);
// The plug-in's confirmation result, or null while there is none. The file stays.
[[nodiscard]] Task<CmdResult<nlohmann::json>> plugin_submit_result(asio::thread_pool& blocking,
                                                                   CmdResult<std::filesystem::path> autopack,
                                                                   std::string submission_id);

}  // namespace vlx::panel

namespace vlx::ipc {
struct Invocation;
}

namespace vlx::panel {

// The dispatcher's bodies: (submissionId, blocking), (submissionId, action, payload, blocking),
// (submissionId, blocking); the autopack folder from the process environment at each call.
[[nodiscard]] Task<CmdResult<nlohmann::json>> plugin_submit_load_cmd(ipc::Invocation inv);
[[nodiscard]] Task<CmdResult<nlohmann::json>> plugin_submit_action_cmd(ipc::Invocation inv);
[[nodiscard]] Task<CmdResult<nlohmann::json>> plugin_submit_result_cmd(ipc::Invocation inv);

}  // namespace vlx::panel
