// Plug-in installs that were staged while their DCC ran, and are swapped in once it has closed.
//
// The install pipeline leaves such an install unpacked in the folder's staging sibling, with the deferred-install
// marker beside the folder and its ledger row "deferred". `apply_deferred_installs` finishes them: under the
// folder's lock it swaps the staged folder in and records the row installed, retries a failed swap once at the next
// run and then gives up (the old folder back, the staged one gone, the row failed). It then drops the markers that
// no ledger row will ever apply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "context/app_context.hpp"
#include "dcc/install/pipeline.hpp"
#include "error.hpp"
#include "platform/process_list.hpp"
#include "runtime.hpp"
#include "state/dcc_store.hpp"

namespace vlx::dcc {

// What a deferred swap needs besides the install's store, threads and file operations: the process table it asks
// whether the DCC still runs, and the home folder the legacy 3ds Max loaders are looked for under.
struct DeferredEnv {
  InstallEnv install{};
  std::shared_ptr<const platform::ProcessList> processes{};
  std::optional<std::filesystem::path> home{};
};
// The environment of the shared context.
[[nodiscard]] DeferredEnv deferred_env(const AppContext& ctx, asio::thread_pool& blocking,
                                       std::shared_ptr<PluginFileOps> files = system_file_ops());

// Swaps in every deferred install whose DCC no longer runs; answers how many were applied, or the error of
// reading the deferred rows (every other problem is logged and left to the next run). Callers drive it to
// completion on a thread of the blocking pool.
[[nodiscard]] Task<Result<std::uint64_t>> apply_deferred_installs(DeferredEnv env);

// Puts `backup` (the row's recorded backup when it has one) back as `target` when the target is gone and the
// backup is there; logs the outcome. Blocking.
void restore_plugin_backup(PluginFileOps& ops, const state::PluginInstallLedgerRow& row,
                           const std::filesystem::path& backup, const std::filesystem::path& target);

// Gives a deferred install up: the old folder back when it went missing, the row's staging folder and the marker
// removed, `message` logged and recorded as the row's failure. Failures along the way are ignored.
[[nodiscard]] Task<void> abandon_deferred_install(InstallEnv env, state::PluginInstallLedgerRow row,
                                                  std::filesystem::path backup, std::filesystem::path target,
                                                  std::filesystem::path marker, std::string message);

// Removes the startup loaders ("vlx.ms", "vlx") that plug-ins before 0.1.8 put into every 3ds Max version's
// scripts/startup folder under home/Library/Application Support/Autodesk/3dsMax. Nothing without a home folder.
// Blocking.
void sweep_legacy_max_loaders(const std::optional<std::filesystem::path>& home);

}  // namespace vlx::dcc
