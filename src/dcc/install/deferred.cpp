/*
 * Finishes plug-in installs that were staged while their DCC was in use. A run lists the deferred
 * ledger rows, skips those whose DCC is running, and takes each other row under its folder's lock:
 * read the marker, record the backup path, swap the staged folder in, then record the outcome. A
 * failed swap restores the old folder and is tried once more in a later run before the install is
 * abandoned. Each run that could list the rows ends by clearing markers no deferred row will
 * apply. File work on the main path goes to the blocking pool, while ledger calls are awaited
 * between those steps.
 */
#include "dcc/install/deferred.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dcc/detect/scan.hpp"
#include "dcc/install/operations.hpp"
#include "dcc/install/plugin_state.hpp"
#include "log.hpp"
#include "state/clock.hpp"

namespace vlx::dcc {
namespace fs = std::filesystem;

namespace {

// At the start of last_error, the mark of a row whose swap failed once: the next failure is final.
constexpr std::string_view kRetryMark = "deferred swap retry: ";

std::int64_t now_secs() { return static_cast<std::int64_t>(state::now_unix_secs()); }

// A bare name such as "plugin" has an empty parent, which becomes nullopt here rather than an
// empty path.
std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// Decides the course of `apply_row`: Missing leads to the check for a live payload, Unreadable to
// giving up, Read to the swap.
enum class MarkerState { Missing, Unreadable, Read };

struct FoundMarker {
  MarkerState state = MarkerState::Missing;
  DeferredMarker marker{};
  std::string error{};  // why it is unreadable
};

// The marker of a deferred row. It is only ever this row's: one that names another folder or another staging
// folder is unreadable, so that nothing the row never owned is moved or deleted. Blocking.
FoundMarker find_marker(const fs::path& path, const state::PluginInstallLedgerRow& row) {
  // The empty result means Missing, the default state, and not an error.
  if (!path_exists(path)) return {};
  auto read = read_deferred_marker(path);
  if (!read) return {MarkerState::Unreadable, {}, read.error().chain()};
  if (path_text(read->target) != row.target_dir) {
    return {MarkerState::Unreadable, {},
            fmt::format("it names the plugin dir {}, not {}", path_text(read->target), row.target_dir)};
  }
  // A row without a staging path matches no marker at all, so its marker counts as unreadable too.
  if (!row.staging_path || path_text(read->staging) != *row.staging_path) {
    return {MarkerState::Unreadable, {},
            fmt::format("it names the staging dir {}, not the install's", path_text(read->staging))};
  }
  return {MarkerState::Read, std::move(*read), {}};
}

// Applied records the install, NothingToApply first looks whether the payload is already live,
// SwapFailed restores the old folder and allows one retry, GiveUp abandons the row at once.
enum class Outcome { Applied, NothingToApply, SwapFailed, GiveUp };

struct RowResult {
  Outcome outcome = Outcome::Applied;
  std::string text{};  // the reason (nothing to apply), the error (swap failed) or the message (give up)
};

// Swaps the staged folder of a readable marker in. The old folder of a swap cut short between its two renames
// (the target gone, the backup there) is put back first, so that the backup cleared next is never the only copy.
// Blocking.
RowResult swap_marker(PluginFileOps& ops, const DeferredMarker& marker, const fs::path& marker_path) {
  // Without staged files there is nothing to swap, so the target and its backup stay untouched.
  // `apply_row` then finds out whether an earlier swap had already put the payload in place.
  if (!path_exists(marker.staging)) {
    (void)ops.remove_tree(marker_path);
    return {Outcome::NothingToApply, "the staged files are gone"};
  }
  // `apply_row` derives the backup path from the same two marker fields and has already written it
  // to the ledger. Both places must keep the same formula, or the recorded path would not be the
  // one used here.
  const auto backup_parent = parent_of(marker.staging);
  const fs::path backup = backup_path_for(marker.target, backup_parent);
  if (!path_exists(marker.target) && path_exists(backup)) {
    if (auto restored = rollback_to_backup(ops, backup, marker.target); !restored) {
      return {Outcome::SwapFailed, restored.error().chain()};
    }
  }
  // Must come after the restore above: at this point a backup still present is a leftover beside
  // an existing target.
  if (auto cleared = clear_stale_backup(ops, backup); !cleared) return {Outcome::SwapFailed, cleared.error().chain()};
  auto swapped = swap_in_staged(ops, marker.staging, marker.target, backup_parent);
  if (!swapped) return {Outcome::SwapFailed, swapped.error().chain()};
  // The inner optional holds the old folder's new place, when there was one to move aside. Failing
  // to discard it does not undo the swap. The marker goes last, so a crash before that leaves it
  // for the next run, which finds the staging folder gone and checks for a live payload.
  if (*swapped) (void)discard_tree(ops, **swapped);
  (void)ops.remove_tree(marker_path);
  return {Outcome::Applied, {}};
}

// One pass over the deferred rows, handled one after another. Its coroutines use `this`, so the
// object must outlive the task that `run` returns.
class DeferredRun {
 public:
  explicit DeferredRun(DeferredEnv env) : env_(std::move(env)) {}

  // Fails only when the deferred rows cannot be listed; trouble with a single row is logged or
  // recorded on that row and the pass goes on. The count covers rows for which `apply_row`
  // returned true.
  Task<Result<std::uint64_t>> run() {
    auto rows = co_await store().pending_deferred();
    if (!rows) co_return tl::unexpected(std::move(rows.error()));
    std::uint64_t count = 0;
    if (!rows->empty()) {
      // One reading of the process table for every DCC with a deferred row.
      const RunningQuery known = running_query(*rows);
      std::set<std::string> running;
      // Without a process source the set stays empty, and rows with a known DCC token go ahead as
      // if nothing were running.
      if (!known.empty() && env_.processes) {
        auto look = [processes = env_.processes, known]() -> Result<std::set<std::string>> {
          return running_dccs(*processes, known);
        };
        auto found = co_await run_blocking_step(pool(), std::move(look), "list processes");
        // A process table that cannot be read keeps every row waiting.
        if (!found) {
          // Each queried token is marked as running, so the loop below passes over its rows and
          // leaves them deferred for a later run.
          for (const auto& [token, fragments] : known) running.insert(token);
        } else {
          running = std::move(*found);
        }
      }
      for (const auto& row : *rows) {
        const auto fields = log::fields("dcc", row.dcc, "target", row.target_dir);
        // The token is needed for the process names checked after a wait for the lock, so a row
        // with an unknown one is left as it is.
        const auto kind = dcc_from_token(row.dcc);
        if (!kind) {
          VLX_WARN_F(fields, "deferred swap kept: unknown DCC token, cannot check whether it is running");
          continue;
        }
        if (running.contains(row.dcc)) {
          VLX_INFO_F(fields, "deferred swap kept: DCC still running");
          continue;
        }
        if (co_await apply_row(row, *kind)) ++count;
      }
    }
    co_await sweep_stale_markers();
    co_return count;
  }

 private:
  state::DccStore& store() { return *env_.install.store; }
  asio::thread_pool& pool() { return *env_.install.blocking; }
  PluginFileOps& files() { return *env_.install.files; }

  // One deferred row under its folder's lock; true when it was applied and recorded installed.
  Task<bool> apply_row(const state::PluginInstallLedgerRow& listed, DccKind kind) {
    const fs::path target(listed.target_dir);
    // The hold lasts until this coroutine returns, so the ledger writes and file moves below
    // happen under one lock. `gate` is declared before `hold` and therefore destroyed after it.
    auto gate = target_install_lock(target);
    // A lock obtained at once relies on the process reading made in `run`; only a wait makes that
    // reading old enough to repeat.
    std::optional<api::AsyncGate::Hold> hold = gate->try_lock();
    if (!hold) {
      hold.emplace(co_await gate->lock());
      // The DCC may have started while another operation held the folder.
      auto look = [processes = env_.processes, kind]() -> Result<bool> {
        return processes && any_process_running(*processes, dcc_process_names(kind));
      };
      auto running = co_await run_blocking_step(pool(), std::move(look), "list processes");
      // A process table that cannot be read counts as a running DCC, as in `run`.
      if (!running || *running) {
        VLX_INFO_F(log::fields("dcc", listed.dcc, "target", listed.target_dir),
                   "deferred swap kept: DCC started while waiting for the install lock");
        co_return false;
      }
    }

    // Another run may have finished the row meanwhile.
    auto fresh = co_await store().ledger_get(listed.id);
    if (!fresh) {
      VLX_WARN_F(log::fields("id", listed.id, "error", fresh.error().chain()),
                 "deferred: ledger re-read failed, skipping this row for now");
      co_return false;
    }
    // A row that is gone or no longer "deferred" was settled elsewhere, so it is neither touched
    // nor counted.
    if (!*fresh || (*fresh)->state != "deferred") co_return false;
    // This copy predates the ledger write below. Its `last_error` and `backup_path` therefore
    // still show what an earlier attempt left, which the retry check and the restore depend on.
    const state::PluginInstallLedgerRow row = std::move(**fresh);
    const fs::path marker_path = hidden_sibling(target, kDeferredSuffix);

    auto find = [marker_path, row]() -> Result<FoundMarker> { return find_marker(marker_path, row); };
    auto read = co_await run_blocking_step(pool(), std::move(find), "read deferred marker");
    // If the blocking step itself fails, the marker is treated as unreadable, which ends in giving
    // up and not in a retry.
    FoundMarker found = read ? std::move(*read) : FoundMarker{MarkerState::Unreadable, {}, read.error().chain()};

    // The backup is recorded before anything moves, so that a crash from here on can put the old folder back.
    fs::path backup;
    if (found.state == MarkerState::Read) {
      backup = backup_path_for(found.marker.target, parent_of(found.marker.staging));
      std::string state = "deferred";
      std::optional<std::string> backup_text = path_text(backup);
      // The state stays "deferred" here; the write is for the backup path. If it fails, nothing
      // has moved yet and the row simply waits for the next run.
      auto recorded = co_await store().ledger_set_state(row.id, std::move(state), std::nullopt, std::move(backup_text),
                                                        now_secs());
      if (!recorded) {
        VLX_WARN_F(log::fields("id", row.id, "error", recorded.error().chain()),
                   "deferred: could not record the backup path, skipping this row for now");
        co_return false;
      }
      // Reported only after a ledger write that succeeded, here and at the other calls.
      files().ledger_written("deferred");
    } else {
      // With no usable marker the backup path is worked out from the row's own staging path
      // instead.
      const std::optional<fs::path> staging_parent =
          row.staging_path ? parent_of(fs::path(*row.staging_path)) : std::nullopt;
      backup = backup_path_for(target, staging_parent);
    }

    RowResult result;
    switch (found.state) {
      case MarkerState::Missing:
        result = {Outcome::NothingToApply, "the deferred marker is gone"};
        break;
      case MarkerState::Unreadable:
        result = {Outcome::GiveUp,
                  fmt::format("the deferred marker {} is unreadable: {}", path_text(marker_path), found.error)};
        break;
      case MarkerState::Read: {
        // The lambda owns copies of what it needs, including a share of the file operations,
        // because it runs on another thread.
        auto swap = [files = env_.install.files, marker = found.marker, marker_path]() -> Result<RowResult> {
          return swap_marker(*files, marker, marker_path);
        };
        auto swapped = co_await run_blocking_step(pool(), std::move(swap), "deferred swap");
        // A step that failed to run is handled like a failed swap: restore, then one retry.
        result = swapped ? std::move(*swapped) : RowResult{Outcome::SwapFailed, swapped.error().chain()};
        break;
      }
    }

    const auto fields = log::fields("dcc", row.dcc, "target", row.target_dir);
    switch (result.outcome) {
      case Outcome::Applied: {
        // Old loaders are swept only once the new payload is in place, and a failed sweep does not
        // change the outcome of the install.
        if (row.dcc == dcc_token(DccKind::Max3ds)) {
          auto sweep = [home = env_.home]() -> Status {
            sweep_legacy_max_loaders(home);
            return {};
          };
          (void)co_await run_blocking_step(pool(), std::move(sweep), "sweep legacy loaders");
        }
        std::string label = "deferred swap applied";
        // The row counts as applied only if this final recording succeeds as well.
        co_return co_await write_plugin_marker(env_.install, row, target, std::move(label));
      }
      case Outcome::NothingToApply: {
        // The payload may be live already: a swap whose last steps a crash cut short.
        auto live = [target, version = row.plugin_version]() -> Result<bool> {
          // Both tests must pass: for a row of version 1.4.0, a healthy folder whose marker says
          // 1.3.9 is the old install and not the deferred payload.
          if (check_plugin_dir(target) != kPluginDirHealthy) return false;
          const auto marker = read_plugin_marker(target);
          return marker && compare_versions(marker->plugin_version, version) == std::strong_ordering::equal;
        };
        auto is_live = co_await run_blocking_step(pool(), std::move(live), "check plugin dir");
        // A check that could not run counts as not live, so the row ends as failed.
        if (is_live && *is_live) {
          // The old folder that the swap moved aside goes now, with the trash of a deletion of it cut short.
          auto tidy = [files = env_.install.files, backup, target]() -> Status {
            (void)discard_tree(*files, backup);
            sweep_trash(*files, target);
            return {};
          };
          (void)co_await run_blocking_step(pool(), std::move(tidy), "remove the old backup");
          std::string label = "nothing left to apply but the payload is live \u2014 recorded as installed";
          (void)co_await write_plugin_marker(env_.install, row, target, std::move(label));
          // False although the row may now be recorded as installed: the count is for swaps made
          // by this run.
          co_return false;
        }
        // With the staging folder missing and version 1.4.0, the text reads "deferred install
        // could not be finished: the staged files are gone and nothing of version 1.4.0 is
        // installed", followed by the advice.
        const std::string text = fmt::format(
            "deferred install could not be finished: {} and nothing of version {} is installed \u2014 click Install",
            result.text, row.plugin_version);
        VLX_WARN_F(fields, "{}", text);
        auto drop = [files = env_.install.files, marker_path]() -> Status { return files->remove_tree(marker_path); };
        (void)co_await run_blocking_step(pool(), std::move(drop), "remove deferred marker");
        const bool marked = static_cast<bool>(co_await store().ledger_mark_failed(row.id, text, now_secs()));
        if (marked) files().ledger_written("failed");
        co_return false;
      }
      case Outcome::SwapFailed: {
        // Runs before the retry decision, so the user has the old plug-in back while the row
        // waits, if a backup exists.
        auto restore = [files = env_.install.files, row, backup, target]() -> Status {
          restore_plugin_backup(*files, row, backup, target);
          return {};
        };
        (void)co_await run_blocking_step(pool(), std::move(restore), "restore plugin backup");
        // The first failure stores "deferred swap retry: " plus its reason in `last_error`. The
        // next failure finds that prefix and abandons the install, so a row gets two attempts.
        if (row.last_error && row.last_error->starts_with(kRetryMark)) {
          const std::string message = fmt::format(
              "finishing the deferred install failed twice: {} \u2014 click Install or Repair to reinstall", result.text);
          co_await abandon_deferred_install(env_.install, row, backup, target, marker_path, message);
          co_return false;
        }
        VLX_WARN_F(fields, "deferred swap failed, will retry once at the next scan/launch: {}", result.text);
        // The row stays deferred, and neither its marker nor its staging folder is removed here,
        // so the next run can start the swap again.
        std::string note = std::string(kRetryMark) + result.text;
        const bool noted = static_cast<bool>(co_await store().ledger_note_error(row.id, std::move(note), now_secs()));
        if (noted) files().ledger_written("deferred");
        co_return false;
      }
      case Outcome::GiveUp:
        co_await abandon_deferred_install(env_.install, row, backup, target, marker_path, result.text);
        co_return false;
    }
    co_return false;
  }

  // Markers beside folders that no deferred row will ever apply go, with the staging folder they name when that is
  // one of the folder's own hidden siblings.
  Task<void> sweep_stale_markers() {
    // Covers the folders the ledger knows, so a marker beside any other folder is not looked at.
    auto dirs = co_await store().target_dirs();
    if (!dirs) {
      VLX_WARN_F(log::fields("error", dirs.error().chain()), "stale-marker sweep: could not list ledger dirs");
      co_return;
    }
    for (const auto& dir_text : *dirs) {
      const fs::path folder(dir_text);
      const fs::path marker = hidden_sibling(folder, kDeferredSuffix);
      // A cheap look without the lock; the sweep repeats it under the lock, since the marker may
      // go in between.
      if (!path_exists(marker)) continue;
      auto hold = co_await target_install_lock(folder)->lock();
      // Read again under the lock, because an install may have added a deferred row since `run`
      // made its list. If that fails the marker is left alone, as it might still be wanted.
      auto rows = co_await store().pending_deferred();
      if (!rows) continue;
      auto sweep = [files = env_.install.files, folder, dir_text, marker, rows = std::move(*rows)]() -> Status {
        if (!path_exists(marker) || has_deferred_row(folder, rows)) return {};
        // The staging folder is discarded only if the marker names this very folder and a staging
        // path of the expected sibling form. Otherwise only the marker goes, so a damaged or
        // misplaced marker cannot cause some other folder to be deleted.
        if (auto read = read_deferred_marker(marker); read && path_text(read->target) == dir_text &&
                                                      is_removable_sibling(read->staging, folder, kStagingSuffix) &&
                                                      path_exists(read->staging)) {
          (void)discard_tree(*files, read->staging);
        }
        // The marker follows the staging folder: a run cut short between the two still leaves the
        // marker, from which the next sweep can start again.
        if (auto gone = files->remove_tree(marker); !gone) {
          VLX_WARN_F(log::fields("marker", path_text(marker), "error", gone.error().chain()),
                     "could not remove a stale deferred-install marker");
        } else {
          VLX_INFO_F(log::fields("marker", path_text(marker)),
                     "removed a stale deferred-install marker (no ledger row will apply it)");
        }
        return {};
      };
      (void)co_await run_blocking_step(pool(), std::move(sweep), "stale-marker sweep");
    }
  }

  DeferredEnv env_;
};

}  // namespace

// Without a DCC layout `home` is empty, which turns the sweep of legacy Max loaders into a no-op.
DeferredEnv deferred_env(const AppContext& ctx, asio::thread_pool& blocking, std::shared_ptr<PluginFileOps> files) {
  return DeferredEnv{.install = InstallEnv{.store = ctx.dcc, .blocking = &blocking, .files = std::move(files)},
                     .processes = ctx.processes,
                     .home = ctx.dcc_layout ? ctx.dcc_layout->home : std::nullopt};
}

// `run` lives in this coroutine's frame, which keeps it alive until the awaited pass is done.
Task<Result<std::uint64_t>> apply_deferred_installs(DeferredEnv env) {
  DeferredRun run(std::move(env));
  co_return co_await run.run();
}

// Acts only when the target is missing and a backup exists, so it can be called after a failure at
// any stage of the swap. The path recorded in the row takes precedence over the computed one. A
// failed restore is logged and not returned, so callers carry on.
void restore_plugin_backup(PluginFileOps& ops, const state::PluginInstallLedgerRow& row, const fs::path& backup,
                           const fs::path& target) {
  const fs::path from = row.backup_path ? fs::path(*row.backup_path) : backup;
  // An existing target is never overwritten, whichever version it holds.
  if (path_exists(target) || !path_exists(from)) return;
  if (auto restored = rollback_to_backup(ops, from, target); !restored) {
    VLX_ERROR_F(log::fields("target", path_text(target), "backup", path_text(from), "error", restored.error().chain()),
                "deferred swap: could NOT restore the plugin dir from its backup");
    return;
  }
  VLX_INFO_F(log::fields("target", path_text(target)), "deferred swap: restored the plugin dir from its backup");
}

Task<void> abandon_deferred_install(InstallEnv env, state::PluginInstallLedgerRow row, fs::path backup, fs::path target,
                                    fs::path marker, std::string message) {
  // The staging folder goes by one rename first: cut short, a half-deleted copy must never be swapped in later.
  auto undo = [files = env.files, row, backup, target, marker]() -> Status {
    // The old folder comes back first, so a crash during the clean-up that follows does not leave
    // the user without it.
    restore_plugin_backup(*files, row, backup, target);
    if (row.staging_path) (void)discard_tree(*files, *row.staging_path);
    (void)files->remove_tree(marker);
    return {};
  };
  (void)co_await run_blocking_step(*env.blocking, std::move(undo), "abandon deferred install");
  VLX_WARN_F(log::fields("dcc", row.dcc, "target", row.target_dir), "{}", message);
  // The row is marked last. After a crash just before this, the next run finds no marker and no
  // live payload of the row's version, and marks the row failed then.
  const bool marked = static_cast<bool>(co_await env.store->ledger_mark_failed(row.id, message, now_secs()));
  if (marked) env.files->ledger_written("failed");
}

// Looks two folder levels below the root: for folders A and B it checks A/B/scripts/startup for
// "vlx.ms" and "vlx". Matches are collected first and deleted afterwards, so no folder changes
// while it is being walked.
void sweep_legacy_max_loaders(const std::optional<fs::path>& home) {
  if (!home || home->empty()) return;
  const fs::path root = *home / "Library" / "Application Support" / "Autodesk" / "3dsMax";
  std::vector<fs::path> candidates;
  std::error_code ec;
  // A root that does not exist sets `ec`, so the loop does not start and the function returns with
  // no candidates.
  for (fs::directory_iterator outer(root, ec), end; !ec && outer != end; outer.increment(ec)) {
    if (!outer->is_directory(ec)) continue;
    std::error_code inner_ec;
    for (fs::directory_iterator inner(outer->path(), inner_ec); !inner_ec && inner != end; inner.increment(inner_ec)) {
      if (!inner->is_directory(inner_ec)) continue;
      const fs::path startup = inner->path() / "scripts" / "startup";
      for (const char* name : {"vlx.ms", "vlx"}) {
        if (path_exists(startup / name)) candidates.push_back(startup / name);
      }
    }
  }
  if (candidates.empty()) return;
  std::sort(candidates.begin(), candidates.end());
  for (const auto& path : candidates) {
    std::error_code rm;
    // `symlink_status` does not follow links, so a link to a folder is removed as a link and the
    // folder it points to keeps its contents.
    if (fs::is_directory(fs::symlink_status(path, rm))) {
      fs::remove_all(path, rm);
    } else {
      fs::remove(path, rm);
    }
    // One loader that cannot be removed does not stop the others; the error code is fresh for each
    // path.
    if (rm) {
      VLX_WARN_F(log::fields("path", path_text(path), "error", rm.message()),
                 "B2521: could not remove pre-0.1.8 Max loader (Max may be open); will retry next install.");
    }
  }
  VLX_INFO_F(log::fields("candidates", candidates.size()), "B2521: swept pre-0.1.8 Max loaders");
}

}  // namespace vlx::dcc
