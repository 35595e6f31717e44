#include "dcc/install/recovery.hpp"

#include "state/clock.hpp"

namespace vlx::dcc {
namespace fs = std::filesystem;

namespace {

bool is_terminal(std::string_view state) {
  return state == "installed" || state == "failed" || state == "deferred" || state == "uninstalled";
}

// The rollback of one interrupted row, under its folder's lock: the backup it recorded back in place, its staging
// folder (by one rename first, so no half of it is ever left under its name) and any trash of a deletion cut short
// removed. Every failure is dropped: the row is failed all the same.
void roll_back(PluginFileOps& ops, const state::PluginInstallLedgerRow& row) {
  const fs::path dir(row.target_dir);
  if (row.backup_path && path_exists(*row.backup_path)) (void)rollback_to_backup(ops, *row.backup_path, dir);
  if (row.staging_path) (void)discard_tree(ops, *row.staging_path);
  sweep_trash(ops, dir);
}

}  // namespace

Task<Result<std::uint64_t>> recover_on_startup(InstallEnv env) {
  auto rows = co_await env.store->recover_incomplete();
  if (!rows) co_return tl::unexpected(std::move(rows.error()));
  for (const auto& listed : *rows) {
    auto gate = target_install_lock(fs::path(listed.target_dir));
    auto hold = co_await gate->lock();
    // An install that was running when the rows were listed may have ended since.
    auto fresh = co_await env.store->ledger_get(listed.id);
    if (!fresh || !*fresh || is_terminal((*fresh)->state)) continue;
    const state::PluginInstallLedgerRow row = std::move(**fresh);
    auto undo = [files = env.files, row]() -> Status {
      roll_back(*files, row);
      return {};
    };
    (void)co_await run_blocking_step(*env.blocking, std::move(undo), "recover");
    const auto now = static_cast<std::int64_t>(state::now_unix_secs());
    std::string text(kRecoveredText);
    const bool marked = static_cast<bool>(co_await env.store->ledger_mark_failed(row.id, std::move(text), now));
    if (marked) env.files->ledger_written("failed");
  }
  co_return static_cast<std::uint64_t>(rows->size());
}

Task<Result<std::uint64_t>> resume_installs(DeferredEnv env) {
  auto done = co_await recover_and_finish(std::move(env), true);
  if (!done) co_return tl::unexpected(std::move(done.error()));
  co_return done->first + done->second;
}

Task<Result<std::pair<std::uint64_t, std::uint64_t>>> recover_and_finish(DeferredEnv env, bool apply_deferred) {
  auto recovered = co_await recover_on_startup(env.install);
  if (!recovered) co_return tl::unexpected(std::move(recovered.error()));
  std::uint64_t applied = 0;
  if (apply_deferred) {
    auto finished = co_await apply_deferred_installs(std::move(env));
    if (!finished) co_return tl::unexpected(std::move(finished.error()));
    applied = *finished;
  }
  co_return std::pair{*recovered, applied};
}

Task<CmdResult<nlohmann::json>> dcc_install_resume_all(DeferredEnv env) {
  asio::thread_pool& pool = *env.install.blocking;
  auto start = [env = std::move(env)] { return resume_installs(env); };
  auto done = co_await drive_on_blocking(pool, "install recovery task", std::move(start));
  if (!done) co_return tl::unexpected(CmdError::from_error(std::move(done.error())));
  co_return nlohmann::json(*done);
}

}  // namespace vlx::dcc
