/*
 * Starts folder downloads, resumes unfinished ones and re-checks files already recorded done, each
 * as a background task that outlives the call that began it. A start lists the objects under a
 * prefix into a plan, checks the disk, takes the folder's lock, writes a ledger row per planned
 * file, registers a cancel handle and then spawns the run. Within a run several drivers pull files
 * from one shared list, and the ledger is drained before the outcome is counted. A resume rebuilds
 * its plan from the ledger rows instead of a new listing and runs its jobs in turn on one progress
 * tracker. Folder lock, registration and pause handle travel together in a `RunRelease`.
 */
#include "transport/download_cmd.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "context/app_context.hpp"
#include "log.hpp"
#include "state/clock.hpp"
#include "storage/object_key.hpp"
#include "transfers/pause_resume.hpp"
#include "transfers/tap.hpp"
#include "transport/download/errors.hpp"
#include "transport/download/file.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download_select.hpp"

namespace vlx::transport {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Writes a 128-bit value in decimal for the disk-full message. Digits come off the low end, so 105
// is gathered as "501" and reversed at the end. Zero is answered first because the loop would not
// run for it and would leave an empty text.
std::string u128_text(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Makes the destination folder with its missing parents on the blocking pool, so the coroutine's
// executor is not held up by the file system. A folder that exists already is accepted, which lets
// the start path call this twice.
Task<CmdResult<void>> create_dest(fs::path dest, asio::thread_pool& blocking) {
  // Named, not written into the co_await: a lambda temporary there is destroyed twice by this compiler.
  auto make = [dest] {
    std::error_code ec;
    fs::create_directories(dest, ec);
    // The first test keeps an error from the creation itself. The last one keeps an error from the
    // directory lookup, so "not a directory" is set only when the lookup worked and found
    // something else under that name.
    if (!ec && !fs::is_directory(dest, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    return ec;
  };
  const std::error_code made = co_await spawn_blocking(blocking, std::move(make));
  if (made) {
    co_return tl::unexpected(CmdError::make("downloads.dest-invalid", fmt::format("{}: {}", dest.string(), made.message())));
  }
  co_return CmdResult<void>{};
}

// Builds a run with the parts that are shared between runs: budget, store, blocking pool and the
// pause-all gate. The pause gate of the single job is not set here; callers add it with
// `with_pause` before the run is started. The tracker is passed in because a resume lets several
// runs count on the same one.
std::shared_ptr<DownloadOrchestrator> make_orchestrator(const DownloadShared& shared, std::string job_id,
                                                        std::string prefix, fs::path dest, DownloadConfig config,
                                                        std::shared_ptr<ProgressTracker> tracker) {
  auto transport = download::DownloadTransport::make(shared.api, shared.transport);
  auto run = std::make_shared<DownloadOrchestrator>(std::move(job_id), std::move(prefix), std::move(dest), config,
                                                    std::move(transport), shared.budget, shared.store,
                                                    std::move(tracker));
  run->set_blocking_pool(*shared.blocking);
  run->with_pause_all(shared.pause_all);
  return run;
}

// The sum stops at the 64-bit maximum instead of wrapping, so a huge plan cannot turn into a small
// total that passes the free-space check.
std::uint64_t sum_sizes(const std::vector<DownloadPlanEntry>& plan) {
  std::uint64_t total = 0;
  for (const auto& entry : plan) total = saturating_add(total, entry.size);
  return total;
}

// Counts above 4,294,967,295 are held at that value; a plain cast would wrap 4,294,967,296 files
// to 0.
std::uint32_t count_files(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<std::int64_t> parse_job_number(std::string_view text) { return transfers::parse_signed_decimal(text); }

}  // namespace

// ---- shared parts ----

DownloadShared download_shared(AppContext& ctx, api::ApiClient api) {
  // `api` is a by-value parameter, so switching to the context's own download HTTP client rebinds
  // this copy only.
  if (ctx.download_http) api = api.with_http(ctx.download_http);
  // The fields are filled by position, so this list has to follow the declaration order of
  // `DownloadShared`. A member added or moved there must be added or moved here too.
  return DownloadShared{std::move(api), ctx.byte_budget, ctx.pause_all,  ctx.pauses,
                        ctx.downloads,  ctx.cancels,     ctx.dest_locks, &ctx.api.blocking_pool(),
                        ctx.storage_endpoint, {},          ctx.recorder};
}

// The settings shared by started, resumed and re-verifying runs: 16 files at once, 512 KiB per
// write and 16 MiB per range. `stable_id` tells `prepare_download_run` that the job id may have
// been used before, which makes it compare the stored job row and look for a handle registered
// ahead of the run.
DownloadConfig standard_download_config(bool stable_id) {
  DownloadConfig config;
  config.file_parallelism = 16;
  config.io_buffer = 524'288;
  config.range_chunk = 16'777'216;
  config.retry = kTransferRetryPolicy;
  config.stable_id = stable_id;
  return config;
}

// The channel moves into the sink, which keeps it for as long as the sink lives. The result of a
// send is dropped, so a listener that has gone away does not disturb the download.
ProgressSink channel_sink(ipc::Channel channel) {
  return [channel = std::move(channel)](ProgressEvent event) { (void)send_progress_event(channel, event); };
}

// ---- planning ----

Task<CmdResult<std::vector<DownloadPlanEntry>>> list_download_manifest(const DownloadShared& shared,
                                                                       const storage::StsSession& session,
                                                                       std::string prefix) {
  // Collects page after page until one comes without a continuation token. A failed page fails the
  // whole listing: a plan cut short would look like a complete but smaller folder.
  std::vector<DownloadPlanEntry> plan;
  std::optional<std::string> token;
  while (true) {
    auto page = co_await storage::list_objects_recursive(shared.api.http(), session, prefix, token,
                                                         state::now_unix_secs(), shared.endpoint);
    if (!page) co_return tl::unexpected(CmdError::make("downloads.manifest-failed", page.error().chain()));
    for (auto& object : page->objects) {
      // A key that ends in a slash stands for a folder and leaves no file name to write to, so it
      // gets no plan entry.
      if (object.key.ends_with('/')) continue;
      // The comparison is strict: an object of exactly `kRangedAbove` bytes is not marked ranged.
      // The mark is stored in the file's ledger row, and a resume takes it from there instead of
      // working it out again.
      const bool ranged = object.size > download::kRangedAbove;
      plan.push_back({std::move(object.key), object.etag.value_or(""), object.size, ranged});
    }
    if (!page->next_token) break;
    token = std::move(page->next_token);
  }
  co_return plan;
}

// Answers which keys the ledger holds as done and which of those should be checked again. It reads
// the job's rows for the done keys and their ETags, then the store's list of files due for
// re-verification, and keeps the plan entries found in both whose listed ETag still equals the
// stored one. The re-verify entries are copies of plan entries, so the caller can remove the done
// keys from its plan afterwards.
Task<CmdResult<DownloadLedgerState>> load_download_ledger(state::DownloadStore& store, std::string job_id,
                                                          const std::vector<DownloadPlanEntry>& plan) {
  auto rows = co_await store.files_of_job(job_id);
  if (!rows) co_return tl::unexpected(CmdError::from_error(std::move(rows.error())));
  DownloadLedgerState out;
  std::unordered_map<std::string, std::string> done_etag;
  for (auto& row : *rows) {
    if (row.state != "done") continue;
    out.done_keys.insert(row.key);
    done_etag[row.key] = row.expected_etag;
  }
  auto recent = co_await store.done_files_to_reverify(job_id);
  if (!recent) co_return tl::unexpected(CmdError::from_error(std::move(recent.error())));
  std::unordered_set<std::string> recent_keys;
  for (auto& file : *recent) recent_keys.insert(file.key);
  for (const auto& entry : plan) {
    if (!recent_keys.contains(entry.key)) continue;
    auto it = done_etag.find(entry.key);
    if (it != done_etag.end() && it->second == entry.etag) out.reverify.push_back(entry);
  }
  co_return out;
}

// Drops the ledger rows of a job id that is being reused for another prefix or folder, since done
// marks and checkpoints of the old place say nothing about the new one. A job without a row, or
// with the same prefix and folder, is left alone. It compares against the stored job row, so it
// has to run before the new job row is written.
Task<CmdResult<void>> reset_download_job_if_moved(state::DownloadStore& store, std::string job_id,
                                                  std::string prefix, std::string dest) {
  auto row = co_await store.job(job_id);
  if (!row) co_return tl::unexpected(CmdError::from_error(std::move(row.error())));
  if (!*row || ((*row)->first == prefix && (*row)->second == dest)) co_return CmdResult<void>{};
  auto reset = co_await store.reset_job_files(job_id);
  if (!reset) co_return tl::unexpected(CmdError::from_error(std::move(reset.error())));
  VLX_INFO_F(log::fields("job_id", job_id), "stable-id download points elsewhere now — its old ledger rows were dropped");
  co_return CmdResult<void>{};
}

// ---- running ----

RunRelease::~RunRelease() {
  // The registration goes before the folder, because a run that gets the folder next may register
  // the same job id and would otherwise still meet this run's entry. Removal passes this run's own
  // handle along with the id, not the id alone.
  if (runs_) runs_->remove_if_same(engine_id_, handle_);
  dest_.release();
  pause_.reset();
}

namespace {

// The files of one run and what became of them, shared by its drivers.
struct FileDrive {
  explicit FileDrive(std::vector<DownloadPlanEntry> sorted) : plan(std::move(sorted)) {}

  // Constant after construction, so drivers read entries without the lock and may keep a reference
  // to one across a suspension. The mutex guards only `next` and `results`.
  const std::vector<DownloadPlanEntry> plan;
  std::mutex mutex;
  std::size_t next = 0;  // the next file to start
  std::vector<std::pair<std::string, download::FileOutcome>> results;  // in the order the files ended

  // The next file to start, none when all have started.
  std::optional<std::size_t> take() {
    // Test and increment happen under one lock, so two drivers cannot get the same index and each
    // file is started once.
    std::lock_guard lock(mutex);
    if (next >= plan.size()) return std::nullopt;
    return next++;
  }
  void record(const std::string& key, download::FileOutcome outcome) {
    std::lock_guard lock(mutex);
    results.emplace_back(key, outcome);
  }
};

// One driver: files one after another, until none is left. A paused run starts no further file (so sends no
// further GET) until it is resumed. A cancelled run still takes every file left through its routine, which ends it
// at once as cancelled ("in_progress", last error "cancelled") without sending anything.
Task<void> drive_files(std::shared_ptr<DownloadOrchestrator> run, std::shared_ptr<FileDrive> drive) {
  // The index is taken after the wait for a resume. A driver that sits in a pause therefore holds
  // no file back, and the list stays in order for whichever driver goes on first.
  for (;;) {
    (void)co_await run->wait_resumed();
    const auto i = drive->take();
    if (!i) co_return;
    const DownloadPlanEntry& entry = drive->plan[*i];
    // Starts out as a failure, so a file whose routine throws before assigning still has an error
    // to report.
    Result<download::FileOutcome> outcome = tl::unexpected(Error::msg("file task failed"));
    // An exception must not leave this loop: it would end the driver, and the completion handler
    // in `run_download_job` ignores the exception. The file would then have no result and would be
    // missing from the failure count.
    try {
      outcome = co_await download::download_one_file(run, entry);
    } catch (...) {
      // recorded as the task's failure
    }
    // An error here means the routine ended without reaching an outcome of its own, so the run's
    // first error is noted at this point. The file counts as failed and the driver goes on with
    // the next one.
    if (!outcome) {
      VLX_WARN_F(log::fields("key", entry.key, "status", download::detail::status_field(outcome.error()), "error",
                             outcome.error().chain()),
                 "download FAILED (errored before a terminal)");
      run->note_first_error(download::download_error_reason(outcome.error()));
      drive->record(entry.key, download::FileOutcome::Failed);
      continue;
    }
    // Only `Done` is marked settled. `Unfinished` and `Failed` files are passed on as results and
    // counted later.
    if (*outcome == download::FileOutcome::Done) run->store().add_settled(run->job_id(), entry.key);
    drive->record(entry.key, *outcome);
  }
}

}  // namespace

// Downloads the plan and answers once every driver has ended and the ledger writes behind the
// files are in. The plan is claimed, sorted and handed to the signer before it moves into the
// shared `FileDrive`, so nothing after that point may read `plan`. With `publish` off the caller
// owes the tracker its terminal event.
Task<DownloadRunSummary> run_download_job(std::shared_ptr<DownloadOrchestrator> run,
                                          std::vector<DownloadPlanEntry> plan, bool publish) {
  // Claimed in plan order before the sort: of two keys that would write one file the earlier listed keeps it.
  run->claim_local_paths(plan);
  // Largest first, equal sizes by key: a (5 bytes), c (9) and b (9) become b, c, a. Big files thus
  // start while there is still other work to run beside them.
  std::stable_sort(plan.begin(), plan.end(), [](const DownloadPlanEntry& a, const DownloadPlanEntry& b) {
    if (a.size != b.size) return a.size > b.size;
    return a.key < b.key;
  });
  {
    // The signer gets the keys in the order the drivers will start them, and gets it before
    // `sign_run_start`, which signs the first files. Setting it before the sort would have URLs
    // prepared for files that are not next.
    std::vector<std::string> order;
    order.reserve(plan.size());
    for (const auto& entry : plan) order.push_back(entry.key);
    run->transport().set_sign_order(std::move(order));
  }

  // The files' rows in one read unless they were kept as they were written (a file whose row cannot be had this
  // way reads it itself), and beside it the URLs of the first files.
  if (run->has_rows()) {
    co_await run->transport().sign_run_start();
  } else {
    using namespace asio::experimental::awaitable_operators;
    // The `&&` runs both tasks at the same time and resumes when both have ended, so the ledger
    // read adds no wait of its own when the signing takes longer. A failed read is not an error
    // for the run.
    auto rows = co_await (run->store().files_of_job(run->job_id()) && run->transport().sign_run_start());
    if (rows) run->keep_rows(std::move(*rows), plan);
  }

  // Up to `files_in_progress` drivers (never fewer than the transfer slots), each taking the next file in the
  // sorted order as soon as its last one ended. A file's end goes straight on to the next file where it ended,
  // instead of through one task that every file of the run would queue behind.
  auto drive = std::make_shared<FileDrive>(std::move(plan));
  // The larger of the two settings wins, with at least 1, and no more drivers than files. Settings
  // of 40 in progress and 16 slots give 40 drivers for 100 files but 3 for a plan of 3. An empty
  // plan gives none, and both loops below are then skipped.
  const std::size_t drivers = std::min<std::size_t>(
      std::max<std::uint64_t>({run->config().files_in_progress, run->config().file_parallelism, 1}),
      drive->plan.size());
  auto ex = co_await asio::this_coro::executor;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Room for one signal per driver. The handlers use `try_send`, which drops what does not fit,
  // and a lost signal would leave the receiving loop below waiting for good.
  auto done = std::make_shared<Done>(ex, std::max<std::size_t>(drivers, 1));
  for (std::size_t d = 0; d < drivers; ++d) {
    // The handler signals whether the driver returned or threw, so the wait below ends either way.
    // `run` and `drive` are shared pointers copied into each driver, which keeps both alive until
    // the last one is finished.
    asio::co_spawn(ex, drive_files(run, drive),
                   [done](std::exception_ptr) { done->try_send(boost::system::error_code{}); });
  }
  for (std::size_t d = 0; d < drivers; ++d) (void)co_await done->async_receive(asio::as_tuple(asio::use_awaitable));

  DownloadRunSummary summary;
  // Moved out without the lock, which is sound only because every driver has signalled its end by
  // now.
  summary.results = std::move(drive->results);
  // Every file's row is final before the run is judged or ends.
  co_await run->ledger_behind().drain();
  // `Unfinished` counts as failed along with `Failed`: in both cases the folder is not complete,
  // though an unfinished file can be resumed.
  for (const auto& [key, outcome] : summary.results) {
    if (outcome != download::FileOutcome::Done) ++summary.failed;
  }
  if (summary.failed > 0) {
    summary.first_error = run->first_error();
    VLX_WARN_F(log::fields("job_id", run->job_id(), "prefix", run->prefix(), "failed", summary.failed,
                           "failed_reason", summary.first_error.value_or("")),
               "download folder finished INCOMPLETE");
  }
  // A run that owns its tracker reports its end here. `resume_download_jobs` turns this off, since
  // its jobs share one tracker and an event per job would announce the end while others are still
  // to come.
  if (publish) {
    if (summary.failed == 0) {
      publish_transfer_counters(run->tracker(), TransferOutcome::Complete, 0, 0, std::nullopt, {});
    } else {
      publish_transfer_counters(run->tracker(), TransferOutcome::Partial, 0, summary.failed, summary.first_error, {});
    }
  }
  co_return summary;
}

// The body of a started download. `release` is taken by value so that it lives in this coroutine's
// frame: the function that spawned the task has returned long before the files are finished, and
// the folder must stay locked until then.
Task<void> run_download_task(std::shared_ptr<DownloadOrchestrator> run, std::vector<DownloadPlanEntry> plan,
                             [[maybe_unused]] RunRelease release) {
  (void)co_await run_download_job(run, std::move(plan));
  // `release` gives back the registration, the folder and the pause handle as the task ends.
}

// Runs the done files through the ordinary download path and then closes the reopened history row,
// also when the run ended incomplete. `run_download_job` has drained the ledger by then, so the
// row is finished from final file states.
Task<void> reverify_done_files(std::shared_ptr<DownloadOrchestrator> run, std::vector<DownloadPlanEntry> entries,
                               [[maybe_unused]] RunRelease release, std::optional<ReopenedHistory> history) {
  auto summary = co_await run_download_job(run, std::move(entries));
  if (!summary.complete()) {
    VLX_WARN_F(log::fields("job_id", run->job_id(), "state", fmt::format("IncompleteRetryable {{ failed: {} }}", summary.failed)),
               "done re-verify ended incomplete — a damaged file may still be on disk");
  }
  if (history) co_await finish_history_row(*history, run->store(), run->job_id());
}

// ---- starting ----

Task<CmdResult<StartedRun>> prepare_download_run(DownloadStartRequest request, std::vector<DownloadPlanEntry> plan) {
  // `shared` refers into `request`, which lives in this coroutine's frame, so `request` must not
  // be moved as a whole here. The steps go from cheap checks to lasting effects: folder, empty
  // plan and disk space first, then the lock, the ledger rows, the registration and last the
  // spawn.
  const DownloadShared& shared = request.shared;
  // The folder has to exist before the free space of its volume is asked for below.
  if (auto made = co_await create_dest(request.dest, *shared.blocking); !made) co_return tl::unexpected(made.error());
  if (plan.empty()) {
    co_return tl::unexpected(
        CmdError::from_literal("downloads.empty-selection", "nothing to download under this prefix"));
  }
  const std::uint64_t need = sum_sizes(plan);
  const std::uint32_t files = count_files(plan.size());

  auto ask_free = [dest = request.dest] { return free_space_of(dest); };
  const auto free = co_await spawn_blocking(*shared.blocking, std::move(ask_free));
  // When the free space cannot be found out the check is skipped and the download starts.
  if (free) {
    // The product is formed in 128 bits because 105 times a large 64-bit size would overflow.
    // Division rounds down: 1000 bytes need 1050, while 10 bytes need 10 (1050 / 100). Free space
    // exactly equal to the requirement passes.
    const unsigned __int128 required = static_cast<unsigned __int128>(need) * 105 / 100;
    if (*free < required) {
      co_return tl::unexpected(CmdError::make(
          "downloads.disk-full", fmt::format("need ~{} bytes (with 5% headroom) but only {} free on the target volume",
                                             u128_text(required), u128_text(*free))));
    }
  }

  // The lock is taken before the ledger or the registry is touched, so a refused start leaves no
  // trace in either. The refusal names the holder, which goes into the message.
  auto locked = co_await acquire_dest_lock(request.dest, request.job_id, std::move(request.on_dest_free),
                                           shared.dest_locks, *shared.blocking);
  if (auto* refused = std::get_if<DestRefused>(&locked)) {
    co_return tl::unexpected(CmdError::make(
        "downloads.already-running",
        fmt::format("{} is already being downloaded into by {} — try again after it finishes or is cancelled",
                    request.dest.string(), refused->holder)));
  }
  // From here the guard owns the folder. It moves into `release` and with that into the background
  // task; on an early return before then it goes out of scope with this frame.
  DestLockGuard guard = std::move(std::get<DestLockGuard>(locked));

  // Only a reusable id can have rows from an earlier prefix or folder. This comes before the
  // upsert below, which writes the new prefix and folder to the job row.
  if (request.config.stable_id) {
    auto reset = co_await reset_download_job_if_moved(*shared.store, request.job_id, request.prefix,
                                                      request.dest.string());
    if (!reset) co_return tl::unexpected(reset.error());
  }
  auto tracker = ProgressTracker::make(request.sink, need, files);
  auto run = make_orchestrator(shared, request.job_id, request.prefix, request.dest, request.config, tracker);
  // Every planned file gets its ledger row before any byte moves, in the transaction that writes the job row: a
  // run that ends before it reaches a file (a crash, a kill, a quit) leaves that file "pending", so the resume
  // after the next start fetches it too.
  std::vector<state::DownloadFileRow> planned;
  planned.reserve(plan.size());
  for (const auto& entry : plan) {
    state::DownloadFileRow row;
    row.job_id = request.job_id;
    row.prefix = request.prefix;
    row.key = entry.key;
    // A key for which no local path can be derived still gets its row, with the path left unset,
    // so the ledger lists the whole plan.
    if (auto local = run->local_path_of(entry.key)) row.local_path = local->string();
    row.expected_size = static_cast<std::int64_t>(entry.size);
    row.expected_etag = entry.etag;
    row.is_ranged = entry.is_ranged;
    planned.push_back(std::move(row));
  }
  auto written = co_await shared.store->upsert_job_with_planned_files(request.job_id, request.prefix,
                                                                       request.dest.string(), std::move(planned));
  if (!written) co_return tl::unexpected(CmdError::from_error(std::move(written.error())));
  // The run starts from the rows as stored instead of reading them again.
  run->keep_rows(std::move(*written), plan);
  // The gate is attached before the task is spawned, so the drivers' first wait already goes
  // through it.
  PauseHandle pause = shared.pauses->handle(EngineKind::Download, request.job_id);
  run->with_pause(pause.gate());

  // `download_start` registers an empty handle under a stable id before the run exists. The run
  // takes that handle over instead of registering its own, so a cancel that arrived while the
  // folder was being listed still reaches it.
  std::optional<RunHandle> present = request.config.stable_id ? shared.runs->find(request.job_id) : std::nullopt;
  if (present) {
    run->adopt_cancel_handle(*present);
  } else {
    (void)shared.runs->insert(request.job_id, run->cancel_handle());
  }

  // Built after the handle was adopted or inserted, so that `run->cancel_handle()` is the
  // registered one and the removal at the end matches it.
  RunRelease release(shared.runs, request.job_id, run->cancel_handle(), std::move(guard), std::move(pause));
  auto ex = co_await asio::this_coro::executor;
  // Detached: the caller gets the totals at once, and what happens to the files is told through
  // the progress sink and the ledger.
  asio::co_spawn(ex, run_download_task(run, std::move(plan), std::move(release)), asio::detached);
  co_return StartedRun{request.job_id, need, files};
}

// Starts a background run that checks or fetches `entries` again under an existing job id.
// `FolderHeld` and `RunRegistered` mean that nothing was started; the second is found out only
// after the lock was taken, and the guard then goes out of scope with the frame.
Task<SpawnOutcome> spawn_download_run(std::string job_id, std::string prefix, fs::path dest,
                                      std::vector<DownloadPlanEntry> entries, DownloadShared shared,
                                      std::function<void()> on_dest_free, bool job_output) {
  auto locked = co_await acquire_dest_lock(dest, job_id, std::move(on_dest_free), shared.dest_locks, *shared.blocking);
  if (std::holds_alternative<DestRefused>(locked)) co_return SpawnOutcome::FolderHeld;
  DestLockGuard guard = std::move(std::get<DestLockGuard>(locked));

  // A re-verification sends no progress events: what it leaves is the log line when it ends incomplete and, below,
  // the finished history row of the run it re-checks.
  auto tracker = ProgressTracker::make([](ProgressEvent) {}, sum_sizes(entries), count_files(entries.size()));
  auto run = make_orchestrator(shared, job_id, prefix, dest, standard_download_config(true), tracker);
  PauseHandle pause = shared.pauses->handle(EngineKind::Download, job_id);
  run->with_pause(pause.gate());
  // Test and registration are one step, so of two attempts under one id only one goes on.
  // `release` is built after it succeeds, because building it earlier would put the other run's id
  // into this run's clean-up.
  if (!shared.runs->insert_if_absent(job_id, run->cancel_handle())) co_return SpawnOutcome::RunRegistered;
  VLX_INFO_F(log::fields("job_id", job_id, "files", entries.size(), "kind", job_output ? "output" : "folder"),
             "re-verifying the done files an earlier run wrote (B4583)");
  RunRelease release(shared.runs, job_id, run->cancel_handle(), std::move(guard), std::move(pause));
  // The history row an earlier run of the job left unfinished (a kill, a crash) ends as the files do once this run
  // has checked or fetched them.
  std::optional<ReopenedHistory> history;
  if (shared.recorder.enabled()) {
    auto owner = co_await transfers::current_owner_id(shared.recorder, shared.api);
    std::vector<state::TransferKind> kinds = download_history_kinds();
    auto rows = co_await transfers::resumable_transfers(shared.recorder, owner, std::move(kinds));
    const std::string dest_text = dest.string();
    // `row` points into `rows`, which stays alive until the awaited reopening is over. Reopening
    // comes before the spawn, so the progress kept as the starting point is that of the ledger
    // before this run changes it.
    if (const state::TransferRow* row = history_row_of(rows, job_id, prefix, dest_text)) {
      history = co_await reopen_history_row(shared.recorder, *row, std::move(owner), *shared.store, job_id);
    }
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, reverify_done_files(run, std::move(entries), std::move(release), std::move(history)),
                 asio::detached);
  co_return SpawnOutcome::Started;
}

// Lists the prefix and hands the plan to `prepare_download_run`, after making the folder and
// checking that the prefix belongs to the account's workspace. The folder comes first, so an
// unusable destination is reported without any request for a session or a listing.
Task<CmdResult<StartedRun>> start_folder_download(DownloadStartRequest request) {
  const DownloadShared& shared = request.shared;
  if (auto made = co_await create_dest(request.dest, *shared.blocking); !made) co_return tl::unexpected(made.error());
  auto session = co_await storage::fetch_sts_session(shared.api);
  if (!session) co_return tl::unexpected(CmdError::from_error(std::move(session.error()).error()));
  const std::string& root = session->prefix;
  // The second comparison admits the workspace root itself, written with its trailing slash, which
  // is what a start without a prefix asks for.
  if (!storage::key_within_workspace(root, request.prefix) && request.prefix != storage::with_trailing_slash(root)) {
    co_return tl::unexpected(
        CmdError::from_literal("aws.forbidden-prefix", "download prefix escapes the workspace"));
  }
  auto plan = co_await list_download_manifest(shared, *session, request.prefix);
  if (!plan) co_return tl::unexpected(plan.error());
  // With the ledger in use, files already done leave the plan. Those due for a check go to a run
  // of their own, whose outcome is not looked at: this start goes on whether or not that run could
  // begin.
  if (request.use_ledger) {
    auto ledger = co_await load_download_ledger(*shared.store, request.job_id, *plan);
    if (!ledger) co_return tl::unexpected(ledger.error());
    std::erase_if(*plan, [&](const DownloadPlanEntry& e) { return ledger->done_keys.contains(e.key); });
    if (!ledger->reverify.empty()) {
      co_await spawn_download_run(request.job_id, request.prefix, request.dest, std::move(ledger->reverify), shared);
    }
  }
  // `request` is given away only in this last step, because `shared` above refers into it.
  co_return co_await prepare_download_run(std::move(request), std::move(*plan));
}

// ---- targets ----

DownloadTarget classify_download_target(std::string_view prefix, const fs::path& dest) {
  // Splits the prefix at its slashes and drops empty pieces, so "a//b/" gives "a" and "b". The
  // pieces are views into `prefix` and are copied into strings before they are returned.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= prefix.size()) {
    const auto slash = prefix.find('/', start);
    const auto end = slash == std::string_view::npos ? prefix.size() : slash;
    if (end > start) parts.push_back(prefix.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  DownloadTarget out;
  if (parts.empty()) return out;
  std::optional<std::size_t> marker;
  // The search leaves out the last part, because the part after the marker is read below. A prefix
  // that ends in "VelmoraOutput" is therefore treated as a plain folder with that label.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "VelmoraOutput") {
      marker = i;
      break;
    }
  }
  if (!marker) {
    out.label = std::string(parts.back());
    return out;
  }
  const std::string c(parts[*marker + 1]);
  // A path with a trailing slash has no file name, so the name is taken from its parent:
  // "/dl/42_render/" and "/dl/42_render" both give "42_render".
  const std::string n = dest.has_filename() ? dest.filename().string()
                                            : (dest.has_parent_path() ? dest.parent_path().filename().string() : "");
  const auto underscore = n.find('_');
  const std::string head = underscore == std::string::npos ? n : n.substr(0, underscore);
  const std::optional<std::string> tail =
      underscore == std::string::npos ? std::nullopt : std::optional(n.substr(underscore + 1));
  // The number in the prefix comes first, the one in front of the folder name's underscore is the
  // fallback. "ws/VelmoraOutput/42/" into "/dl/42_render" gives job 42 and label "render"; into
  // "/dl/render_a" the head is no number, so the label is "42". With "abc" in place of 42 and a
  // folder "7_x" the job is 7 and the label "x".
  out.kind = state::TransferKind::output;
  out.backend_job_id = parse_job_number(c);
  const auto head_number = head.empty() ? std::nullopt : parse_job_number(head);
  if (!out.backend_job_id) out.backend_job_id = head_number;
  out.label = (tail && !tail->empty() && head_number) ? *tail : c;
  return out;
}

// ---- resume ----

Task<std::optional<LedgerProgress>> job_ledger_progress(state::DownloadStore& store, std::string job_id) {
  auto rows = co_await store.files_of_job(job_id);
  // An unreadable ledger answers nothing instead of zeros, so callers can tell it from a job
  // without files.
  if (!rows) {
    VLX_WARN_F(log::fields("job_id", job_id, "error", rows.error().chain()),
               "transfers: could not read the download ledger for a resumed job's row");
    co_return std::nullopt;
  }
  LedgerProgress out;
  for (const auto& row : *rows) {
    // A negative stored size counts as 0. Cast directly, -1 would become
    // 18,446,744,073,709,551,615 and swamp the total.
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(row.expected_size, 0));
    out.files_total += 1;
    out.bytes_total = saturating_add(out.bytes_total, size);
    // Bytes count only for files that are done; what lies in a partial file is left out of
    // `bytes_done`.
    if (row.state == "done") {
      out.files_done += 1;
      out.bytes_done = saturating_add(out.bytes_done, size);
    }
  }
  co_return out;
}

namespace {

// One job to resume, with its plan rebuilt from ledger rows. Sizes and ETags are those stored when
// the files were planned, not those of a new listing.
struct ResumeItem {
  std::string job_id;
  std::string prefix;
  std::string dest;
  std::vector<DownloadPlanEntry> entries;
};

// "failed_permanent" is left out on purpose of the test: a file that ended that way is not picked
// up by a resume, while one left "in_progress" after its retries ran out is.
bool is_unfinished(const std::string& state) {
  return state == "pending" || state == "in_progress" || state == "verifying";
}

// Ends the history row of a resumed job with what its ledger shows now.
void report_resumed(transfers::TransferTap& tap, const LedgerProgress& progress, TransferOutcome outcome) {
  ProgressEvent event;
  event.bytes_completed = progress.bytes_done;
  event.total_bytes = progress.bytes_total;
  event.files_completed = progress.files_done;
  event.total_files = progress.files_total;
  event.finished = true;
  event.outcome = outcome;
  // Every file that is not done counts as failed here, so 7 of 10 gives 3. The comparison keeps
  // the unsigned subtraction from wrapping should the done count ever exceed the total.
  event.failed = progress.files_total > progress.files_done ? progress.files_total - progress.files_done : 0;
  tap.apply_progress(std::move(event));
}

}  // namespace

std::vector<state::TransferKind> download_history_kinds() {
  return {state::TransferKind::output, state::TransferKind::folder, state::TransferKind::autodl,
          state::TransferKind::keys};
}

// All three must match, since an engine id alone may have been pointed at another prefix or
// folder. The answer points into `history` and holds only while that vector is alive and
// unchanged; null means there is no row.
const state::TransferRow* history_row_of(const std::vector<state::TransferRow>& history, std::string_view job_id,
                                         std::string_view prefix, std::string_view dest) {
  for (const auto& h : history) {
    if (h.engine_id == job_id && h.prefix == prefix && h.dest == dest) return &h;
  }
  return nullptr;
}

// Opens the row again at the progress the ledger shows now, and keeps that progress as the
// fallback for `finish_history_row`. It has to be called before the run starts. Nothing is
// answered when the ledger cannot be read or no tap can be made; callers then run without a
// history row.
Task<std::optional<ReopenedHistory>> reopen_history_row(const transfers::TransfersRecorder& recorder,
                                                        const state::TransferRow& row,
                                                        std::optional<std::string> owner, state::DownloadStore& store,
                                                        std::string job_id) {
  auto before = co_await job_ledger_progress(store, std::move(job_id));
  if (!before) co_return std::nullopt;
  auto tap = transfers::transfer_begin_for_resume(
      recorder, row, std::move(owner),
      transfers::ResumeProgress{before->bytes_done, before->bytes_total, before->files_done, before->files_total});
  if (!tap) co_return std::nullopt;
  co_return ReopenedHistory{std::move(tap), *before};
}

// Closes the row from the ledger, read again after the run. When that read fails the row still
// ends, as partial with the numbers from before the run, instead of staying open.
Task<void> finish_history_row(const ReopenedHistory& reopened, state::DownloadStore& store, std::string job_id) {
  auto after = co_await job_ledger_progress(store, std::move(job_id));
  if (!after) {
    report_resumed(*reopened.tap, reopened.before, TransferOutcome::Partial);
    co_return;
  }
  // 5 of 5 is complete, 3 of 5 partial and 0 of 5 failed. A ledger without rows compares 0 with 0
  // and counts as complete.
  const TransferOutcome outcome = after->files_done >= after->files_total ? TransferOutcome::Complete
                                  : after->files_done > 0               ? TransferOutcome::Partial
                                                                        : TransferOutcome::Failed;
  report_resumed(*reopened.tap, *after, outcome);
}

namespace {

// Drives the chosen jobs one after another on one tracker, and publishes the one terminal event after the last.
Task<void> resume_download_jobs(std::vector<ResumeItem> items, std::vector<state::TransferRow> history,
                                std::optional<std::string> owner, DownloadShared shared,
                                transfers::TransfersRecorder recorder, std::shared_ptr<ProgressTracker> tracker) {
  std::uint32_t failed = 0;
  std::uint32_t skipped = 0;
  std::optional<std::string> first_error;
  for (auto& item : items) {
    const auto item_files = count_files(item.entries.size());
    const state::TransferRow* row = history_row_of(history, item.job_id, item.prefix, item.dest);
    // Paths are derived again from the key under the job's folder; the stored local paths are never used.
    auto run = make_orchestrator(shared, item.job_id, item.prefix, fs::path(item.dest), standard_download_config(false),
                                 tracker);
    // A first look that saves waiting for the folder. It does not settle the matter: taking the
    // lock suspends, another run may register meanwhile, and the `insert_if_absent` after it
    // decides. A skipped job adds all its files to `skipped`, as the terminal event counts files,
    // not jobs.
    if (shared.runs->contains(item.job_id)) {
      skipped += item_files;
      continue;
    }
    auto locked = co_await acquire_dest_lock(fs::path(item.dest), item.job_id, {}, shared.dest_locks, *shared.blocking);
    if (std::holds_alternative<DestRefused>(locked)) {
      skipped += item_files;
      continue;
    }
    DestLockGuard guard = std::move(std::get<DestLockGuard>(locked));
    if (!shared.runs->insert_if_absent(item.job_id, run->cancel_handle())) {
      skipped += item_files;
      continue;
    }
    std::optional<ReopenedHistory> reopened;
    if (row) reopened = co_await reopen_history_row(recorder, *row, owner, *shared.store, item.job_id);
    PauseHandle pause = shared.pauses->handle(EngineKind::Download, item.job_id);
    run->with_pause(pause.gate());
    // Lives to the end of this loop pass, so the folder and the registration are held until the
    // job's history row is finished and are given back before the next job starts.
    RunRelease release(shared.runs, item.job_id, run->cancel_handle(), std::move(guard), std::move(pause));
    auto summary = co_await run_download_job(run, std::move(item.entries), false);
    failed += summary.failed;
    if (!first_error && summary.first_error) first_error = summary.first_error;
    if (reopened) co_await finish_history_row(*reopened, *shared.store, item.job_id);
  }
  // One terminal event for the whole call, whatever number of jobs ran or were skipped.
  const bool clean = failed == 0 && skipped == 0;
  publish_transfer_counters(*tracker, clean ? TransferOutcome::Complete : TransferOutcome::Partial, skipped, failed,
                            first_error, {});
}

}  // namespace

// Picks the jobs worth resuming and answers their ids at once, while one background task works
// through them. The ids are those chosen, not those finished: the task may still skip a job whose
// folder or id has been taken meanwhile.
Task<CmdResult<ordered_json>> download_resume_all(std::shared_ptr<AppContext> ctx, ProgressSink sink) {
  auto resumed = [](ordered_json ids) {
    ordered_json out = ordered_json::object();
    out["resumed"] = std::move(ids);
    return out;
  };
  auto empty = [&] { return resumed(ordered_json::array()); };
  auto owner = co_await transfers::current_owner_id(ctx->recorder, ctx->api);
  std::set<std::string, std::less<>> running;
  // The ids may not be available at this moment, and then no job is filtered out here.
  // `resume_download_jobs` checks the registry again before it runs each job.
  if (auto ids = ctx->cancels->try_engine_ids()) {
    running.insert(ids->begin(), ids->end());
  }
  auto pending = co_await ctx->downloads->jobs_with_pending();
  if (!pending) co_return tl::unexpected(CmdError::from_error(std::move(pending.error())));
  const auto since = static_cast<std::int64_t>(state::now_unix_secs()) - state::REVERIFY_MAX_AGE;
  auto recent = co_await ctx->downloads->jobs_with_recent_done(since);
  if (!recent) co_return tl::unexpected(CmdError::from_error(std::move(recent.error())));
  std::vector<state::DownloadJobRow> jobs = std::move(*pending);
  // Jobs with unfinished files come first, then those that only have recently finished files to
  // check. A job in both lists is taken once.
  for (auto& job : *recent) {
    if (std::none_of(jobs.begin(), jobs.end(), [&](const auto& j) { return j.job_id == job.job_id; })) {
      jobs.push_back(std::move(job));
    }
  }
  if (jobs.empty()) co_return empty();
  // Without an account or a storage session the answer is an empty list, not an error, and the
  // ledger keeps its jobs for a later call.
  auto key = co_await ctx->api.current_account_key();
  if (!key) co_return empty();
  auto api = ctx->api.for_account(*key);
  auto session = co_await storage::fetch_sts_session(api);
  if (!session) co_return empty();
  // The trailing slash keeps neighbours apart: "ws1" would also match a job under "ws10/", "ws1/"
  // does not.
  const std::string space = storage::with_trailing_slash(session->prefix);

  std::vector<ResumeItem> items;
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
  for (auto& job : jobs) {
    // Another account's jobs stay as they are.
    if (!job.prefix.starts_with(space)) continue;
    if (running.contains(job.job_id)) continue;
    auto rows = co_await ctx->downloads->files_of_job(job.job_id);
    if (!rows) co_return tl::unexpected(CmdError::from_error(std::move(rows.error())));
    auto reverify = co_await ctx->downloads->done_files_to_reverify(job.job_id);
    if (!reverify) co_return tl::unexpected(CmdError::from_error(std::move(reverify.error())));
    std::unordered_set<std::string> recheck;
    for (auto& file : *reverify) recheck.insert(file.key);
    ResumeItem item{job.job_id, job.prefix, job.dest_root, {}};
    for (const auto& row : *rows) {
      // Done files come in only when the store lists them for re-verification, unfinished ones in
      // any case. A job with neither is dropped below and does not appear in the answer.
      if (!is_unfinished(row.state) && !(row.state == "done" && recheck.contains(row.key))) continue;
      const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(row.expected_size, 0));
      item.entries.push_back({row.key, row.expected_etag, size, row.is_ranged});
    }
    if (item.entries.empty()) continue;
    total_bytes = saturating_add(total_bytes, sum_sizes(item.entries));
    // Added up as `size_t` and only then limited, so the running total stops at the 32-bit maximum
    // instead of wrapping.
    total_files = count_files(static_cast<std::size_t>(total_files) + item.entries.size());
    ctx->engine_owners->insert(job.job_id, *key);
    items.push_back(std::move(item));
  }
  std::vector<state::TransferKind> kinds = download_history_kinds();
  auto history = co_await transfers::resumable_transfers(ctx->recorder, owner, std::move(kinds));
  // Gathered before `items` moves into the background task below.
  ordered_json ids = ordered_json::array();
  for (const auto& item : items) ids.push_back(item.job_id);
  if (items.empty()) co_return resumed(std::move(ids));
  auto tracker = ProgressTracker::make(std::move(sink), total_bytes, total_files);
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex,
                 resume_download_jobs(std::move(items), std::move(history), std::move(owner),
                                      download_shared(*ctx, api), ctx->recorder, std::move(tracker)),
                 asio::detached);
  co_return resumed(std::move(ids));
}

// ---- the start command ----

Task<CmdResult<ordered_json>> download_start(std::shared_ptr<AppContext> ctx, std::optional<std::string> prefix,
                                             std::string dest_folder, ProgressSink sink,
                                             std::optional<std::string> transfer_id) {
  // The account is settled once, up front, and the whole download then uses the client bound to
  // that key. The transfer id and the folder are checked before any session is fetched, so a bad
  // argument costs no request for one.
  auto owner = co_await transfers::current_owner_id(ctx->recorder, ctx->api);
  auto key = co_await ctx->api.current_account_key();
  if (!key) co_return tl::unexpected(CmdError::from_literal("auth.no-token", "not signed in — sign in to download"));
  auto api = ctx->api.for_account(*key);

  std::optional<transfers::TransferId> parsed;
  if (transfer_id) {
    parsed = parse_transfer_id(*transfer_id);
    if (!parsed) {
      co_return tl::unexpected(
          CmdError::make("downloads.invalid-transfer-id", fmt::format("not a download transfer id: {}", *transfer_id)));
    }
  }
  if (is_blank(dest_folder)) {
    if (ctx->recorder.enabled()) {
      ctx->recorder.notify_transfers_changed(
          transfers::TransfersEvent(transfers::DestUnavailable{"downloads.dest-invalid", dest_folder, "folder"}));
    }
    co_return tl::unexpected(CmdError::from_literal("downloads.dest-invalid", "no destination folder chosen"));
  }
  auto session = co_await storage::fetch_sts_session(api);
  if (!session) co_return tl::unexpected(CmdError::from_error(std::move(session.error()).error()));
  // No prefix means the whole workspace. A prefix that was given is used as it stands here;
  // `start_folder_download` checks it against the workspace.
  const std::string pfx = prefix ? *prefix : storage::with_trailing_slash(session->prefix);
  DownloadTarget target = classify_download_target(pfx, fs::path(dest_folder));

  std::string job_id;
  if (parsed) {
    // The id must fit the prefix and folder it is used with, as its ledger rows and history are
    // found through it. What the id says about kind and job number then replaces what was read
    // from the path.
    if (auto named = transfers::check_folder_transfer_id(*parsed, target.kind, target.backend_job_id, pfx, dest_folder);
        !named) {
      co_return tl::unexpected(named.error());
    }
    if (const auto* out = std::get_if<transfers::OutputTransferId>(&*parsed)) {
      target.kind = state::TransferKind::output;
      target.backend_job_id = out->job_id;
    } else {
      target.kind = state::TransferKind::folder;
    }
    job_id = *transfer_id;
    // Reserves the id with an empty handle before the first slow step, so a second start with the
    // same id is refused at once and a cancel has something to act on. `prepare_download_run`
    // later gives this handle to the run.
    if (!ctx->cancels->insert_if_absent(job_id, RunHandle{})) {
      co_return tl::unexpected(
          CmdError::make("downloads.already-running", fmt::format("download {} is already running", job_id)));
    }
  } else {
    job_id = ctx->next_job_id();
  }
  ctx->engine_owners->insert(job_id, *key);

  std::shared_ptr<transfers::TransferTap> tap;
  ProgressSink run_sink = sink;
  if (ctx->recorder.enabled()) {
    transfers::TransferBegin begin;
    begin.backend_job_id = target.backend_job_id;
    begin.link.mode = parsed ? transfers::LinkMode::Repoint : transfers::LinkMode::Fresh;
    begin.engine_id = job_id;
    begin.label = target.label;
    begin.prefix = pfx;
    begin.dest = dest_folder;
    begin.kind = target.kind;
    tap = transfers::TransferTap::make(ctx->recorder, std::move(begin), owner);
    // Events go both to the caller's sink and to the history tap. The lambda holds the tap by
    // shared pointer, so it lives as long as the run's sink does, beyond the end of this call.
    run_sink = progress_tee(sink, [tap](ProgressEvent event) { tap->apply_progress(std::move(event)); });
  }

  DownloadStartRequest request{job_id,  pfx,      fs::path(dest_folder), standard_download_config(parsed.has_value()),
                               download_shared(*ctx, api), run_sink, {}, false};
  auto started = co_await start_folder_download(std::move(request));
  // A start that failed has no task to give the reservation back, and the id would go on being
  // refused as already running. A fresh id needs no such step, because it is registered only just
  // before its task is spawned.
  if (!started && parsed) (void)ctx->cancels->remove(job_id);
  if (tap) {
    // Success and failure are both recorded, so the history row made above gets either its totals
    // or the reason the start failed.
    tap->record_download_event(started ? transfers::DownloadStartResult(
                                             transfers::DownloadStartTotals{started->total_bytes, started->total_files})
                                       : transfers::DownloadStartResult(tl::unexpected(started.error())));
  }
  if (!started) co_return tl::unexpected(started.error());
  ordered_json answer = ordered_json::object();
  answer["job_id"] = started->job_id;
  answer["total_files"] = started->total_files;
  answer["total_bytes"] = started->total_bytes;
  co_return answer;
}

// ---- control ----

Task<CmdResult<void>> download_set_paused(std::shared_ptr<AppContext> ctx, std::string id, bool paused) {
  co_return co_await transfers::set_transfer_paused(*ctx, std::move(id), EngineKind::Download, paused);
}

// An id that belongs to another account gets the same answer as one that does not exist. Success
// means that the request was passed on, not that the run has ended; the run notices the cancel in
// its own time.
Task<CmdResult<void>> download_cancel(std::shared_ptr<AppContext> ctx, std::string job_id) {
  const bool owned = co_await transfers::engine_owned_by_current_account(*ctx, job_id);
  if (!owned) {
    co_return tl::unexpected(CmdError::make("transfers.unknown-id", "no running transfer with id " + job_id));
  }
  (void)ctx->cancels->cancel(job_id);
  co_return CmdResult<void>{};
}

// Answers the id under which a folder download can be started again. A missing prefix is filled in
// exactly as `download_start` does it, so that the id made here matches the prefix it is checked
// against there.
Task<CmdResult<std::string>> download_transfer_id(std::shared_ptr<AppContext> ctx, std::optional<std::string> prefix,
                                                 std::string dest_folder) {
  if (!prefix) {
    auto session = co_await storage::fetch_sts_session(ctx->api);
    if (!session) co_return tl::unexpected(CmdError::from_error(std::move(session.error()).error()));
    prefix = storage::with_trailing_slash(session->prefix);
  }
  co_return transfers::folder_transfer_id(*prefix, dest_folder);
}

}  // namespace vlx::transport
