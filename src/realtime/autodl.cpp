/*
 * Downloads a job's outputs into the job's own folder when a realtime signal says they may be
 * ready. A signal becomes a request, run as a detached task on the context's executor; the run
 * checks account, eligibility and relist slot in that order, then resolves the output prefix, pins
 * the folder and hands a start request to the download engine. Ending early because a job does not
 * qualify counts as success; failures come back as errors, which the spawning task logs. Each
 * start carries a callback that can launch one more run, bound to the same account.
 */
#include "realtime/autodl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/render_calls.hpp"
#include "context/app_context.hpp"
#include "log.hpp"
#include "realtime/output_dir.hpp"
#include "state/clock.hpp"
#include "storage/listing.hpp"
#include "storage/sts.hpp"
#include "transfers/tap.hpp"
#include "transport/download_select.hpp"

namespace vlx::realtime {

namespace fs = std::filesystem;

std::optional<state::AutoDownloadMode> parse_auto_download_mode(std::string_view text) {
  if (text == "ticked") return state::AutoDownloadMode::Ticked;
  if (text == "all_from_this_machine") return state::AutoDownloadMode::AllFromThisMachine;
  return std::nullopt;
}

// The stored mode counts only with `v2_on`, and a stored Ticked only once the mode was chosen:
// (Ticked, true, false) gives AllFromThisMachine, (Ticked, true, true) gives Ticked, and
// (AllFromThisMachine, false, true) gives Ticked.
state::AutoDownloadMode effective_auto_download_mode(state::AutoDownloadMode stored, bool v2_on, bool mode_chosen) {
  if (!v2_on) return state::AutoDownloadMode::Ticked;
  if (stored == state::AutoDownloadMode::AllFromThisMachine || !mode_chosen) {
    return state::AutoDownloadMode::AllFromThisMachine;
  }
  return state::AutoDownloadMode::Ticked;
}

AutoDownloadContext auto_download_context(const std::shared_ptr<AppContext>& ctx, asio::any_io_executor executor) {
  AutoDownloadContext out{.store = ctx->realtime,
                          .api = ctx->api,
                          .engine = transport::download_shared(*ctx, ctx->api),
                          .recorder = ctx->recorder,
                          .settings = ctx->settings,
                          .render_jobs = ctx->render_jobs,
                          .owners = ctx->engine_owners,
                          .blocking = &ctx->api.blocking_pool(),
                          .executor = std::move(executor)};
  return out;
}

// Derived from the job number alone, so repeated runs of job 42 share the id `autodl-42`.
std::string auto_download_engine_id(std::int64_t job_id) { return fmt::format("autodl-{}", job_id); }

// Job 42 with `42_Kitchen` gives `Kitchen`. A bare `42_` comes back whole rather than as an empty
// label, and so does a name without the number in front.
std::string auto_download_label(std::int64_t job_id, std::string_view folder_name) {
  const std::string head = fmt::format("{}_", job_id);
  if (folder_name.starts_with(head) && folder_name.size() > head.size()) {
    return std::string(folder_name.substr(head.size()));
  }
  return std::string(folder_name);
}

namespace {

// The scene of the job from the first page of the recent list, then of the history list; a list that cannot be
// read is passed over (the folder is then named from the job number alone, and pinned).
Task<std::optional<std::string>> scene_of(const api::ApiClient& api, std::int64_t job_id) {
  // Each pass asks for one page only, so an older job may end with no scene although it exists.
  for (const bool recent : {true, false}) {
    auto rows = co_await api::fetch_render_job_pages(api, 1, recent);
    if (!rows) continue;
    for (const auto& row : *rows) {
      if (row.job_id == job_id) co_return row.scene_name;
    }
  }
  co_return std::nullopt;
}

void spawn_rerun(AutoDownloadContext ctx, std::int64_t job_id, std::optional<std::int64_t> owner,
                 std::string account_key) {
  if (!ctx.executor) {
    VLX_WARN("auto-download job {}: no runtime to re-run on — the next signal fetches it", job_id);
    return;
  }
  auto ex = ctx.executor;
  // Context and request are parameters, not captures: a coroutine keeps its parameters in its own
  // frame, whereas captures would die with the lambda object while the detached task still runs.
  auto task = [](AutoDownloadContext ctx, AutoDownloadRequest request) -> Task<void> {
    const std::int64_t job = request.job_id;
    auto ran = co_await run_auto_download(std::move(ctx), std::move(request));
    if (!ran) {
      VLX_WARN_F(log::fields("error", ran.error().chain()), "auto-download job {} (re-run) skipped: {}", job,
                 ran.error().chain());
    }
  };
  asio::co_spawn(ex, task(std::move(ctx), AutoDownloadRequest{job_id, true, owner, std::move(account_key)}),
                 asio::detached);
}

}  // namespace

Task<Status> run_auto_download(AutoDownloadContext ctx, AutoDownloadRequest request) {
  const std::int64_t job = request.job_id;
  // Account.
  const std::optional<std::string> key = co_await ctx.api.current_account_key();
  // Nobody signed in, a changed account or a job of another owner ends the run quietly.
  if (!key) co_return Status{};
  if (request.expected_account_key && *request.expected_account_key != *key) co_return Status{};
  if (request.owner_user_id && !api::account_key_matches(*key, request.owner_user_id)) co_return Status{};
  // The API calls below use a client made for the key just checked, since the signed-in account
  // may change during one of the waits.
  const api::ApiClient api = ctx.api.for_account(*key);
  std::optional<std::string> owner_id;
  if (ctx.recorder) owner_id = co_await transfers::current_owner_id(*ctx.recorder, api);

  // Eligibility.
  auto config = co_await ctx.store->auto_download_config();
  if (!config) co_return tl::unexpected(std::move(config.error()));
  auto opted_in = co_await ctx.store->job_opted_in(job);
  if (!opted_in) co_return tl::unexpected(std::move(opted_in.error()));
  state::AutoDownloadMode mode = state::AutoDownloadMode::Ticked;
  // Without settings or render jobs the mode stays Ticked, which is also what keeps the
  // `render_jobs` call in the other branch from meeting a null pointer.
  if (ctx.settings && ctx.render_jobs) {
    mode = effective_auto_download_mode(config->mode, ctx.settings->ui_v2_cached_on(),
                                        ctx.settings->auto_download_mode_chosen_cached());
  }
  // A blank destination means "use the default" to every reader of the row; here that is no destination at all
  // (this routine never fills in the default), never a folder relative to the working directory.
  const bool has_dest = config->dest_folder && !transport::is_blank(*config->dest_folder);
  bool qualifies = config->enabled && has_dest;
  if (mode == state::AutoDownloadMode::Ticked) {
    qualifies = qualifies && *opted_in;
  } else {
    auto from_here = co_await ctx.render_jobs->is_submitted_backend_job(job);
    if (!from_here) co_return tl::unexpected(std::move(from_here.error()));
    auto opted_out = co_await ctx.store->job_opted_out(job);
    if (!opted_out) co_return tl::unexpected(std::move(opted_out.error()));
    // An opt-out beats the rest: a job sent from this machine qualifies without a tick, one from
    // elsewhere needs the tick, and neither does once opted out.
    qualifies = qualifies && (*from_here || *opted_in) && !*opted_out;
  }
  if (!qualifies) co_return Status{};

  // Relist slot.
  const auto now = static_cast<std::int64_t>(state::now_unix_secs());
  // Reached only after the job qualified, so a signal that leads nowhere does not use up the slot.
  // A forced run stamps the time without asking; an ordinary one stops when the claim is refused.
  if (request.force) {
    auto stamped = co_await ctx.store->set_last_listed_at(job, now);
    if (!stamped) co_return tl::unexpected(std::move(stamped.error()).context("set last_listed_at"));
  } else {
    auto claimed = co_await ctx.store->claim_relist_slot(job, now);
    if (!claimed) co_return tl::unexpected(std::move(claimed.error()).context("claim relist slot"));
    if (!*claimed) co_return Status{};
  }

  auto session = co_await storage::fetch_sts_session(api);
  if (!session) co_return tl::unexpected(std::move(session.error()).error());
  const ResolvedPrefix resolved = co_await resolve_output_prefix(api, *session, job, ctx.engine.endpoint);

  const fs::path root(*config->dest_folder);
  auto pinned = co_await ctx.store->job_folder_name(job);
  if (!pinned) co_return tl::unexpected(std::move(pinned.error()));
  std::optional<std::string> scene;
  // The scene is needed only to name a new folder; with a pin in place the list requests are
  // spared.
  if (!*pinned) scene = co_await scene_of(api, job);
  auto folder = co_await pin_job_folder(*ctx.store, *ctx.blocking, root, job, std::move(scene));
  if (!folder) co_return tl::unexpected(std::move(folder.error()));
  // The pin is read back from a table anyone may edit: it must still be one plain name under the root.
  auto dest = join_job_folder(root, *folder);
  if (!dest) co_return tl::unexpected(std::move(dest.error()));

  const std::string engine_id = auto_download_engine_id(job);
  if (ctx.owners) ctx.owners->insert(engine_id, *key);

  std::shared_ptr<transfers::TransferTap> tap;
  if (ctx.recorder && ctx.recorder->enabled()) {
    transfers::TransferBegin begin;
    begin.backend_job_id = job;
    begin.engine_id = engine_id;
    begin.label = auto_download_label(job, *folder);
    begin.prefix = resolved.prefix;
    begin.dest = storage::utf8_lossy(dest->native());
    begin.kind = state::TransferKind::autodl;
    tap = transfers::TransferTap::make(*ctx.recorder, std::move(begin), owner_id);
  }
  // The sink is never empty: without a tap, progress goes to a function that drops it.
  transport::ProgressSink sink = [](transport::ProgressEvent) {};
  if (tap) sink = [tap](transport::ProgressEvent event) { tap->apply_progress(std::move(event)); };

  // Output written while another run held the folder is picked up by one more forced run, under the same account.
  auto rerun = [ctx, job, owner = request.owner_user_id, key = *key] { spawn_rerun(ctx, job, owner, key); };
  transport::DownloadShared engine = ctx.engine;
  engine.api = api;
  // The re-run callback holds copies of all it needs, as it may be called after this coroutine has
  // ended. Its key makes the later run stop at the account check if another account has signed in
  // by then.
  transport::DownloadStartRequest start{engine_id,
                                        resolved.prefix,
                                        *dest,
                                        transport::standard_download_config(false),
                                        std::move(engine),
                                        std::move(sink),
                                        std::move(rerun),
                                        true};
  auto started = co_await transport::start_folder_download(std::move(start));
  if (tap) {
    // Recorded in both outcomes, as totals or as the error, so the recorder learns of a failed
    // start too.
    tap->record_download_event(started ? transfers::DownloadStartResult(transfers::DownloadStartTotals{
                                             started->total_bytes, started->total_files})
                                       : transfers::DownloadStartResult(tl::unexpected(started.error())));
  }
  if (started) {
    if (started->total_files > 0) {
      VLX_INFO("auto-download job {}: {} new file(s)", job, started->total_files);
    }
    co_return Status{};
  }
  // Nothing to fetch and a download already in progress are normal outcomes here, not failures to
  // log.
  if (started.error().code == "downloads.empty-selection" || started.error().code == "downloads.already-running") {
    co_return Status{};
  }
  co_return tl::unexpected(Error(std::move(started.error())));
}

void AutoDownloader::spawn(AutoDownloadRequest request) {
  auto task = [](AutoDownloadContext ctx, AutoDownloadRequest request) -> Task<void> {
    const std::int64_t job = request.job_id;
    auto ran = co_await run_auto_download(std::move(ctx), std::move(request));
    if (!ran) {
      VLX_WARN_F(log::fields("error", ran.error().chain()), "auto-download job {} skipped: {}", job,
                 ran.error().chain());
    }
  };
  // `ctx_` is passed by copy, so the task does not depend on this object staying alive.
  asio::co_spawn(ctx_.executor, task(ctx_, std::move(request)), asio::detached);
}

// A finished job makes a forced run, which skips the relist claim. With no owner given, the owner
// check is left out.
void AutoDownloader::on_job(std::int64_t job_id, bool terminal) {
  spawn(AutoDownloadRequest{job_id, terminal, std::nullopt, std::nullopt});
}

// The user id lets the run stop when the signed-in account belongs to someone else.
void AutoDownloader::on_user_job(std::int64_t user_id, std::int64_t job_id, bool terminal) {
  spawn(AutoDownloadRequest{job_id, terminal, user_id, std::nullopt});
}

}  // namespace vlx::realtime
