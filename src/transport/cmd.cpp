/*
 * Implements the upload commands, from a user's pick to a running job and its later control.
 * `upload_start` normalizes the pick, checks the files on disk, plans one spec per object key,
 * registers the job in the shared tables of the context and then spawns a detached task, so the
 * caller gets a job id without waiting for the transfer. That task owns what it needs and undoes
 * the registrations when the run ends. The remaining commands find a job through the same tables,
 * or switch the one pause gate that every run started here is given.
 */
#include "transport/cmd.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>
#include <system_error>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "context/app_context.hpp"
#include "log.hpp"
#include "storage/object_key.hpp"
#include "transfers/pause_resume.hpp"
#include "transfers/tap.hpp"
#include "transport/orchestrator.hpp"
#include "transport/shared_lease.hpp"

namespace vlx::transport {

using log::fields;
using nlohmann::json;

namespace {

// Empty pieces are kept: "a//b/" gives "a", "", "b" and "", and an empty text gives one empty
// piece, so the caller has to skip blanks itself.
std::vector<std::string> split_slash(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    pieces.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Picks this large are stat'ed a slice per blocking thread: ten thousand stats one after another hold a runtime
// thread for tens of milliseconds before the first byte goes out.
constexpr std::size_t kStatSlice = 512;
// Up to 4096 paths a slice holds at most 512; beyond that the slices grow, so that one pick posts
// no more than eight tasks to the pool.
constexpr std::size_t kMaxStatSlices = 8;

// Everything a started run owns until its detached task has cleaned up.
struct DetachedUpload {
  std::string job_id;
  std::shared_ptr<Orchestrator> orchestrator;
  std::vector<UploadSpec> specs;
  std::string project_prefix;
  // Shared with the heartbeat started in `upload_start`; setting it is how the detached task ends
  // the renewals.
  LeaseStopFlag heartbeat_stop;
  std::shared_ptr<state::ResumeStore> resume;
  api::ApiClient client;
  std::shared_ptr<ActiveRuns> cancels;
  std::shared_ptr<RunningUploads> running;
  std::shared_ptr<ProgressChannels> channels;
  // This run's own manifest rows: a completed run clears these and no other pick's.
  std::vector<state::PickedRootRow> picked;
  // Holds the run's object keys as claimed until the clean-up releases them, whether or not the
  // run completed.
  RunningUploadKeys::Claim keys;
};

// Runs the orchestrator to its end and then takes the job apart in a fixed order. Only a complete
// run clears its manifest rows; after a cancel or a failure they stay, so that a resume can still
// find the files. The parameters are taken by value because the frame of `upload_start` is gone by
// the time most of this runs.
Task<void> run_detached_upload(DetachedUpload run, PauseHandle pause, SharedLeaseGuard guard) {
  VLX_INFO_F(fields("job_id", run.job_id), "upload_start: orchestrator task running");
  const UploadRunReport report = co_await run.orchestrator->run(std::move(run.specs));
  VLX_INFO_F(fields("job_id", run.job_id, "state", report.state.name()), "upload_start: orchestrator task finished");
  const bool complete = report.state.kind == ProjectState::Kind::Complete;
  if (complete) {
    // The prefix is the whole storage space: other picks under it may still wait for a resume.
    (void)co_await run.resume->clear_picked(std::move(run.picked));
  }
  // The heartbeat stops before the lease may go back, so that no renewal can follow the give-back.
  run.heartbeat_stop->store(true);
  co_await give_back_lease_after_run(guard, complete, run.client, run.project_prefix, LeaseReleaseCall::Unbounded);
  run.cancels->remove_if_same(run.job_id, run.orchestrator->cancel);
  run.running->remove(run.job_id);
  run.channels->remove(run.job_id);
  run.keys.release();
  { PauseHandle released = std::move(pause); }
  guard.release();
}

}  // namespace

// Brings both forms of a pick to one list. Non-empty `entries` win and `files` is then ignored; if
// both are missing or empty the result is empty. Plain files get their rel from the deepest common
// folder: "/a/b/x.txt" and "/a/c/y.txt" share "/a" and become "b/x.txt" and "c/y.txt", while a
// single file keeps just its name. They carry no size, which makes `plan_picked` take it from the
// stat.
std::vector<PickedEntry> normalize_picked(const std::optional<std::vector<UploadEntry>>& entries,
                                          const std::optional<std::vector<std::string>>& files) {
  std::vector<PickedEntry> picked;
  if (entries && !entries->empty()) {
    picked.reserve(entries->size());
    for (const auto& entry : *entries) {
      PickedEntry item{entry.path, entry.rel, entry.size};
      // A requested restat replaces the given size only if it succeeds; otherwise the picker's
      // size stays and `plan_picked` decides about the path.
      if (entry.restat.value_or(false)) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(item.path, ec);
        if (!ec) item.size = size;
      }
      picked.push_back(std::move(item));
    }
    return picked;
  }
  if (!files || files->empty()) return picked;
  // The deepest folder that holds every picked file.
  std::optional<std::vector<std::filesystem::path>> common;
  for (const auto& file : *files) {
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    std::vector<std::filesystem::path> parts(parent.begin(), parent.end());
    if (!common) {
      common = std::move(parts);
      continue;
    }
    // Compared by whole path components, so "/a/bc" and "/a/bd" share "/a" and not "/a/b".
    std::size_t n = 0;
    while (n < common->size() && n < parts.size() && (*common)[n] == parts[n]) ++n;
    common->resize(n);
  }
  std::filesystem::path base;
  for (const auto& part : common.value_or(std::vector<std::filesystem::path>{})) base /= part;
  for (const auto& file : *files) {
    const std::filesystem::path path(file);
    std::string rel;
    if (!base.empty()) {
      std::error_code ec;
      const auto relative = std::filesystem::path(path).lexically_relative(base);
      if (!relative.empty()) rel = relative.generic_string();
    }
    // On a POSIX system `generic_string` leaves backslashes alone, as they are ordinary name
    // characters there; here they become separators.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // Covers files without a common folder, such as the bare name "x.txt", whose parent path is
    // empty: the rel falls back to the file name.
    if (rel.empty() || rel == ".") rel = path.filename().string();
    picked.push_back({path, std::move(rel), std::nullopt});
  }
  return picked;
}

// Gives the folder shared by all rels, without a trailing slash: "a/b/x" and "a/c/y" give "a". One
// rel without a slash is enough to make it empty, since that file lies at the top.
std::string common_rel_folder(const std::vector<UploadSpec>& specs) {
  if (specs.empty()) return "";
  // The first rel's folder pieces (all but its last piece), as views into it; a later rel only shortens the run,
  // compared piece by piece in place (a pick of thousands of files would otherwise split every rel into strings).
  std::vector<std::string_view> common;
  const std::string_view first = specs.front().rel;
  // Only pieces followed by a slash are stored, which leaves out the file name at the end.
  for (std::size_t start = 0, slash; (slash = first.find('/', start)) != std::string_view::npos; start = slash + 1) {
    common.push_back(first.substr(start, slash - start));
  }
  for (std::size_t i = 1; i < specs.size() && !common.empty(); ++i) {
    const std::string_view rel = specs[i].rel;
    std::size_t same = 0;
    for (std::size_t start = 0, slash; same < common.size() && (slash = rel.find('/', start)) != std::string_view::npos;
         start = slash + 1) {
      if (rel.substr(start, slash - start) != common[same]) break;
      ++same;
    }
    // Cuts the run at the first piece that differs; once it is empty the outer loop stops, as no
    // later rel could lengthen it.
    common.resize(same);
  }
  return fmt::format("{}", fmt::join(common, "/"));
}

// Names the transfer after the last non-empty piece of the common folder, so "docs/2/a" and
// "docs/2/b" give "2". Without a common folder the first file's name stands for the whole pick:
// "a.txt" and "b/c.txt" give "a.txt".
std::optional<std::string> transfer_label(const std::vector<UploadSpec>& specs) {
  if (specs.empty()) return std::nullopt;
  const std::string folder = common_rel_folder(specs);
  const std::string& source = folder.empty() ? specs.front().rel : folder;
  const auto pieces = split_slash(source);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return std::nullopt;
}

// The result ends in one slash whether or not the prefix came with some: "space//" with the common
// folder "docs" gives "space/docs/", and with none "space/".
std::string transfer_target_prefix(std::string_view prefix, const std::vector<UploadSpec>& specs) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  const std::string folder = common_rel_folder(specs);
  return folder.empty() ? std::string(prefix) + "/" : fmt::format("{}/{}/", prefix, folder);
}

namespace {
// Uses `stat`, which follows symbolic links, so a link to a regular file counts as regular. A
// failure is returned as its `errno` value and not reported here; `plan_picked` turns it into text
// if it matters.
PickedStat stat_of(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return PickedStat{errno, false, 0};
  return PickedStat{0, S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}
}  // namespace

PickedStat stat_picked_path(const std::filesystem::path& path) { return stat_of(path.c_str()); }

// Returns one result per picked entry, in the same order, which `plan_picked` relies on to pair
// them by index. Up to 512 entries are handled right here; 513 make two slices of 257 and 256, and
// 5000 make eight of 625.
Task<std::vector<PickedStat>> stat_picked(asio::thread_pool& pool, const std::vector<PickedEntry>& picked) {
  const std::size_t slices = std::min(kMaxStatSlices, (picked.size() + kStatSlice - 1) / kStatSlice);
  std::vector<PickedStat> stats(picked.size());
  if (slices <= 1) {
    for (std::size_t i = 0; i < picked.size(); ++i) stats[i] = stat_picked_path(picked[i].path);
    co_return stats;
  }
  // The slices own what they read and write: they may outlive this frame when the runtime stops meanwhile. They
  // read the paths as plain strings: ten thousand path copies (each a list of components) cost several
  // milliseconds to make and again to free.
  struct Shared {
    std::vector<std::string> paths;
    std::vector<PickedStat> stats;
  };
  auto shared = std::make_shared<Shared>();
  shared->paths.reserve(picked.size());
  for (const auto& item : picked) shared->paths.push_back(item.path.native());
  shared->stats = std::move(stats);
  // Room for one signal per slice means that `try_send` never finds the channel full, even if
  // every slice finishes before the first receive.
  auto done = std::make_shared<Signal>(co_await asio::this_coro::executor, slices);
  const std::size_t per_slice = (picked.size() + slices - 1) / slices;
  for (std::size_t from = 0; from < picked.size(); from += per_slice) {
    const std::size_t to = std::min(picked.size(), from + per_slice);
    asio::post(pool, [shared, done, from, to] {
      // The slices write to separate elements of a vector that is no longer resized, so they need
      // no lock.
      for (std::size_t i = from; i < to; ++i) shared->stats[i] = stat_of(shared->paths[i].c_str());
      done->try_send(boost::system::error_code{});
    });
  }
  // Steps through the same ranges as the posting loop, so that each slice is matched by one
  // receive; the results may be moved out only after the last of them.
  for (std::size_t from = 0; from < picked.size(); from += per_slice) {
    co_await done->async_receive(asio::use_awaitable);
  }
  co_return std::move(shared->stats);
}

// Turns the pick into specs, or fails as a whole at the first entry that cannot be used. `stats`
// is either empty, in which case each path is checked here, or has an element for every entry. The
// pick is consumed: paths and rels are moved out as the loop goes.
CmdResult<std::vector<UploadSpec>> plan_picked(std::string_view project_prefix, std::vector<PickedEntry> picked,
                                               const std::vector<PickedStat>& stats,
                                               const std::function<void(std::uint32_t, std::uint32_t)>& on_planned) {
  std::vector<UploadSpec> specs;
  specs.reserve(picked.size());
  std::unordered_set<std::string> keys;
  keys.reserve(picked.size());
  const auto total = static_cast<std::uint32_t>(picked.size());
  std::uint32_t since_message = 0;
  bool last_sent = false;
  for (std::size_t i = 0; i < picked.size(); ++i) {
    PickedEntry& item = picked[i];
    const PickedStat stat = stats.empty() ? stat_picked_path(item.path) : stats[i];
    std::uint64_t size = 0;
    if (item.size) {
      // A size given by the picker stands; a path that is there must still be a regular file.
      if (stat.error == 0 && !stat.regular) {
        return tl::unexpected(CmdError::make("uploads.stat-failed", fmt::format("{}: not a regular file", item.path.string())));
      }
      size = *item.size;
    } else {
      // With no size from the picker the stat is the only source, so here a path that cannot be
      // read is an error, whereas an entry with a given size passes.
      if (stat.error != 0 || !stat.regular) {
        const std::string why =
            stat.error != 0 ? std::error_code(stat.error, std::generic_category()).message() : "not a regular file";
        return tl::unexpected(CmdError::make("uploads.stat-failed", fmt::format("{}: {}", item.path.string(), why)));
      }
      size = stat.size;
    }
    auto key = storage::scoped_key(project_prefix, item.rel);
    if (!key) return tl::unexpected(CmdError::make("uploads.key-not-scoped", storage::object_key_error_text(key.error())));
    // The first entry for a key wins. The set keeps its own copy, so the key can still be moved
    // into the spec.
    if (keys.insert(*key).second) {
      UploadSpec spec;
      spec.key = std::move(*key);
      // The pick is the plan's own: its paths and rels move into the specs instead of being copied.
      spec.source_path = std::move(item.path);
      spec.rel = std::move(item.rel);
      // Counted from the specs and not from the pick, so that indexes stay without gaps after a
      // duplicate is dropped.
      spec.index = specs.size();
      spec.size = size;
      spec.part_size = part_size_for(size);
      specs.push_back(std::move(spec));
    } else {
      VLX_WARN_F(fields("key", *key, "rel", item.rel), "upload_start: a second picked item maps to the same key — planned once");
    }
    // Remembers whether the latest entry was already reported. If the count is an exact multiple
    // of `PREPARE_EVERY`, the message in the loop is the final one and is not sent twice;
    // otherwise the line after the loop sends the total, also for an empty pick.
    last_sent = false;
    if (++since_message == PREPARE_EVERY) {
      since_message = 0;
      last_sent = true;
      if (on_planned) on_planned(static_cast<std::uint32_t>(i + 1), total);
    }
  }
  if (!last_sent && on_planned) on_planned(total, total);
  return specs;
}

// Everything that can refuse the upload comes first, so an error return leaves no claim, manifest
// row or table entry behind. After the plan is made, failures are only logged and the run goes
// ahead.
Task<CmdResult<json>> upload_start(AppContext& ctx, std::optional<std::vector<UploadEntry>> entries,
                                   std::optional<std::vector<std::string>> files, ipc::Channel on_progress,
                                   ipc::Channel on_prepare, std::optional<std::string> resend_of) {
  auto owner_id = co_await transfers::current_owner_id(ctx.recorder, ctx.api);
  auto picked = normalize_picked(entries, files);
  if (picked.empty()) co_return tl::unexpected(CmdError::from_literal("uploads.empty-selection", "no files selected"));
  VLX_INFO_F(fields("files", picked.size()), "upload_start: ENTER");

  const auto account = co_await ctx.api.current_account_key();
  if (!account) {
    co_return tl::unexpected(CmdError::from_literal("auth.no-token", "not signed in — sign in to upload"));
  }
  auto profile = co_await ctx.api.for_account(*account).fetch_profile();
  if (!profile) co_return tl::unexpected(CmdError::from_error(std::move(profile.error()).error()));
  // The account key was read before the profile was fetched. If the two disagree, the files would
  // be planned under the space prefix of another user.
  if (!api::account_key_matches(*account, profile->user.id)) {
    co_return tl::unexpected(CmdError::from_literal(
        "auth.account-changed", "the signed-in account changed while the upload started — nothing was sent"));
  }
  api::ApiClient client = ctx.upload_api.for_account(*account);
  // The ledger, the manifest and the lease all key the project by its prefix with one trailing "/".
  const std::string prefix = storage::with_trailing_slash(profile->space_prefix);
  VLX_INFO_F(fields("space_prefix", profile->space_prefix), "upload_start: profile ok, building specs");

  const std::vector<PickedStat> stats = co_await stat_picked(ctx.api.blocking_pool(), picked);
  auto planned = plan_picked(profile->space_prefix, std::move(picked), stats, [&](std::uint32_t done, std::uint32_t total) {
    on_prepare.send(json{{"done", done}, {"total", total}});
  });
  if (!planned) co_return tl::unexpected(std::move(planned.error()));
  std::vector<UploadSpec> specs = std::move(*planned);
  // Summed over the specs, not the pick, so duplicates dropped by the plan do not inflate the
  // totals that progress is measured against.
  std::uint64_t total_bytes = 0;
  for (const auto& spec : specs) total_bytes += spec.size;
  const auto total_files = static_cast<std::uint32_t>(specs.size());
  VLX_INFO_F(fields("total_files", total_files, "total_bytes", total_bytes), "upload_start: specs built");

  // Claimed before the manifest names them: a resume from now on leaves these files to this run.
  std::vector<std::string> keys;
  keys.reserve(specs.size());
  for (const auto& spec : specs) keys.push_back(spec.key);
  RunningUploadKeys::Claim claim = ctx.running_upload_keys->claim(std::move(keys));
  std::vector<state::PickedRootRow> roots;
  roots.reserve(specs.size());
  for (const auto& spec : specs) {
    roots.push_back({prefix, spec.source_path.string(), spec.rel, static_cast<std::int64_t>(spec.size)});
  }
  // `insert_roots` takes the rows over, and the detached task needs the same ones later to clear
  // exactly its own.
  std::vector<state::PickedRootRow> own_roots = roots;
  if (auto stored = co_await ctx.resume->insert_roots(std::move(roots)); !stored) {
    VLX_WARN_F(fields("error", stored.error().chain()),
               "upload_start: insert_roots failed (O8 manifest not persisted — boot-resume may miss never-started "
               "files)");
  }

  const std::string job_id = ctx.next_job_id();
  // `upload_active` lists a job only if its owner is known and matches, so the owner is entered
  // before the job can report progress.
  ctx.engine_owners->insert(job_id, *account);
  ctx.progress_channels->insert(job_id, on_progress);
  ProgressSink sink = progress_fanout(job_id, ctx.running_uploads, ctx.progress_channels);
  if (ctx.recorder.is_recording()) {
    transfers::TransferBegin begin;
    begin.engine_id = job_id;
    if (resend_of && !resend_of->empty()) begin.link = transfers::TransferLink::resend(*resend_of);
    begin.label = transfer_label(specs);
    begin.prefix = transfer_target_prefix(prefix, specs);
    begin.kind = state::TransferKind::upload;
    auto tap = transfers::TransferTap::make(ctx.recorder, std::move(begin), owner_id);
    tap->sync(total_bytes, total_files);
    // The tee puts the recorder's tap beside the existing sink, and `tracker` is built only
    // afterwards because it takes the finished sink over.
    sink = progress_tee(std::move(sink), [tap](ProgressEvent event) { tap->apply_progress(std::move(event)); });
  }
  auto tracker = ProgressTracker::make(std::move(sink), total_bytes, total_files);

  SharedLeaseGuard guard = ctx.shared_leases->acquire(prefix, common_rel_folder(specs));
  if (guard.overlap()) {
    VLX_WARN_F(fields("project_prefix", prefix),
               "upload_start: nested-prefix overlap with an in-flight run — same-key writes rely on resume dedup "
               "(conditional-complete retire = SUB-CODA)");
  }
  auto upload = UploadContext::make(client, prefix, guard.lease(), guard.project_lock());
  // Has to happen before the specs are moved into the run below.
  for (const auto& spec : specs) upload->register_part_source(spec.key, spec.source_path, spec.part_size);
  auto executor = co_await asio::this_coro::executor;
  LeaseStopFlag stop = start_lease_heartbeat(executor, client, prefix, guard.lease());
  auto orchestrator = std::make_shared<Orchestrator>(
      Orchestrator::make(upload, client, ctx.byte_budget, ctx.resume, tracker, prefix, guard.lease(), {})
          .with_global_gate(ctx.pause_all));
  PauseHandle pause = ctx.pauses->handle(EngineKind::Upload, job_id);
  orchestrator->run_gate = pause.gate();
  // Entered before the task is spawned, so that a cancel sent as soon as the caller has the id
  // finds the flag.
  ctx.cancels->insert(job_id, orchestrator->cancel);

  // Filled by position: a field added to `DetachedUpload` or moved within it needs the same change
  // here.
  DetachedUpload run{job_id,      orchestrator, std::move(specs),       prefix,
                     stop,        ctx.resume,   client,                 ctx.cancels,
                     ctx.running_uploads,       ctx.progress_channels,  std::move(own_roots),
                     std::move(claim)};
  asio::co_spawn(executor, run_detached_upload(std::move(run), std::move(pause), std::move(guard)), asio::detached);
  VLX_INFO_F(fields("job_id", job_id), "upload_start: returning job_id (orchestrator detached)");
  co_return json{{"job_id", job_id}};
}

// `upload_cancel` gives this answer whenever the ownership check fails, so the text does not tell
// whether the id exists.
CmdError unknown_transfer_id_error(std::string_view id) {
  return CmdError::make("transfers.unknown-id", fmt::format("no running transfer with id {}", id));
}

// Being signed out is no error here: the answer is an empty list. Jobs of other accounts are left
// out.
Task<CmdResult<json>> upload_active(AppContext& ctx) {
  const auto account = co_await ctx.api.current_account_key();
  json answer = json::array();
  if (!account) co_return answer;
  for (const auto& [job_id, event] : ctx.running_uploads->list()) {
    const auto owner = ctx.engine_owners->get(job_id);
    if (owner && *owner == *account) answer.push_back(json{{"jobId", job_id}, {"progress", to_channel_json(event)}});
  }
  co_return answer;
}

// Answers null whether or not a channel was attached, unlike `upload_cancel`, which reports an id
// that is not owned.
Task<CmdResult<json>> upload_attach(AppContext& ctx, std::string job_id, ipc::Channel on_progress) {
  const bool owned = co_await transfers::engine_owned_by_current_account(ctx, job_id);
  if (!owned) co_return json(nullptr);
  (void)attach_progress_channel(*ctx.running_uploads, *ctx.progress_channels, job_id, std::move(on_progress));
  co_return json(nullptr);
}

Task<CmdResult<json>> upload_cancel(AppContext& ctx, std::string job_id) {
  const bool owned = co_await transfers::engine_owned_by_current_account(ctx, job_id);
  if (!owned) co_return tl::unexpected(unknown_transfer_id_error(job_id));
  // This one id stands for every job whose id starts with "resume:". The outcome of either cancel
  // is dropped, so a job that has just ended also answers null.
  if (job_id == "resume:all") {
    (void)ctx.cancels->cancel_with_prefix("resume:");
  } else {
    (void)ctx.cancels->cancel(job_id);
  }
  co_return json(nullptr);
}

Task<CmdResult<json>> upload_set_paused(AppContext& ctx, std::string id, bool paused) {
  auto done = co_await transfers::set_transfer_paused(ctx, std::move(id), EngineKind::Upload, paused);
  if (!done) co_return tl::unexpected(std::move(done.error()));
  co_return json(nullptr);
}

// Sets the gate that `upload_start` hands to each orchestrator. It is separate from the pause
// handle of a single job, which `upload_set_paused` is for.
CmdResult<json> upload_pause_all(AppContext& ctx) {
  (void)ctx.pause_all->set(true);
  VLX_INFO("transfers paused (tray/overlay)");
  return json(nullptr);
}

// Opens only the common gate; the command does not touch the pauses of single jobs.
CmdResult<json> upload_resume_paused(AppContext& ctx) {
  (void)ctx.pause_all->set(false);
  VLX_INFO("transfers resumed");
  return json(nullptr);
}

CmdResult<json> upload_paused(AppContext& ctx) { return json(ctx.pause_all->is_paused()); }

}  // namespace vlx::transport
