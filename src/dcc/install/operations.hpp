// Putting the submit plug-in into one DCC version: install (first install, update, the user's reinstall) and repair
// (look at the installed plug-in and install again only when something is wrong). Each asks the registry, resolves
// the plug-in folder, downloads the bundle, looks whether the DCC runs and hands over to the install pipeline.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "context/app_context.hpp"
#include "dcc/detect/kind.hpp"
#include "dcc/install/file_ops.hpp"
#include "error.hpp"
#include "platform/process_list.hpp"
#include "runtime.hpp"
#include "state/dcc_store.hpp"

namespace vlx::dcc {

// What `repair_plugin` found, in this order.
enum class PluginHealth { Healthy, Missing, Corrupt, Outdated };
// "healthy", "missing", "corrupt", "outdated"
[[nodiscard]] std::string_view plugin_health_text(PluginHealth health);

// What the operations use: the shared context (registry, store, layout, process table, environment, test routing),
// the blocking threads, and the file operations of the pipeline.
struct PluginOpsEnv {
  std::shared_ptr<AppContext> ctx{};
  asio::thread_pool* blocking = nullptr;
  std::shared_ptr<PluginFileOps> files = system_file_ops();
};

// True when the install was deferred because the DCC runs, false when the new folder is in place. Errors: those of
// the registry and the download, "dcc.target", "dcc.needs-confirm" (after the download), "internal" for every
// failure of the pipeline.
[[nodiscard]] Task<CmdResult<bool>> install_plugin(PluginOpsEnv env, DccKind kind, std::string version,
                                                   bool confirm);
// The health found, as its text; an unhealthy plug-in is installed again (never asking for confirmation).
[[nodiscard]] Task<CmdResult<std::string>> repair_plugin(PluginOpsEnv env, DccKind kind, std::string version);
// Clears the error text of the folder's failed ledger rows (they stay failed); never fails.
[[nodiscard]] Task<void> clear_stale_failed_rows(state::DccStore& store, std::filesystem::path dir);

// Whether some running process's lower-cased name contains one of the lower-cased fragments. Blocking.
[[nodiscard]] bool any_process_running(const platform::ProcessList& processes,
                                       std::span<const std::string_view> fragments);

}  // namespace vlx::dcc
