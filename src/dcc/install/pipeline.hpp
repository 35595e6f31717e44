// Installing one downloaded plug-in bundle into the plug-in folder of one DCC version, so that the DCC never sees
// half a plug-in and a crash at any point leaves the old folder or the new one.
//
// Around a plug-in folder T live its hidden siblings: the staging folder ".{name}.staging" the bundle is unpacked
// into, the backup ".{name}.backup" that holds the old T while the new one goes in, the deferred-install marker
// ".{name}.deferred_install" naming a staged install that waits for the DCC to close, and trash folders
// ".{name}.trash-XXXXXXXX" on their way to deletion. Every stage is written to the install ledger before anything
// on disk moves: planned, downloaded, staged, then deferred, or [swapping,] swapped, installed; failed on any error.
//
// A folder that goes is never deleted under its own name: it is renamed to a trash name first (one step), so a
// deletion cut short can never be taken for a backup and moved back. A backup is only ever restored by the attempt
// that made it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <exception>

#include "api/async_gate.hpp"
#include "dcc/detect/kind.hpp"
#include "dcc/install/file_ops.hpp"
#include "dcc/install/plugin_state.hpp"
#include "dcc/install/target.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "state/dcc_store.hpp"

namespace vlx::dcc {

inline constexpr std::string_view kStagingSuffix = ".staging";
inline constexpr std::string_view kBackupSuffix = ".backup";
inline constexpr std::string_view kDeferredSuffix = ".deferred_install";

// Runs a blocking step of a plug-in operation on `pool`; a step that throws fails with `what` (its result type is
// a `Result`).
template <typename Fn>
Task<std::invoke_result_t<Fn>> run_blocking_step(asio::thread_pool& pool, Fn fn, std::string what) {
  using R = std::invoke_result_t<Fn>;
  std::optional<R> out;
  try {
    out.emplace(co_await spawn_blocking(pool, std::move(fn)));
  } catch (const std::exception& e) {
    out.emplace(tl::unexpected(Error::msg(e.what()).context(std::move(what))));
  }
  co_return std::move(*out);
}

// Where an install gets its store, its blocking threads and its file operations.
struct InstallEnv {
  std::shared_ptr<state::DccStore> store{};
  asio::thread_pool* blocking = nullptr;
  std::shared_ptr<PluginFileOps> files = system_file_ops();
};

// One install of a bundle archive into `target`.
struct BundleInstall {
  DccKind kind = DccKind::Maya;
  std::string dcc_version{};  // the managed version key
  std::string plugin_version{};
  // The checksum the registry published; none skips the comparison.
  std::optional<std::string> expected_sha256{};
  std::filesystem::path archive{};
  // The archive's SHA-256 as its download computed it; empty: the archive is hashed here.
  std::string archive_sha256{};
  PluginTarget target{};
  bool supported = true;  // the version lies in the farm's support window
  bool confirmed = false;  // the caller accepts a version outside it
  bool dcc_running = false;
};

// The pretty JSON of the marker file: keys in order, two-space indent, no newline at the end.
[[nodiscard]] std::string plugin_marker_json(const PluginMarker& marker);
// The compact JSON of the deferred-install marker: {"staging":..., "target":...}.
[[nodiscard]] std::string deferred_marker_json(const std::filesystem::path& staging,
                                               const std::filesystem::path& target);
// A path as the ledger and the markers store it (invalid UTF-8 replaced).
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The one lock of a plug-in folder, shared by every install, deferred swap, recovery and uninstall of it.
[[nodiscard]] std::shared_ptr<api::AsyncGate> target_install_lock(const std::filesystem::path& dir);

// The backup of `dir`: the hidden sibling ".backup", or inside `backup_parent` under the same name.
[[nodiscard]] std::filesystem::path backup_path_for(const std::filesystem::path& dir,
                                                    const std::optional<std::filesystem::path>& backup_parent);

// Moves a backup left by an earlier attempt out of the way (one rename to a trash name, then its deletion), so
// that a stale copy can never be rolled over a working folder. Fails, touching nothing, when the rename fails.
// Blocking.
[[nodiscard]] Status clear_stale_backup(PluginFileOps& ops, const std::filesystem::path& backup);
// Moves `dir` to `backup` (when `dir` exists) and `staging` into its place; makes `dir`'s parent for a first
// install. The backup path, or none when there was no old folder. Errors: "backup {} -> {}", "swap {} -> {}".
// The backup must not exist (`clear_stale_backup` first). Blocking.
[[nodiscard]] Result<std::optional<std::filesystem::path>> swap_in_staged(
    PluginFileOps& ops, const std::filesystem::path& staging, const std::filesystem::path& dir,
    const std::optional<std::filesystem::path>& backup_parent);
// Puts `backup` back as `dir`; a `dir` there goes to the trash first. Error: "rollback {} -> {}". Blocking.
[[nodiscard]] Status rollback_to_backup(PluginFileOps& ops, const std::filesystem::path& backup,
                                        const std::filesystem::path& dir);
// Writes each pointer file whole, making its folder. Error: "write pointer {}". Blocking.
[[nodiscard]] Status write_pointer_files(PluginFileOps& ops, const std::vector<PointerFile>& pointers);
// Writes the deferred-install marker beside `dir`; its path. Error: "write {}". Blocking.
[[nodiscard]] Result<std::filesystem::path> write_deferred_marker(PluginFileOps& ops,
                                                                  const std::filesystem::path& staging,
                                                                  const std::filesystem::path& dir);

// The content of a deferred-install marker: which staging folder waits to become which plug-in folder.
struct DeferredMarker {
  std::filesystem::path staging;
  std::filesystem::path target;

  friend bool operator==(const DeferredMarker&, const DeferredMarker&) = default;
};
// The marker at `path`: a regular file (never a link, never blocking on a FIFO) of a JSON object whose "staging"
// and "target" are strings (each once; other keys are ignored), or an array of the two in that order. Errors: "read
// {}" (the path), "parse deferred marker". Blocking.
[[nodiscard]] Result<DeferredMarker> read_deferred_marker(const std::filesystem::path& path);
// Whether `candidate` may be deleted as a hidden sibling of `dir` ending in `suffix`: its last component begins
// with "." and ends with the suffix, and it is neither `dir` nor one of its ancestors.
[[nodiscard]] bool is_removable_sibling(const std::filesystem::path& candidate, const std::filesystem::path& dir,
                                        std::string_view suffix);

// Installs the archive: true when the install was deferred (the DCC runs; the staged folder waits), false when the
// new folder is in place. "dcc.needs-confirm" for an unsupported version that is not confirmed (nothing is locked
// or recorded); every other error is also recorded as the ledger row's last_error.
[[nodiscard]] Task<Result<bool>> install_plugin_bundle(InstallEnv env, BundleInstall install);

// Records a plug-in folder that a deferred swap put in place as installed: the marker that came with it when it
// names the row's version, else a new one without checksum. True when the row was recorded installed. The caller
// holds the folder's lock.
[[nodiscard]] Task<bool> write_plugin_marker(InstallEnv env, state::PluginInstallLedgerRow row,
                                             std::filesystem::path dir, std::string label);

}  // namespace vlx::dcc
