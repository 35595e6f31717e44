/*
 * Picks up uploads that were left unfinished and drives them on in the background. Planning reads
 * the pending jobs and the picked files, keeps those in the signed-in account's space, checks
 * sources against their recorded fingerprints and groups the resulting specs by project prefix. A
 * detached task then runs the groups one after another, each under its own lease and orchestrator,
 * while one hub merges their progress into a single stream. The resume slot is claimed before
 * planning and released when planning stops early or the task ends; a caller that arrives in
 * between joins the running resume.
 */
#include "transport/resume.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "context/app_context.hpp"
#include "log.hpp"
#include "storage/object_key.hpp"
#include "transport/integrity.hpp"
#include "transport/orchestrator.hpp"
#include "transport/progress.hpp"
#include "transport/shared_lease.hpp"

namespace vlx::transport {

using log::fields;
using nlohmann::json;

namespace {

constexpr std::string_view kResumeAll = "resume:all";
// Bounds the omitted keys merged over all projects; the skipped and failed counts go on past it.
constexpr std::size_t kMaxOmittedKeys = 500;

// Empty pieces are kept: "a//b" gives "a", "", "b", and an empty text gives one empty piece. The
// pieces are views into the text, which must outlive them.
std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// The key below its project prefix (the whole key when it does not lie below it).
std::string rel_of(std::string_view key, std::string_view prefix_with_slash) {
  if (key.starts_with(prefix_with_slash)) return std::string(key.substr(prefix_with_slash.size()));
  return std::string(key);
}

// A recorded mtime of 0 can never prove a file unchanged, so such a row counts as changed even
// when the size agrees.
bool fingerprint_unchanged(const SourceFingerprint& now, std::int64_t size, std::int64_t mtime) {
  return static_cast<std::int64_t>(now.size) == size && mtime != 0 && now.mtime == mtime;
}

// The progress of a whole resume, made of one tracker per project. Each project's tracker counts its own files;
// its events reach the front end shifted by what the projects before it did, against the whole resume's totals,
// and only the last project's terminal event ends the resume there. One shared tracker would report the resume
// finished after its first project, and the quit guard would then see nothing in flight.
class ResumeProgressHub : public std::enable_shared_from_this<ResumeProgressHub> {
 public:
  // The number of projects must equal the number of trackers that will finish, because the
  // countdown decides which terminal event ends the resume.
  ResumeProgressHub(ProgressSink sink, std::uint64_t total_bytes, std::uint32_t total_files, std::size_t projects)
      : sink_(std::move(sink)), total_bytes_(total_bytes), total_files_(total_files), projects_left_(projects) {}

  // The tracker's sink holds the hub strongly, so the hub lives as long as any of its trackers.
  // The hub keeps no tracker, which avoids a cycle. It has to be owned by a shared_ptr before this
  // is called.
  std::shared_ptr<ProgressTracker> project_tracker(std::uint64_t bytes, std::uint32_t files) {
    auto self = shared_from_this();
    return ProgressTracker::make([self](ProgressEvent event) { self->forward(std::move(event)); }, bytes, files);
  }

 private:
  // The lock is held across the sink call too, so shifted events leave in the order they were
  // merged. The sink must not emit on one of this hub's trackers, as the mutex is not recursive.
  void forward(ProgressEvent event) {
    std::lock_guard lock(mutex_);
    event.bytes_completed += bytes_before_;
    event.files_completed += files_before_;
    event.total_bytes = total_bytes_;
    event.total_files = total_files_;
    if (event.finished) {
      // The event was already shifted above, so this is an assignment, not an addition: after a
      // project of 100 bytes, one that ends at 40 of its own arrives here as 140, the base for the
      // third.
      bytes_before_ = event.bytes_completed;
      files_before_ = event.files_completed;
      skipped_ += event.skipped;
      failed_ += event.failed;
      // Relies on the enum's index order, in which a higher index is a worse end: Complete (1)
      // followed by Partial (3) leaves 3, and a later Complete does not lower it.
      worst_ = std::max(worst_, static_cast<std::uint8_t>(event.outcome));
      // The first project that gives a reason keeps it; later reasons are not reported.
      if (event.failed_reason && !failed_reason_) failed_reason_ = event.failed_reason;
      for (auto& entry : event.omitted_keys) {
        if (omitted_.size() < kMaxOmittedKeys) omitted_.push_back(std::move(entry));
      }
      --projects_left_;
      event.skipped = skipped_;
      event.failed = failed_;
      event.failed_reason = failed_reason_;
      event.omitted_keys = omitted_;
      if (projects_left_ > 0) {
        // A finished event would make the fan-out drop the job and detach its channel, so it goes
        // out as an ordinary in-flight one while projects remain.
        event.finished = false;
        event.outcome = TransferOutcome::InFlight;
      } else {
        event.outcome = outcome_from_index(worst_);
      }
    } else {
      // Only the outgoing copy is raised here. The stored sums change at a project's end alone,
      // otherwise every in-flight event would be counted again.
      event.skipped += skipped_;
      event.failed += failed_;
    }
    sink_(std::move(event));
  }

  std::mutex mutex_;
  ProgressSink sink_;
  const std::uint64_t total_bytes_;
  const std::uint32_t total_files_;
  std::size_t projects_left_;
  std::uint64_t bytes_before_ = 0;
  std::uint32_t files_before_ = 0;
  std::uint32_t skipped_ = 0;
  std::uint32_t failed_ = 0;
  std::uint8_t worst_ = 0;
  std::optional<std::string> failed_reason_;
  std::vector<state::OmittedKeyInfo> omitted_;
};

// What the background resume owns until it ends.
struct ResumeTask {
  ResumeGroups groups;
  std::vector<state::TransferRow> rows;
  std::vector<std::string> picked_keys;
  std::shared_ptr<ResumeProgressHub> hub;
  api::ApiClient client;
  std::optional<std::string> owner_id;
  std::shared_ptr<SharedLeaseRegistry> leases;
  std::shared_ptr<ByteBudget> budget;
  std::shared_ptr<PauseGate> pause_all;
  std::shared_ptr<state::ResumeStore> resume;
  transfers::TransfersRecorder recorder;
  std::shared_ptr<ActiveRuns> cancels;
  std::shared_ptr<RunningUploads> running;
  std::shared_ptr<ProgressChannels> channels;
  std::shared_ptr<UploadResumeSlot> slot;
  // By project prefix: the manifest rows of the picks this resume took over, the rows a completed project clears.
  std::map<std::string, std::vector<state::PickedRootRow>> picked;
};

// A history row taken up again: its tap, the planned size of each resumed file by key, and the
// counts it stood at before this run.
struct ResumedRow {
  std::shared_ptr<transfers::TransferTap> tap;
  std::map<std::string, std::uint64_t, std::less<>> sizes;
  transfers::ResumeProgress counts;
};

// The deepest folder that all the keys share, with a trailing slash. "p/a/x" and "p/a/b/y" have
// the folders p, a and p, a, b, which gives "p/a/". No keys, or a key without a slash, gives an
// empty text.
std::string own_root_of(const std::vector<std::string_view>& keys) {
  std::optional<std::vector<std::string_view>> common;
  for (std::string_view key : keys) {
    const std::size_t slash = key.rfind('/');
    std::vector<std::string_view> folders;
    if (slash != std::string_view::npos) folders = split_slash(key.substr(0, slash));
    if (!common) {
      common = std::move(folders);
      continue;
    }
    std::size_t n = 0;
    while (n < common->size() && n < folders.size() && (*common)[n] == folders[n]) ++n;
    common->resize(n);
  }
  if (!common || common->empty()) return "";
  return fmt::format("{}/", fmt::join(*common, "/"));
}

// Reopens the history rows the project's files belong to.
std::vector<ResumedRow> reopen_rows(const ResumeTask& task, const std::vector<UploadSpec>& specs) {
  std::map<std::size_t, std::vector<const UploadSpec*>> by_row;
  for (const auto& spec : specs) {
    // A file that no row's prefix covers is still uploaded; it just has no history row to report
    // to.
    if (auto row = longest_prefix_row(task.rows, spec.key)) by_row[*row].push_back(&spec);
  }
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  // Sorting by row id makes the rows reopen in id order rather than in the order of their
  // positions in the list.
  for (const auto& [index, unused] : by_row) order.emplace_back(task.rows[index].id, index);
  std::sort(order.begin(), order.end());
  std::vector<ResumedRow> reopened;
  for (const auto& [id, index] : order) {
    const state::TransferRow& row = task.rows[index];
    const auto& attributed = by_row[index];
    const auto n = static_cast<std::uint32_t>(attributed.size());
    std::vector<std::string_view> own_keys;
    for (const auto& key : task.picked_keys) {
      // Picks are attributed by the same longest-prefix rule as the specs, so both sides of the
      // check below speak of the same row.
      if (longest_prefix_row(task.rows, key) == index) own_keys.push_back(key);
    }
    // A row with picks of its own must have exactly their common folder as its prefix. A row
    // without any has nothing to compare and passes.
    const bool own_root = own_keys.empty() || (row.prefix && *row.prefix == own_root_of(own_keys));
    const std::uint32_t remaining = row.files_total > row.files_done ? row.files_total - row.files_done : 0;
    // With 10 files in total and 7 done, 3 remain. Three resumed files fit in either case; two fit
    // only a row that has picks, since without picks the number must match exactly.
    const bool fits = own_keys.empty() ? remaining == n : remaining >= n;
    if (!own_root || !fits) {
      VLX_INFO_F(fields("row", row.id, "own_root", own_root, "fits", fits),
                 "transfers: a resumed upload's files are not this row's own — not recorded");
      continue;
    }
    std::uint64_t bytes = 0;
    ResumedRow resumed;
    for (const UploadSpec* spec : attributed) {
      bytes += spec->size;
      resumed.sizes[spec->key] = spec->size;
    }
    // The baseline is what the row holds besides the resumed files: 10 in total with 2 resumed
    // gives 8 done. Bytes can outgrow the row when a source has changed: a recorded total of 100
    // against 120 now gives 0 done and a total of 120.
    resumed.counts.files_done = row.files_total > n ? row.files_total - n : 0;
    resumed.counts.files_total = resumed.counts.files_done + n;
    resumed.counts.bytes_done = row.bytes_total > bytes ? row.bytes_total - bytes : 0;
    resumed.counts.bytes_total = resumed.counts.bytes_done + bytes;
    resumed.tap = transfers::transfer_begin_for_resume(task.recorder, row, task.owner_id, resumed.counts);
    // Without a tap the row is left out, and its files upload unrecorded.
    if (resumed.tap) reopened.push_back(std::move(resumed));
  }
  return reopened;
}

// Runs one project from lease to release. The task is taken by reference, which holds because the
// caller owns it in its own coroutine frame and awaits this call.
Task<void> resume_upload_prefix(const ResumeTask& task, std::string prefix, std::vector<UploadSpec> specs) {
  SharedLeaseGuard guard = task.leases->acquire(prefix, "");
  auto upload = UploadContext::make(task.client, prefix, guard.lease(), guard.project_lock());
  std::uint64_t bytes = 0;
  for (const auto& spec : specs) {
    upload->register_part_source(spec.key, spec.source_path, spec.part_size);
    bytes += spec.size;
  }
  auto executor = co_await asio::this_coro::executor;
  // The heartbeat covers the whole run and the clearing of picks; it runs until the flag is set
  // near the end.
  LeaseStopFlag stop = start_lease_heartbeat(executor, task.client, prefix, guard.lease());
  auto tracker = task.hub->project_tracker(bytes, static_cast<std::uint32_t>(specs.size()));
  auto orchestrator = std::make_shared<Orchestrator>(
      Orchestrator::make(upload, task.client, task.budget, task.resume, tracker, prefix, guard.lease(), {})
          .with_global_gate(task.pause_all));
  const std::string engine_id = "resume:" + prefix;
  // Registered before the run starts, so a cancel can reach the orchestrator from its first file
  // on.
  task.cancels->insert(engine_id, orchestrator->cancel);
  // Has to come before the run, which takes the specs by move.
  std::vector<ResumedRow> reopened = reopen_rows(task, specs);

  const UploadRunReport report = co_await orchestrator->run(std::move(specs));

  for (auto& row : reopened) {
    std::uint32_t landed = 0;
    std::uint64_t landed_bytes = 0;
    for (const auto& file : report.files) {
      if (file.second.kind() != FileOutcome::Kind::Completed) continue;
      auto it = row.sizes.find(file.first);
      // The report covers the whole project, so files that belong to another row are passed over
      // here.
      if (it == row.sizes.end()) continue;
      ++landed;
      landed_bytes += it->second;
    }
    // From a baseline of 8 of 10, two landed files make 10 and Complete, one makes 9 and Partial.
    // Failed needs a baseline of 0 and nothing landed.
    const std::uint32_t done = row.counts.files_done + landed;
    const TransferOutcome outcome = done >= row.counts.files_total ? TransferOutcome::Complete
                                    : done == 0                    ? TransferOutcome::Failed
                                                                   : TransferOutcome::Partial;
    transfers::ResumeProgress counts = row.counts;
    counts.bytes_done += landed_bytes;
    counts.files_done = done;
    report_resumed(*row.tap, counts, outcome);
  }

  const bool complete = report.state.kind == ProjectState::Kind::Complete;
  // Picks are cleared only after a complete project; otherwise their entries stay for the next
  // resume to find. The result of the clearing is ignored, so the lease is given back either way.
  if (auto own = task.picked.find(prefix); complete && own != task.picked.end()) {
    // Not the whole prefix: a pick started since this resume read the manifest keeps its rows.
    std::vector<state::PickedRootRow> entries = own->second;
    (void)co_await task.resume->clear_picked(std::move(entries));
  }
  // The heartbeat is told to stop before the lease is given back, so that it does not go on for a
  // lease this run no longer wants.
  stop->store(true);
  co_await give_back_lease_after_run(guard, complete, task.client, prefix, LeaseReleaseCall::Unbounded);
  task.cancels->remove(engine_id);
  guard.release();
}

// Takes the task by value, so the detached coroutine owns all it uses. Projects run strictly in
// turn, which the hub depends on: its offsets are right only if one project ends before the next
// one reports.
Task<void> boot_resume_task(ResumeTask task) {
  ResumeGroups groups = std::move(task.groups);
  for (auto& group : groups) {
    co_await resume_upload_prefix(task, group.first, std::move(group.second));
  }
  // The fan-out does this on the terminal event; repeating it also covers a resume that ended
  // without one.
  task.running->remove(kResumeAll);
  task.channels->remove(kResumeAll);
  // Released last: a new resume that claimed the slot earlier could have its own channel removed
  // by the lines above.
  task.slot->release();
}

// Releases the resume slot unless the background task took it over.
struct SlotClaim {
  std::shared_ptr<UploadResumeSlot> slot;
  ~SlotClaim() {
    if (slot) slot->release();
  }
};

}  // namespace

// Looks anywhere in the path for four pieces in a row: "autopackage", a non-empty name, the tag,
// and exactly hex_len lowercase hex digits. "p/autopackage/x/_sub/0a1b2c3d/f" matches for "_sub"
// and 8, starting at the second piece; uppercase digits do not.
bool is_autopackage_path(std::string_view path, std::string_view tag, std::size_t hex_len) {
  const auto parts = split_slash(path);
  if (parts.size() < 4) return false;
  for (std::size_t i = 0; i + 3 < parts.size(); ++i) {
    if (parts[i] != "autopackage" || parts[i + 1].empty() || parts[i + 2] != tag || parts[i + 3].size() != hex_len) {
      continue;
    }
    if (std::ranges::all_of(parts[i + 3], [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return true;
    }
  }
  return false;
}

// Planning treats such a key differently: when its source has changed, the file is dropped instead
// of started afresh.
bool is_plugin_pinned(std::string_view key) {
  return is_autopackage_path(key, "_cas", 32) || is_autopackage_path(key, "_sub", 8);
}

// The space prefix must come without a trailing slash. "u/a" then owns "u/a/" and "u/a/p/" but not
// "u/ab/", because the character after the prefix has to be a slash.
std::pair<ResumeGroups, ResumeGroups> partition_by_space(ResumeGroups groups, std::string_view space_prefix) {
  ResumeGroups own, other;
  for (auto& [prefix, specs] : groups) {
    const std::string_view bare = without_trailing_slashes(prefix);
    const bool mine = bare == space_prefix ||
                      (bare.size() > space_prefix.size() && bare.starts_with(space_prefix) && bare[space_prefix.size()] == '/');
    (mine ? own : other).emplace(prefix, std::move(specs));
  }
  return {std::move(own), std::move(other)};
}

// Of equally long prefixes the first row wins. A row without a prefix never matches, while an
// empty prefix matches every key but loses to any longer one.
std::optional<std::size_t> longest_prefix_row(const std::vector<state::TransferRow>& rows, std::string_view key) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].prefix || !key.starts_with(*rows[i].prefix)) continue;
    if (!best || rows[i].prefix->size() > rows[*best].prefix->size()) best = i;
  }
  return best;
}

// Builds a terminal event by hand, since the row's counts differ from those of the project's
// tracker. Files still short of the total are reported as failed: 9 done of 10 gives 1.
void report_resumed(transfers::TransferTap& tap, const transfers::ResumeProgress& counts, TransferOutcome outcome) {
  ProgressEvent event;
  event.bytes_completed = counts.bytes_done;
  event.total_bytes = counts.bytes_total;
  event.files_completed = counts.files_done;
  event.total_files = counts.files_total;
  event.failed = counts.files_total > counts.files_done ? counts.files_total - counts.files_done : 0;
  event.finished = true;
  event.outcome = outcome;
  event.eta_seconds = 0;
  event.bytes_per_sec = 0;
  tap.apply_progress(std::move(event));
}

// Plans the resume and answers with its keys without waiting for the uploads. The order matters:
// claim the slot, read the stored work, settle whose it is, and only then delete rows or build
// specs.
Task<CmdResult<json>> upload_resume_all(AppContext& ctx, ipc::Channel on_progress) {
  // Held until the background task is started (or nothing is to be done): a second call waits for the keys.
  const auto planning = ctx.upload_resume->planning();
  const api::AsyncGate::Hold turn = co_await planning->lock();
  auto joined = ctx.upload_resume->claim(on_progress);
  if (joined) {
    // A resume runs: this caller watches it beside the first one instead of driving the same rows again.
    co_return json{{"resumed", *joined}};
  }
  // From here on, each early return gives the slot back through this guard.
  SlotClaim claim{ctx.upload_resume};
  const json nothing = json{{"resumed", json::array()}};

  auto owner_id = co_await transfers::current_owner_id(ctx.recorder, ctx.api);
  auto pending = co_await ctx.resume->jobs_pending();
  if (!pending) co_return tl::unexpected(CmdError::from_error(std::move(pending.error()).context("select pending upload_jobs")));
  auto roots = co_await ctx.resume->picked_roots();
  if (!roots) co_return tl::unexpected(CmdError::from_error(std::move(roots.error())));
  if (pending->empty() && roots->empty()) co_return nothing;

  // Whose work this is comes first: nothing is deleted or re-planned for an account that is not signed in.
  const auto account = co_await ctx.api.current_account_key();
  if (!account) {
    VLX_INFO_F(fields("groups", pending->size() + roots->size()), "upload boot-resume: signed out — interrupted uploads wait");
    co_return nothing;
  }
  auto profile = co_await ctx.upload_api.for_account(*account).fetch_profile();
  if (!profile) {
    VLX_INFO_F(fields("groups", pending->size() + roots->size(), "error", profile.error().chain()),
               "upload boot-resume: no profile — interrupted uploads wait");
    co_return nothing;
  }
  // The profile read suspends, and the sign-in may change meanwhile. The key is therefore read
  // again and must equal the first one and match the profile's user.
  const auto again = co_await ctx.api.current_account_key();
  if (!again || *again != *account || !api::account_key_matches(*account, profile->user.id)) {
    VLX_WARN("upload boot-resume: the signed-in account changed during the profile read — nothing resumed");
    co_return nothing;
  }
  const std::string space(without_trailing_slashes(profile->space_prefix));
  // Sends a single empty group through the partition, so that ownership is decided by one rule.
  auto is_own = [&](std::string_view prefix) {
    ResumeGroups probe;
    probe[std::string(prefix)];
    return !partition_by_space(std::move(probe), space).first.empty();
  };

  ResumeGroups groups;
  std::set<std::string, std::less<>> other_prefixes;
  // Keys already decided by the pending jobs, including those dropped, so that the loop over the
  // picks does not plan them a second time.
  std::unordered_set<std::string> handled;
  for (const auto& row : *pending) {
    const std::string prefix = storage::with_trailing_slash(row.project_prefix);
    if (!is_own(prefix)) {
      other_prefixes.insert(prefix);
      continue;
    }
    // A run of this process drives the file now: its row is that run's, unfinished only because the run is.
    if (ctx.running_upload_keys->contains(row.key)) continue;
    UploadSpec spec;
    spec.key = row.key;
    spec.source_path = row.source_path;
    spec.rel = rel_of(row.key, prefix);
    spec.size = static_cast<std::uint64_t>(row.total_size);
    spec.part_size = static_cast<std::uint64_t>(row.part_size);
    const bool pinned = is_plugin_pinned(row.key);
    // A source that cannot be read is not taken as changed: its row is kept and planned with the
    // recorded size.
    auto now = stat_fingerprint(row.source_path);
    if (now && !fingerprint_unchanged(*now, row.source_size, row.source_mtime)) {
      if (pinned) {
        VLX_INFO_F(fields("key", row.key),
                   "boot-resume: a plugin-pinned (_cas/_sub) file changed across the restart — not resumed (B2807)");
      } else {
        VLX_INFO_F(fields("key", row.key, "row_state", row.state, "row_size", row.source_size, "size", now->size),
                   "boot-resume: an interrupted row describes a different source — dropping it, the file restarts "
                   "fresh (B2819)");
      }
      // The old row goes before the file is planned again, so the fresh start does not meet a job
      // made for other bytes. A failed delete ends the command before any upload has started.
      if (row.id) {
        auto deleted = co_await ctx.resume->delete_job(*row.id);
        if (!deleted) co_return tl::unexpected(CmdError::from_error(std::move(deleted.error())));
      }
      handled.insert(row.key);
      if (pinned) continue;
      // Both values must follow the current file; the recorded ones describe the source that was
      // replaced.
      spec.size = now->size;
      spec.part_size = part_size_for(now->size);
    } else if (pinned && row.source_mtime != 0) {
      // Passes on the recorded fingerprint of a pinned file. The mtime test matters when the
      // source could not be read, as a readable one with mtime 0 took the branch above.
      spec.verified = SourceFingerprint{static_cast<std::uint64_t>(row.source_size), row.source_mtime};
    }
    handled.insert(row.key);
    groups[prefix].push_back(std::move(spec));
  }

  std::vector<std::string> picked_keys;
  std::map<std::string, std::vector<state::PickedRootRow>> picked;
  for (const auto& entry : *roots) {
    auto key = storage::scoped_key(entry.project_prefix, entry.rel);
    if (!key) continue;
    // Collected before the ownership and running checks, because the history rows are matched
    // against all picks, not just those resumed here.
    picked_keys.push_back(*key);
    const std::string prefix = storage::with_trailing_slash(entry.project_prefix);
    if (!is_own(prefix)) {
      other_prefixes.insert(prefix);
      continue;
    }
    // Picked by a run that is still going: that run uploads it and clears its entry.
    if (ctx.running_upload_keys->contains(*key)) continue;
    // Kept even when the pick needs no upload below, so that a completed project clears the
    // entries of files that were already done.
    picked[prefix].push_back(entry);
    if (handled.contains(*key) || is_plugin_pinned(*key)) continue;
    auto row = co_await ctx.resume->job_by_key(*key);
    if (!row) co_return tl::unexpected(CmdError::from_error(std::move(row.error())));
    auto now = stat_fingerprint(entry.source_path);
    std::uint64_t size = 0;
    if (!*row) {
      // Never started: planned with the size the file has now, not the one it had when it was picked.
      size = now ? now->size : static_cast<std::uint64_t>(entry.size);
    } else if ((*row)->state == "complete") {
      // A finished file is sent again only if its source can be read and differs; an unreadable
      // one counts as done.
      if (!now || fingerprint_unchanged(*now, (*row)->source_size, (*row)->source_mtime)) continue;
      VLX_INFO_F(fields("key", *key, "row_size", (*row)->source_size, "size", now->size),
                 "boot-resume: a 'complete' row describes a different source — re-driving the current bytes (B2819)");
      size = now->size;
    } else {
      // A row in any other state is not planned from its pick.
      continue;
    }
    handled.insert(*key);
    UploadSpec spec;
    spec.key = *key;
    spec.source_path = entry.source_path;
    spec.rel = entry.rel;
    spec.size = size;
    spec.part_size = part_size_for(size);
    groups[prefix].push_back(std::move(spec));
  }
  if (!other_prefixes.empty()) {
    VLX_WARN_F(fields("groups", other_prefixes.size()),
               "upload boot-resume: interrupted uploads of another account — kept, not resumed");
  }
  if (groups.empty()) co_return nothing;

  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
  std::vector<std::string> keys;
  for (auto& [prefix, specs] : groups) {
    // Sorted first, since the index given below is the file's position within its project and
    // starts again at 0 for each one.
    std::stable_sort(specs.begin(), specs.end(), [](const UploadSpec& a, const UploadSpec& b) { return a.key < b.key; });
    for (std::size_t i = 0; i < specs.size(); ++i) {
      specs[i].index = i;
      total_bytes += specs[i].size;
      ++total_files;
      keys.push_back(specs[i].key);
    }
  }

  // Attached before the task starts, so the first event already finds a channel.
  ctx.progress_channels->insert(std::string(kResumeAll), ctx.upload_resume->channel());
  // The group count has to be read here, before the groups are moved into the task.
  auto hub = std::make_shared<ResumeProgressHub>(
      progress_fanout(std::string(kResumeAll), ctx.running_uploads, ctx.progress_channels), total_bytes, total_files,
      groups.size());
  std::vector<state::TransferKind> kinds;
  kinds.push_back(state::TransferKind::upload);
  std::vector<state::TransferRow> rows = co_await transfers::resumable_transfers(ctx.recorder, owner_id, std::move(kinds));
  // With no history row to reopen, there is nothing to match the picks against.
  if (rows.empty()) picked_keys.clear();
  ctx.engine_owners->insert(std::string(kResumeAll), *account);
  // Set while the planning turn is still held, so a second call waiting for it is answered with
  // these keys.
  ctx.upload_resume->set_keys(keys);

  ResumeTask task{std::move(groups),     std::move(rows),  std::move(picked_keys),
                  hub,                   ctx.upload_api.for_account(*account),
                  owner_id,              ctx.shared_leases, ctx.byte_budget,
                  ctx.pause_all,         ctx.resume,        ctx.recorder,
                  ctx.cancels,           ctx.running_uploads, ctx.progress_channels,
                  ctx.upload_resume,     std::move(picked)};
  claim.slot.reset();  // the task releases the slot when it ends
  auto executor = co_await asio::this_coro::executor;
  // Detached: the caller gets its answer now and learns how the uploads end from the progress
  // events alone.
  asio::co_spawn(executor, boot_resume_task(std::move(task)), asio::detached);
  co_return json{{"resumed", keys}};
}

}  // namespace vlx::transport
