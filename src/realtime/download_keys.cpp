/*
 * Carries a key selection through a chain of gates to one started run, and each gate returns its
 * own error before the next step begins. The account, the download root and the job's output
 * prefix come first, because the keys are judged against that prefix. The selection is then
 * validated twice, against the root and against the job's own folder, which is settled between the
 * two passes. Listing turns the keys into planned entries, a comparison with stored done rows
 * drops those already present, and only the remainder gets a run id, an owner and a history row.
 */
#include "realtime/download_keys.hpp"

#include <sys/stat.h>

#include <map>

#include "api/errors.hpp"
#include "platform/app_dirs.hpp"
#include "state/clock.hpp"
#include "storage/listing.hpp"
#include "storage/object_key.hpp"
#include "storage/sts.hpp"
#include "transfers/tap.hpp"
#include "transport/download/local_path.hpp"
#include "transport/download_select.hpp"

namespace vlx::realtime {

namespace fs = std::filesystem;
using transport::DownloadPlanEntry;
using transport::DownloadPlanSummary;

CmdError explain_outside_key(CmdError error, FolderLookup lookup) {
  // Only this code depends on the prefix being right; other errors pass through whatever the
  // lookup said.
  if (error.code != "downloads.key-outside-output") return error;
  switch (lookup) {
    case FolderLookup::Answered: return error;
    case FolderLookup::Unreachable: return CmdError::make("net.unreachable", std::string(api::kUnreachableMessage));
    case FolderLookup::Failed:
      return CmdError::from_literal("downloads.output-unresolved",
                                    "the job's output folder could not be looked up — try again in a moment");
  }
  // Reached only by a value that none of the cases names; it keeps a return on every path.
  return error;
}

Task<CmdResult<DownloadPlanSummary>> download_keys(std::shared_ptr<AppContext> ctx, std::int64_t job_id,
                                                   std::optional<std::string> scene, std::vector<std::string> keys,
                                                   transport::ProgressSink sink, std::size_t listing_cap) {
  if (keys.empty()) co_return tl::unexpected(CmdError::from_literal("downloads.empty-selection", "no key to download"));
  if (keys.size() > transport::kMaxSelectedKeys) {
    co_return tl::unexpected(CmdError::make("downloads.too-many-keys",
                                            fmt::format("{} keys asked, at most {} per request", keys.size(),
                                                        transport::kMaxSelectedKeys)));
  }
  auto owner = co_await transfers::current_owner_id(ctx->recorder, ctx->api);
  auto account = co_await ctx->api.current_account_key();
  if (!account) co_return tl::unexpected(CmdError::from_literal("auth.no-token", "not signed in — sign in to download"));
  // The session, the prefix lookup and the listing all go through this one account's api, and the
  // same account key is later stored as the run's owner.
  auto api = ctx->api.for_account(*account);

  auto root = co_await transport::default_download_folder(*ctx->realtime, ctx->api.blocking_pool(),
                                                          platform::process_env());
  if (!root) co_return tl::unexpected(CmdError::from_error(std::move(root.error())));
  if (!root->folder) {
    co_return tl::unexpected(CmdError::from_literal("shell.no-download-folder", "no download folder is configured"));
  }
  auto session = co_await storage::fetch_sts_session(api);
  if (!session) co_return tl::unexpected(transport::manifest_error_to_cmd(session.error()));
  const ResolvedPrefix resolved = co_await resolve_output_prefix(api, *session, job_id, ctx->storage_endpoint);
  const std::string& prefix = resolved.prefix;
  // The keys are measured against this prefix, so it must itself lie within the session's
  // workspace before it can serve as the bound.
  if (!storage::key_within_workspace(session->prefix, prefix)) {
    co_return tl::unexpected(
        CmdError::from_literal("aws.forbidden-prefix", "the job's output prefix escapes the workspace"));
  }
  // The job folder is not known yet, so the root stands in for it: a refused selection ends here,
  // before `pin_job_folder` is called. Later steps use the keys this pass returns, not the
  // caller's.
  auto first = transport::validate_key_selection(prefix, keys, fs::path(*root->folder));
  if (!first) co_return tl::unexpected(explain_outside_key(first.error(), resolved.lookup));
  std::vector<std::string> selected;
  for (const auto& item : *first) selected.push_back(item.key);

  auto folder = co_await pin_job_folder(*ctx->realtime, ctx->api.blocking_pool(), fs::path(*root->folder), job_id,
                                        std::move(scene));
  if (!folder) co_return tl::unexpected(CmdError::from_error(std::move(folder.error())));
  auto job_dir = join_job_folder(fs::path(*root->folder), *folder);
  if (!job_dir) co_return tl::unexpected(CmdError::from_error(std::move(job_dir.error())));
  const std::string dest = job_dir->string();
  // The second pass uses the real job folder, since the paths reported in the summary are built
  // from these items.
  auto items = transport::validate_key_selection(prefix, selected, *job_dir);
  if (!items) co_return tl::unexpected(explain_outside_key(items.error(), resolved.lookup));

  transport::DownloadShared shared = transport::download_shared(*ctx, api);
  auto listed = co_await transport::list_key_selection(api.http(), *session, selected, shared.endpoint, listing_cap);
  if (!listed) co_return tl::unexpected(std::move(listed.error()));
  std::vector<storage::ListedObject> listing = std::move(listed->objects);
  std::vector<std::string> unlisted = std::move(listed->unlisted);
  const bool truncated = listed->truncated;
  transport::KeyPlan plan = transport::plan_key_downloads(listing, selected);
  // A key reported as unlisted is not counted as missing; it reaches the summary's paths through
  // its own argument instead.
  plan.missing = transport::remove_key_from_list(plan.missing, unlisted);
  if (plan.entries.empty()) {
    co_return tl::unexpected(
        CmdError::from_literal("downloads.empty-selection", "none of these keys is in the job's output"));
  }
  DownloadPlanSummary summary;
  summary.paths = transport::collect_key_plan(*items, plan.missing, unlisted);
  summary.missing = plan.missing;
  summary.truncated = truncated;

  auto done = co_await ctx->downloads->trusted_done_files_in_folder(dest);
  if (!done) co_return tl::unexpected(CmdError::from_error(std::move(done.error())));
  // A done row counts for the file this selection writes: the same key at the same local path.
  std::map<std::string, std::string> path_of;
  for (const auto& entry : plan.entries) {
    // The local path comes from the part after the prefix: with prefix "a/b/", key "a/b/x/1.png"
    // gives "x/1.png" under the job folder. Each entry's key must start with the prefix, and
    // `substr` throws if the key is shorter. A key without a usable path is left out of the map.
    auto local = transport::download::safe_local_path(*job_dir, std::string_view(entry.key).substr(prefix.size()));
    if (local) path_of.emplace(entry.key, local->string());
  }
  // The closure owns its data because it runs on the blocking pool; `done` is moved from after
  // this.
  auto compare = [entries = plan.entries, rows = std::move(*done), path_of] {
    return transport::split_already_here(entries, rows, path_of);
  };
  std::pair<std::vector<DownloadPlanEntry>, std::uint32_t> compared;
  try {
    compared = co_await spawn_blocking(ctx->api.blocking_pool(), std::move(compare));
  } catch (const std::exception& e) {
    co_return tl::unexpected(CmdError::make("internal", e.what()));
  }
  summary.already_here = compared.second;
  // With everything already here this is a success, not an empty selection: the summary goes back
  // without a run id, and no owner or history row is created.
  if (compared.first.empty()) co_return summary;

  const std::string run_id = ctx->next_job_id();
  // Stored before the run is prepared, so the id has its account by the time the run can report
  // progress.
  ctx->engine_owners->insert(run_id, *account);
  std::shared_ptr<transfers::TransferTap> tap;
  transport::ProgressSink run_sink = sink;
  if (ctx->recorder.enabled()) {
    transfers::TransferBegin begin;
    begin.engine_id = run_id;
    begin.label = *folder;
    begin.prefix = prefix;
    // A path may hold bytes that are not UTF-8; the history gets a readable form, while the lookup
    // of done rows used `dest` unchanged.
    begin.dest = storage::utf8_lossy(dest);
    begin.kind = state::TransferKind::keys;
    tap = transfers::new_keys_download_run(ctx->recorder, std::move(begin), owner, selected);
    // The lambda's copy of the shared pointer keeps the tap alive for as long as the sink exists.
    run_sink = transport::progress_tee(
        sink, [tap](transport::ProgressEvent event) { tap->apply_progress(std::move(event)); });
  }
  transport::DownloadStartRequest request{
      run_id, prefix, *job_dir, transport::standard_download_config(false), shared, run_sink, {}, false};
  auto started = co_await transport::prepare_download_run(std::move(request), std::move(compared.first));
  // Both outcomes are recorded before the error return below, so a run that failed to start also
  // reaches its history row.
  if (tap) {
    tap->record_download_event(started ? transfers::DownloadStartResult(transfers::DownloadStartTotals{
                                             started->total_bytes, started->total_files})
                                       : transfers::DownloadStartResult(tl::unexpected(started.error())));
  }
  if (!started) co_return tl::unexpected(started.error());
  summary.job_id = started->job_id;
  summary.total_files = started->total_files;
  summary.total_bytes = started->total_bytes;
  co_return summary;
}

}  // namespace vlx::realtime
