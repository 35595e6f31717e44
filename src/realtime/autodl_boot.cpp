// The start-up catch-up of auto-download: the boot nudge of jobs the submission resume sent, and the re-verify of
// downloads that finished files during the last day.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "log.hpp"
#include "realtime/autodl.hpp"
#include "state/clock.hpp"
#include "storage/object_key.hpp"
#include "storage/sts.hpp"
#include "transfers/tap.hpp"
#include "transport/download_select.hpp"

namespace vlx::realtime {

namespace fs = std::filesystem;

// The rules are tried in order. A "job-" id with a tail is settled by its digits alone: "job-42"
// is kept, and "job-4x" is refused without being tried as a transfer id. A bare "job-" falls
// through to the transfer id parser.
bool reverify_keeps_engine_id(std::string_view id) {
  if (id.starts_with("autodl-")) return true;
  if (id.starts_with("job-") && id.size() > 4) {
    return id.substr(4).find_first_not_of("0123456789") == std::string_view::npos;
  }
  return transport::parse_transfer_id(id).has_value();
}

std::vector<std::int64_t> nudged_jobs(const std::set<std::int64_t>& before, const std::set<std::int64_t>& after) {
  // Walking a set yields ascending ids without duplicates, so the result needs no sort. An id that
  // left the set during the resume is not reported.
  std::vector<std::int64_t> out;
  for (const std::int64_t id : after) {
    if (!before.contains(id)) out.push_back(id);
  }
  return out;
}

namespace {

// FolderHeld: another run holds the folder, and the job is tried again when it lets go (not at the next attempt).
enum class ReverifyOutcome : std::uint8_t { Started, Nothing, Busy, FolderHeld, Failed };

Task<void> sleep_for(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

// Whether a prefix is a job's output folder: "VelmoraOutput" as its second segment (empty ones skipped) and at
// least one segment after it.
bool is_job_output_prefix(std::string_view prefix) {
  std::vector<std::string_view> segments;
  // A missing slash makes `slash` the end of the text, and the step past it ends the loop.
  // "u1//VelmoraOutput/7_x/" gives three segments and passes; "u1/VelmoraOutput/" gives two and
  // does not.
  for (std::size_t start = 0; start <= prefix.size();) {
    const std::size_t slash = std::min(prefix.find('/', start), prefix.size());
    if (slash > start) segments.push_back(prefix.substr(start, slash - start));
    start = slash + 1;
  }
  return segments.size() >= 3 && segments[1] == "VelmoraOutput";
}

Task<ReverifyOutcome> reverify_download_job(const AutoDownloadContext& ctx, const state::DownloadJobRow& job,
                                            const std::string& key);

// The re-verify of `job` once more, when the run that held its folder let go of it, as long as the account that
// asked for it is still the one signed in. Called from whichever thread released the folder.
void reverify_when_free(AutoDownloadContext ctx, state::DownloadJobRow job, std::string key) {
  // Without an executor there is nowhere to run the retry, so the job is dropped here.
  if (!ctx.executor) return;
  // Copied first, because `ctx` is moved away in the same call that needs the executor.
  auto ex = ctx.executor;
  // Captures nothing and takes its values as parameters: those live in the coroutine's frame,
  // while the closure itself is gone as soon as this function returns.
  auto again = [](AutoDownloadContext ctx, state::DownloadJobRow job, std::string key) -> Task<void> {
    // The folder may be held for a long time, so the account is read again now. Being signed out
    // gives no key, which differs from `key` too and ends the retry.
    const std::optional<std::string> now_key = co_await ctx.api.current_account_key();
    if (now_key != key) co_return;
    (void)co_await reverify_download_job(ctx, job, key);
  };
  // Detached, so the outcome reaches nobody: a late run that ends Busy or Failed is not tried
  // again, while one that meets a held folder again registers a new callback.
  asio::co_spawn(ex, again(std::move(ctx), std::move(job), std::move(key)), asio::detached);
}

// The engine's re-verifying run of a download job that is not auto-download's.
Task<ReverifyOutcome> reverify_download_job(const AutoDownloadContext& ctx, const state::DownloadJobRow& job,
                                            const std::string& key) {
  // Comes before every return below, so the id is tied to the account key even when nothing is due
  // or the run fails to start.
  if (ctx.owners) ctx.owners->insert(job.job_id, key);
  // The local ledger is asked first: a job with nothing due costs no session request and no remote
  // listing.
  auto due = co_await ctx.engine.store->done_files_to_reverify(job.job_id);
  if (!due) {
    VLX_WARN_F(log::fields("job_id", job.job_id), "download boot re-verify not started: {}", due.error().chain());
    co_return ReverifyOutcome::Failed;
  }
  if (due->empty()) co_return ReverifyOutcome::Nothing;
  // An early way out that saves the listing. It reserves nothing, so the spawn below can still be
  // refused if another run starts in the meantime.
  if (ctx.engine.runs->contains(job.job_id)) {
    VLX_INFO_F(log::fields("job_id", job.job_id), "download boot re-verify: the folder is busy, later");
    co_return ReverifyOutcome::Busy;
  }
  auto failed = [&job](const CmdError& error) {
    VLX_WARN_F(log::fields("job_id", job.job_id), "download boot re-verify not started: {}", error.display());
    return ReverifyOutcome::Failed;
  };
  auto session = co_await storage::fetch_sts_session(ctx.api);
  if (!session) co_return failed(CmdError::from_error(std::move(session.error()).error()));
  // The prefix comes from a stored row, so it is held against the workspace of the session just
  // fetched. The workspace root itself is accepted as well as anything inside it.
  if (!storage::key_within_workspace(session->prefix, job.prefix) &&
      job.prefix != storage::with_trailing_slash(session->prefix)) {
    co_return failed(CmdError::from_literal("aws.forbidden-prefix", "download prefix escapes the workspace"));
  }
  auto plan = co_await transport::list_download_manifest(ctx.engine, *session, job.prefix);
  if (!plan) co_return failed(plan.error());
  auto ledger = co_await transport::load_download_ledger(*ctx.engine.store, job.job_id, *plan);
  if (!ledger) co_return failed(ledger.error());
  // The run gets the finished files due for a check plus every listed file not yet done. With A, B
  // and C listed, A and B done and only A due, it gets A and C; B is left alone.
  std::vector<transport::DownloadPlanEntry> entries = std::move(ledger->reverify);
  for (auto& entry : *plan) {
    if (!ledger->done_keys.contains(entry.key)) entries.push_back(std::move(entry));
  }
  // A folder another run holds is tried again as soon as that run lets go of it, however long it takes: the holder
  // may well be writing the very files to check.
  auto when_free = [ctx, job, key] { reverify_when_free(ctx, job, key); };
  // `when_free` holds its own copies of the context, row and key, since it can be called long
  // after this coroutine and its reference parameters are gone.
  const transport::SpawnOutcome spawned =
      co_await transport::spawn_download_run(job.job_id, job.prefix, fs::path(job.dest_root), std::move(entries),
                                             ctx.engine, std::move(when_free), is_job_output_prefix(job.prefix));
  if (spawned == transport::SpawnOutcome::Started) co_return ReverifyOutcome::Started;
  VLX_INFO_F(log::fields("job_id", job.job_id), "download boot re-verify: the folder is busy, later");
  // The two refusals part here: Busy goes back to the caller's retry loop, while FolderHeld is
  // left to the callback, so the job is not queued twice.
  co_return spawned == transport::SpawnOutcome::FolderHeld ? ReverifyOutcome::FolderHeld : ReverifyOutcome::Busy;
}

std::optional<std::int64_t> autodl_job_number(std::string_view engine_id) {
  // The id must already be known to start with "autodl-", as the caller checks; a shorter text
  // would make `substr` throw. "autodl-42" gives 42, and a tail that is no number gives none.
  return transfers::parse_signed_decimal(engine_id.substr(std::string_view("autodl-").size()));
}

}  // namespace

Task<void> auto_download_boot_reverify(AutoDownloadContext ctx, std::chrono::milliseconds first_wait,
                                       std::uint32_t attempts) {
  // 86400 seconds are the 24 hours looked back on, counted from this moment and not moved by later
  // attempts.
  const auto since = static_cast<std::int64_t>(state::now_unix_secs()) - 86400;
  auto recent = co_await ctx.engine.store->jobs_with_recent_done(since);
  // A failed read of the store ends the re-verify for this launch; the attempts below cover single
  // jobs, not this query.
  if (!recent) {
    VLX_WARN_F(log::fields("error", recent.error().chain()), "auto-download boot re-verify skipped: {}",
               recent.error().chain());
    co_return;
  }
  std::vector<state::DownloadJobRow> work;
  for (auto& row : *recent) {
    if (reverify_keeps_engine_id(row.job_id)) work.push_back(std::move(row));
  }
  auto wait = first_wait;
  for (std::uint32_t attempt = 1; attempt <= attempts && !work.empty(); ++attempt) {
    std::vector<state::DownloadJobRow> carried;
    // Account and session are read anew for each attempt, so a user who signs in during the waits
    // is picked up by a later one.
    const std::optional<std::string> key = co_await ctx.api.current_account_key();
    std::optional<storage::StsSession> session;
    if (key) {
      auto fetched = co_await storage::fetch_sts_session(ctx.api);
      if (fetched) session = std::move(*fetched);
    }
    if (!session) {
      // Without an account or a session no job can be judged, so all of them are carried over and
      // the attempt is used up.
      carried = std::move(work);
    } else {
      const std::string root = storage::with_trailing_slash(session->prefix);
      for (auto& job : work) {
        // A job outside this account's workspace is dropped, not carried. The trailing slash in
        // `root` matters: "u1/" does not match "u10/x".
        if (!job.prefix.starts_with(root)) continue;
        if (job.job_id.starts_with("autodl-")) {
          const auto number = autodl_job_number(job.job_id);
          if (!number) continue;
          auto due = co_await ctx.engine.store->done_files_to_reverify(job.job_id);
          if (!due) {
            carried.push_back(std::move(job));
            continue;
          }
          // Checked before the forced run, which would otherwise list the job's folder with
          // nothing to verify.
          if (due->empty()) continue;
          auto ran = co_await run_auto_download(ctx, AutoDownloadRequest{*number, true, std::nullopt, std::nullopt});
          if (!ran) {
            VLX_WARN_F(log::fields("error", ran.error().chain()), "auto-download job {}: boot re-verify not started: {}",
                       *number, ran.error().chain());
          }
          continue;
        }
        // `key` is set here, because a session is fetched only when there is one.
        const ReverifyOutcome outcome = co_await reverify_download_job(ctx, job, *key);
        // Started and Nothing are finished, and FolderHeld has its callback, so just the other two
        // outcomes go into the next attempt.
        if (outcome == ReverifyOutcome::Busy || outcome == ReverifyOutcome::Failed) carried.push_back(std::move(job));
      }
    }
    // The rows left in `work` may have been moved from; this replaces them with the carried ones
    // before anything reads the list again.
    work = std::move(carried);
    if (work.empty()) co_return;
    // Tested before the sleep, so the last attempt is not followed by a useless wait.
    if (attempt == attempts) {
      VLX_WARN_F(log::fields("jobs", work.size()), "auto-download boot re-verify gave up for this run");
      co_return;
    }
    VLX_INFO_F(log::fields("jobs", work.size(), "wait", wait.count()), "auto-download boot re-verify: retrying");
    co_await sleep_for(wait);
    // With the defaults the seven waits between eight attempts are 30, 60, 120, 240, 480, 600 and
    // 600 seconds.
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(600));
  }
}

Task<void> auto_download_worker(AutoDownloadContext ctx, std::function<Task<void>()> resume,
                                std::chrono::milliseconds first_wait, std::uint32_t attempts) {
  const bool nudge = ctx.settings && ctx.render_jobs && ctx.settings->ui_v2_cached_on();
  if (!nudge) {
    if (resume) co_await resume();
  } else {
    // Taken before the resume, so that a listing made while it runs counts as made since the
    // start.
    const auto boot = static_cast<std::int64_t>(state::now_unix_secs());
    // This snapshot has to precede the resume: the jobs to nudge are the difference between it and
    // the one taken afterwards.
    auto before = co_await ctx.render_jobs->submitted_backend_ids();
    if (resume) co_await resume();
    // Without the first snapshot every submitted job would look new, so a failed read skips the
    // nudge; the resume has run regardless.
    if (before) {
      auto after = co_await ctx.render_jobs->submitted_backend_ids();
      if (!after) {
        VLX_WARN_F(log::fields("error", after.error().chain()), "auto-download boot nudge skipped: {}",
                   after.error().chain());
      } else {
        for (const std::int64_t job : nudged_jobs(*before, *after)) {
          auto listed = co_await ctx.store->last_listed_at(job);
          if (!listed) {
            VLX_WARN_F(log::fields("error", listed.error().chain()),
                       "auto-download job {} (resumed at boot) skipped: {}", job, listed.error().chain());
            continue;
          }
          // A job already listed since the start needs no second run. One never listed counts as
          // 0, which is before `boot`, and so gets its run.
          if (listed->value_or(0) >= boot) continue;
          auto ran = co_await run_auto_download(ctx, AutoDownloadRequest{job, true, std::nullopt, std::nullopt});
          if (!ran) {
            VLX_WARN_F(log::fields("error", ran.error().chain()), "auto-download job {} (resumed at boot) skipped: {}",
                       job, ran.error().chain());
          }
        }
      }
    }
  }
  // Reached on every path, including after a failed nudge, and only once the nudged runs have
  // returned.
  co_await auto_download_boot_reverify(std::move(ctx), first_wait, attempts);
}

}  // namespace vlx::realtime
