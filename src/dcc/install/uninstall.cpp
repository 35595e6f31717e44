/*
 * Takes a plug-in off the disk first and out of the ledger second. uninstall_plugin holds the
 * folder's lock while remove_files and then remove_backups run as blocking steps, and only when
 * both succeed does it mark the rows uninstalled and the installation unmanaged. One
 * UninstallReport is filled along the way, each entry after its step succeeded. A failure returns
 * at once and leaves the later steps undone; since names are tested before they are removed, a
 * repeated call passes over what has already gone.
 */
#include "dcc/install/uninstall.hpp"

#include <sys/stat.h>

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "log.hpp"
#include "state/clock.hpp"

namespace vlx::dcc {
namespace fs = std::filesystem;

namespace {

// The blocking removals, in order; the ledger steps follow once they all went.
Status remove_files(PluginFileOps& ops, const PluginTarget& target, UninstallReport& report) {
  // The order matters for the staged folder: its path is known here only from the marker, so the
  // marker is read and the folder removed before the marker itself goes.
  const fs::path& dir = target.dir;
  const fs::path marker = hidden_sibling(dir, kDeferredSuffix);
  if (name_taken(marker)) {
    // The path in the marker is just text from a file, so it is deleted only if it passes as a
    // staging sibling of this plug-in folder. A marker that cannot be read, or names something
    // else, is still removed below.
    if (auto found = read_deferred_marker(marker);
        found && is_removable_sibling(found->staging, dir, kStagingSuffix) && path_exists(found->staging)) {
      if (auto gone = discard_tree(ops, found->staging); !gone) {
        return tl::unexpected(std::move(gone.error()).context(fmt::format("remove staged {}", path_text(found->staging))));
      }
      report.staged_removed = true;
    }
    if (auto gone = ops.remove_tree(marker); !gone) {
      return tl::unexpected(std::move(gone.error()).context(fmt::format("remove marker {}", path_text(marker))));
    }
    report.marker_removed = true;
  }
  for (const auto& pointer : target.pointer_files) {
    // A pointer file that is already gone is neither an error nor counted.
    if (!name_taken(pointer.path)) continue;
    if (auto gone = ops.remove_tree(pointer.path); !gone) {
      return tl::unexpected(std::move(gone.error()).context(fmt::format("remove pointer {}", path_text(pointer.path))));
    }
    ++report.pointers_removed;
  }
  if (path_exists(dir)) {
    if (auto gone = discard_tree(ops, dir); !gone) {
      return tl::unexpected(std::move(gone.error()).context(fmt::format("remove plugin dir {}", path_text(dir))));
    }
    report.plugin_dir_removed = true;
  }
  return {};
}

// Removes the backups the ledger lists for `dir`. On a failure the backups already deleted stay
// deleted and counted, and the rest of the list is left alone.
Status remove_backups(PluginFileOps& ops, const fs::path& dir, const std::vector<std::string>& backups,
                      UninstallReport& report) {
  for (const auto& text : backups) {
    const fs::path backup(text);
    // The ledger's paths get the same test as the marker's: one that is not a backup sibling of
    // `dir`, or no longer exists, is skipped without an error.
    if (!is_removable_sibling(backup, dir, kBackupSuffix) || !path_exists(backup)) continue;
    if (auto gone = discard_tree(ops, backup); !gone) {
      return tl::unexpected(std::move(gone.error()).context(fmt::format("remove backup {}", text)));
    }
    ++report.backups_removed;
  }
  return {};
}

}  // namespace

nlohmann::ordered_json uninstall_report_json(const UninstallReport& r) {
  // The ordered type keeps the members in the order they are added; plain nlohmann::json would
  // sort them by name.
  nlohmann::ordered_json j;
  j["plugin_dir_removed"] = r.plugin_dir_removed;
  j["pointers_removed"] = r.pointers_removed;
  j["staged_removed"] = r.staged_removed;
  j["marker_removed"] = r.marker_removed;
  j["backups_removed"] = r.backups_removed;
  j["ledger_rows"] = r.ledger_rows;
  j["unmanaged_rows"] = r.unmanaged_rows;
  return j;
}

std::string uninstall_report_debug(const UninstallReport& r) {
  return fmt::format(
      "UninstallReport {{ plugin_dir_removed: {}, pointers_removed: {}, staged_removed: {}, marker_removed: {}, "
      "backups_removed: {}, ledger_rows: {}, unmanaged_rows: {} }}",
      r.plugin_dir_removed, r.pointers_removed, r.staged_removed, r.marker_removed, r.backups_removed, r.ledger_rows,
      r.unmanaged_rows);
}

CmdError running_guard_error(DccKind kind) {
  const std::string app(dcc_display_name(kind));
  return CmdError::make("dcc.running", fmt::format("{} is running — close it, then uninstall", app))
      .with_params({{"app", app}});
}

Task<Result<UninstallReport>> uninstall_plugin(InstallEnv env, DccKind kind, std::string version,
                                               PluginTarget target) {
  auto gate = target_install_lock(target.dir);
  // `hold` is declared after `gate`, so it is destroyed first and the lock is released before the
  // gate is let go. It lasts to the end of the coroutine and so covers the ledger steps too.
  auto hold = co_await gate->lock();
  UninstallReport report;
  // `target` and `report` are captured by reference into this coroutine's frame, so the step has
  // to be awaited here and must not outlive the call.
  auto files = [ops = env.files, &target, &report] { return remove_files(*ops, target, report); };
  if (auto removed = co_await run_blocking_step(*env.blocking, std::move(files), "uninstall task"); !removed) {
    co_return tl::unexpected(std::move(removed.error()));
  }

  // This one text is the key for both ledger calls below, so backups and rows are looked up under
  // the same spelling of the folder.
  const std::string dir_text = path_text(target.dir);
  auto backups = co_await env.store->backup_paths(dir_text);
  if (!backups) co_return tl::unexpected(std::move(backups.error()));
  auto drop = [ops = env.files, dir = target.dir, list = std::move(*backups), &report] {
    return remove_backups(*ops, dir, list, report);
  };
  if (auto removed = co_await run_blocking_step(*env.blocking, std::move(drop), "uninstall task"); !removed) {
    co_return tl::unexpected(std::move(removed.error()));
  }

  const auto now = static_cast<std::int64_t>(state::now_unix_secs());
  // Reached only when every removal succeeded; after a failed one the rows keep their state.
  auto rows = co_await env.store->mark_uninstalled(dir_text, now);
  if (!rows) co_return tl::unexpected(std::move(rows.error()));
  report.ledger_rows = static_cast<std::uint64_t>(*rows);
  env.files->ledger_written("uninstalled");
  // Left empty for a folder shared by all versions, so that set_managed is not narrowed to the
  // version asked for.
  std::optional<std::string> only_version;
  if (!target.shared_install) only_version = version;
  auto unmanaged = co_await env.store->set_managed(std::string(dcc_token(kind)), std::move(only_version), false);
  if (!unmanaged) co_return tl::unexpected(std::move(unmanaged.error()));
  report.unmanaged_rows = static_cast<std::uint64_t>(*unmanaged);
  VLX_INFO_F(log::fields("dir", dir_text, "rep", uninstall_report_debug(report)), "plugin uninstalled");
  co_return report;
}

}  // namespace vlx::dcc
