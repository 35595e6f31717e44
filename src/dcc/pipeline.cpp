/*
 * Drives a plugin submission from request to answer and keeps its in-flight row, so that a
 * submission cut short can be taken up again without being enqueued twice. Fresh submits and the
 * resume sweep both enter the running map under the submission id and then reach
 * drive_inflight_submission, which opens or counts the row, registers the entry and either runs
 * the pipeline or mirrors a queue copy. The result goes to attempt_plugin_submit, which closes or
 * keeps the row by the error's kind and by what the queue still holds. Queue copies are filtered
 * by owner on the way, and a request that joined another account's run is told to check instead of
 * getting its answer.
 */
#include "dcc/pipeline.hpp"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "api/api_client.hpp"
#include "context/app_context.hpp"
#include "dcc/autopack_cleanup.hpp"
#include "dcc/submission_id.hpp"
#include "log.hpp"
#include "state/clock.hpp"

namespace vlx::dcc {

namespace fs = std::filesystem;

namespace {

// mirror_queue_row compares a queue row's last_error with this exact text, so changing the wording
// also changes which stored notes it recognises.
constexpr std::string_view kWaitingNote =
    "waiting for the account that submitted it to sign in \u2014 never sent under another account";
// Used where queue copies exist but cannot be tied to this submission: its id was derived, or its
// in-flight row gave no owner and the copies found belong to others.
constexpr std::string_view kCannotConfirmDerived =
    "the app cannot confirm whether this submission already became a render job (it carried no sidecar id) \u2014 "
    "check RENDER JOBS or the website before submitting it again";
constexpr std::string_view kSentWithoutJobId =
    "the app recorded this submission as sent but no job id came back \u2014 check RENDER JOBS or the website before "
    "submitting it again";
// Told to a request that joined a sweep run which then found a different account signed in.
constexpr std::string_view kSweepAccountChanged =
    "the signed-in account changed during the sweep \u2014 kept for the account that made it";

// Whole seconds, the unit of created_at and of limits.max_age_secs.
std::int64_t now_secs() { return static_cast<std::int64_t>(state::now_unix_secs()); }

// The scene's file name (U+FFFD for invalid bytes) and its lower-cased extension.
std::string scene_file_name(const std::string& scene) { return utf8_lossy(fs::path(scene).filename().string()); }

state::RenderQueueOwner queue_owner_of(const state::StampedOwner& owner) { return {owner.user_id, owner.space_prefix}; }

// Both parts must be absent: a row with a space prefix but no user id still belongs to someone.
bool is_ownerless(const state::RenderQueueRow& row) { return !row.owner_user_id && row.space_prefix.empty(); }

// The copies of a submission that belong to `owner` or to nobody, newest first.
std::vector<state::RenderQueueRow> own_queue_copies(const std::vector<state::RenderQueueRow>& rows,
                                                    const state::RenderQueueOwner& owner) {
  // The input order is kept, which lets callers take the front as the newest copy.
  std::vector<state::RenderQueueRow> kept;
  for (const auto& row : rows) {
    if (row.owned_by(owner) || is_ownerless(row)) kept.push_back(row);
  }
  return kept;
}

// Wrapped in an optional by its producer to keep two cases apart: no value means the copies could
// not be determined, an empty `kept` means there are none. They become Tri::Unknown and Tri::No.
struct QueueCopies {
  std::vector<state::RenderQueueRow> kept;
};

// The copies of the submission that belong to its in-flight row's owner (or to nobody); none when either read
// fails or the row is gone.
Task<std::optional<QueueCopies>> copies_for_row_owner(state::RenderJobStore& store, const std::string& sid) {
  auto row = co_await store.inflight_get(sid);
  if (!row || !*row) co_return std::nullopt;
  auto rows = co_await store.by_package_job_id(sid);
  if (!rows) co_return std::nullopt;
  // A row without an owner is matched against an empty owner, which leaves the ownerless copies in
  // reach.
  const state::RenderQueueOwner owner =
      (*row)->owner ? queue_owner_of(*(*row)->owner) : state::RenderQueueOwner{std::nullopt, ""};
  co_return QueueCopies{own_queue_copies(*rows, owner)};
}

// The first field of SubmitAnswer is the failed flag, so true here means failure.
SubmitAnswer failed(std::string message) { return {true, std::move(message)}; }

// A note that cannot be written is logged and nothing more; the answer to the plugin does not
// depend on it.
Task<void> note_error(AutopackagePipeline& p, const std::string& sid, std::string text, std::string_view warning) {
  if (auto noted = co_await p.store()->inflight_note_error(sid, std::move(text), now_secs()); !noted) {
    VLX_WARN_F(log::fields("sid", sid, "error", noted.error().chain()), "{}", warning);
  }
}

// Undoes the inflight_bump of a start-up sweep, so that a try which could not really be made does
// not use up one of the limited attempts.
Task<void> hand_attempt_back(AutopackagePipeline& p, const std::string& sid, std::string_view warning) {
  if (auto unbumped = co_await p.store()->inflight_unbump(sid, now_secs()); !unbumped) {
    VLX_WARN_F(log::fields("sid", sid, "error", unbumped.error().chain()), "{}", warning);
  }
}

// The row a resume mirrors: the one with a job id, else a pending one, else the newest.
const state::RenderQueueRow& pick_queue_row(const std::vector<state::RenderQueueRow>& rows) {
  // `rows` must not be empty, because the last resort is its front. A job id anywhere in the list
  // outranks a newer copy without one, since it proves that the farm took the job.
  for (const auto& row : rows) {
    if (row.backend_job_id) return row;
  }
  for (const auto& row : rows) {
    if (row.state == "pending") return row;
  }
  return rows.front();
}

// The job id is looked at before the state, so a copy that has one counts as success whatever its
// state says. Job 42 gives "render job 42 submitted (resumed)".
PipelineResult mirror_queue_row(const state::RenderQueueRow& row) {
  if (row.backend_job_id) {
    return PipelineSuccess{true, *row.backend_job_id,
                           fmt::format("render job {} submitted (resumed)", *row.backend_job_id)};
  }
  if (row.state == "submitted") return tl::unexpected(SubmitError::of(SubmitErrorKind::Final, std::string(kSentWithoutJobId)));
  if (row.state == "failed_permanent") {
    SubmitError e = SubmitError::of(SubmitErrorKind::Final,
                                    row.last_error.value_or("the render farm rejected this submission"));
    // The code is set for this exact text alone; other permanent failures carry just their
    // message.
    if (row.last_error && *row.last_error == "out of money") e.code = "render.out-of-money";
    return tl::unexpected(std::move(e));
  }
  std::optional<std::string> note = row.last_error;
  // The waiting note says that another account must sign in, which does not fit a copy being
  // mirrored for its owner, so the general text takes its place.
  if (note && *note == kWaitingNote) note.reset();
  return tl::unexpected(SubmitError::of(
      SubmitErrorKind::Transient,
      note.value_or("the render farm could not be reached \u2014 the app will try again at the next start")));
}

SubmitAnswer ok(std::string message) { return {false, std::move(message)}; }

}  // namespace

// `store_` is read from the member `ctx_`, not from the moved-from parameter, so `ctx_` must be
// declared before `store_`. The pool is kept as a pointer and must outlive the pipeline.
AutopackagePipeline::AutopackagePipeline(fs::path autopack_dir, std::shared_ptr<AppContext> ctx,
                                         std::shared_ptr<SubmissionRegistry> registry, PipelineOps ops,
                                         asio::thread_pool& blocking)
    : autopack_dir_(std::move(autopack_dir)),
      ctx_(std::move(ctx)),
      store_(ctx_->render_jobs),
      registry_(std::move(registry)),
      ops_(std::move(ops)),
      blocking_(&blocking) {}

// ---- the entry ----

namespace {

// The request's owner has two levels: a set outer value fixes the account even when the inner one
// is empty, and an unset one means the current account is asked for. The key used goes back with
// the outcome, so that `submit` can compare a joining caller with it.
Task<SubmitOutcome> run_fresh(PipelineHandle pipeline, SubmitRequest request, SubmissionId id) {
  std::optional<std::string> owner_key;
  if (request.owner) {
    owner_key = *request.owner;
  } else {
    owner_key = co_await pipeline->ctx()->api.current_account_key();
  }
  InflightDrive drive{id.id, request.scene_name, request.client_id, owner_key, SubmitMode::fresh(id.derived), {}};
  SubmitAnswer answer = co_await drive_inflight_submission(pipeline, std::move(drive));
  co_return SubmitOutcome{answer.failed, std::move(answer.message), std::move(owner_key)};
}

}  // namespace

Task<SubmitAnswer> submit(PipelineHandle pipeline, SubmitRequest request) {
  auto derive = [scene = request.scene_name] { return derive_submission_id(scene); };
  SubmissionId id = co_await spawn_blocking(pipeline->blocking(), std::move(derive));
  // The closure holds copies, and run_fresh takes its arguments by value, so the run does not lean
  // on locals of this coroutine.
  std::function<Task<SubmitOutcome>()> run = [pipeline, request, id]() { return run_fresh(pipeline, request, id); };
  // The map removes the key on every way out of the run (its end, and also its creator's task being dropped), so
  // a later request for the id always starts a new run whose ledger step decides what is sent again.
  auto outcome = co_await pipeline->running().run(id.id, std::move(run));
  // The caller whose own run made the answer gets it without an account check.
  if (outcome.ran) co_return SubmitAnswer{outcome.value.failed, outcome.value.message};

  // Joined: the stored answer is given only to a caller of the account that produced it.
  const auto current = co_await pipeline->ctx()->api.current_account_key();
  const auto& made_for = outcome.value.owner_key;
  // Three keys must agree: the account signed in now, the one the run was made for and, if the
  // request names one, the request's own. A missing key on either side counts as different, so an
  // answer made while signed out is not handed to a joining caller.
  bool same = current && made_for && *current == *made_for;
  if (same && request.owner) same = *request.owner == made_for;
  if (!same) {
    VLX_WARN_F(log::fields("sid", id.id), "plugin submit: joined another account's entry of this submission \u2014 not its answer");
    co_return failed(std::string(kUnconfirmedText));
  }
  co_return SubmitAnswer{outcome.value.failed, outcome.value.message};
}

// Maps the failed flag to the status words "failed" and "ok" and passes the message on.
Task<DriveAnswer> drive_plugin_submit(PipelineHandle pipeline, SubmitRequest request) {
  SubmitAnswer answer = co_await submit(std::move(pipeline), std::move(request));
  co_return DriveAnswer{answer.failed ? "failed" : "ok", std::move(answer.message)};
}

// ---- the in-flight ledger step ----

namespace {

Task<SubmitAnswer> drive_fresh(PipelineHandle p, InflightDrive d, std::optional<std::int64_t> owner_uid,
                               std::int64_t now) {
  const std::string scene_name = scene_file_name(d.scene_name);
  const std::string dcc = d.client_id ? *d.client_id : scene_extension_lower(d.scene_name);
  // The user id as text when the account key yields one, else the recorder's owner when there is a
  // key at all, else nothing.
  std::optional<std::string> history_owner;
  if (owner_uid) {
    history_owner = std::to_string(*owner_uid);
  } else if (d.owner_key) {
    history_owner = p->ctx()->recorder.owner();
  }

  bool begin_not_applied = false;
  // There are three outcomes. An error is logged and the submit goes on without a resumable row.
  // True means the row is this run's. False means the ledger did not apply the begin, which is
  // handled by whether the account has a user id.
  auto begun = co_await p->store()->inflight_begin(d.sid, d.scene_name, d.client_id, d.mode.sid_derived, now,
                                                   owner_uid);
  if (!begun) {
    VLX_WARN_F(log::fields("sid", d.sid, "error", begun.error().chain()),
               "plugin submit: in-flight row not written \u2014 this submit will not resume after a crash");
  } else if (!*begun) {
    // With a known user id the run stops before the registry is touched, so nothing is sent and
    // the existing row is left as it was.
    if (owner_uid) {
      VLX_WARN_F(log::fields("sid", d.sid),
                 "plugin submit: this submission is another account's and not settled \u2014 check, row kept");
      co_return failed(std::string(kUnconfirmedText));
    }
    // Without a user id the run goes on, but the pipeline is told that the row may not be its own.
    begin_not_applied = true;
  }

  p->registry()->register_submission(d.sid, scene_name, dcc, false, history_owner, d.mode.sid_derived, owner_uid);
  // Shared with the pipeline, which gets its own reference; the flag is read back once the run has
  // ended.
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  PipelineResult result = co_await run_plugin_submit_pipeline(p, d.scene_name, d.sid, d.owner_key, d.mode,
                                                              begin_not_applied, claimed);
  // With no row written and the claim flag still false, a failure must not reach
  // attempt_plugin_submit, which could close a row this run did not open. The answer is then to
  // check, and the row stays.
  if (begin_not_applied && !claimed->load() && !result) {
    co_return co_await answer_unconfirmed(p, d.sid, result.error().message);
  }
  co_return co_await attempt_plugin_submit(p, std::move(result), d.mode, d.sid, d.scene_name);
}

Task<SubmitAnswer> drive_resume(PipelineHandle p, InflightDrive d, std::optional<std::int64_t> owner_uid,
                                std::int64_t now) {
  auto& store = *p->store();
  const std::string& sid = d.sid;

  // 1. Count the attempt (the start-up sweep only); a row that is gone was answered by another run.
  std::int64_t attempts = 1;
  // A resume asked for by the user reads the count without raising it, and is also exempt from the
  // age and attempt limits further down. When the count cannot be read, it stays at 1 and the
  // resume goes on.
  if (d.mode.user) {
    auto row = co_await store.inflight_get(sid);
    if (!row) {
      VLX_WARN_F(log::fields("sid", sid, "error", row.error().chain()), "plugin submit resume: attempts not read");
    } else if (!*row) {
      co_return ok(std::string(kAlreadyAnswered));
    } else {
      attempts = (*row)->attempts;
    }
  } else {
    auto bumped = co_await store.inflight_bump(sid, now);
    if (!bumped) {
      VLX_WARN_F(log::fields("sid", sid, "error", bumped.error().chain()), "plugin submit resume: attempts not counted");
    } else if (!*bumped) {
      co_return ok(std::string(kAlreadyAnswered));
    } else {
      attempts = **bumped;
    }
  }

  // 2. The entry reappears, as resumed.
  const auto history_owner = p->registry()->take_resume_owner(sid);
  p->registry()->register_submission(sid, scene_file_name(d.scene_name),
                                     d.client_id ? *d.client_id : scene_extension_lower(d.scene_name), true, history_owner,
                                     false, owner_uid);

  // Captures by reference, which holds because its results are awaited inside this coroutine. It
  // sends the outcomes after registration through the same closing step, so the registry and the
  // ledger row are settled in one place.
  auto to_attempt = [&](PipelineResult r) { return attempt_plugin_submit(p, std::move(r), d.mode, sid, d.scene_name); };

  // 3. Whose the row is.
  std::optional<state::RenderQueueOwner> row_owner;
  // A failed read is not fatal here: the owner falls back to the one the sweep saw in the row, and
  // then to the user id of the account key.
  if (auto row = co_await store.inflight_get(sid); row && *row && (*row)->owner) {
    row_owner = queue_owner_of(*(*row)->owner);
  }
  // Kept apart from `row_owner`, because after a fallback the filter below no longer proves whose
  // copies it dropped.
  const bool row_gave_owner = row_owner.has_value();
  if (!row_owner) row_owner = d.resume_owner;
  if (!row_owner) row_owner = state::RenderQueueOwner{owner_uid, ""};

  // 4 to 6. A queue copy of the submission means the POST was enqueued last time: mirror it, never send again.
  auto rows = co_await store.by_package_job_id(sid);
  if (!rows) {
    // Without the queue nobody can tell whether the POST was enqueued, so nothing is sent; as a
    // Transient error on a resume it keeps the row.
    co_return co_await to_attempt(
        tl::unexpected(SubmitError::of(SubmitErrorKind::Transient, "queue lookup: " + rows.error().chain())));
  }
  const auto kept = own_queue_copies(*rows, *row_owner);
  if (!kept.empty()) {
    // For a derived id a matching copy is not taken as proof that this very submission was sent,
    // so it ends Final with a request to check.
    if (d.mode.sid_derived) {
      co_return co_await to_attempt(tl::unexpected(SubmitError::of(SubmitErrorKind::Final, std::string(kCannotConfirmDerived))));
    }
    const auto& row = pick_queue_row(kept);
    VLX_INFO_F(log::fields("sid", sid, "state", row.state, "backend_job_id",
                           row.backend_job_id ? std::to_string(*row.backend_job_id) : std::string("none"), "attempt",
                           attempts),
               "plugin submit resume: the POST was enqueued last session \u2014 mirroring the queue row, not re-submitting");
    co_return co_await to_attempt(mirror_queue_row(row));
  }
  // Copies exist, none passed the filter, and the filter used a fallback owner. One of them may be
  // this submission, so it is given up instead of being sent again.
  if (!rows->empty() && !row_gave_owner) {
    co_return co_await to_attempt(tl::unexpected(SubmitError::of(SubmitErrorKind::Final, std::string(kCannotConfirmDerived))));
  }

  // 7. Nothing was enqueued: give the row up, or drive the pipeline again.
  auto row = co_await store.inflight_get(sid);
  if (!row) {
    // Offline rather than Transient, so that attempt_plugin_submit hands a start-up attempt back.
    co_return co_await to_attempt(
        tl::unexpected(SubmitError::of(SubmitErrorKind::Offline, "in-flight lookup: " + row.error().chain())));
  }
  if (!*row) co_return ok(std::string(kAlreadyAnswered));
  const auto& r = **row;
  if (!d.mode.user) {
    // Age counts from the row's creation, not from the last try. With a limit of 604800 seconds
    // the message says "more than 7 days", and the whole-number division drops a part of a day.
    if (now - r.created_at > p->limits.max_age_secs) {
      co_return co_await to_attempt(tl::unexpected(SubmitError::of(
          SubmitErrorKind::Final,
          fmt::format("this submission is more than {} days old and was never sent to the render farm \u2014 submit "
                      "it again from the plugin",
                      p->limits.max_age_secs / 86400))));
    }
    // The count already includes this start. With a limit of 3, the fourth start has attempts = 4,
    // gives up and reports 3 interruptions.
    if (attempts > p->limits.max_attempts) {
      co_return co_await to_attempt(tl::unexpected(SubmitError::of(
          SubmitErrorKind::Final,
          fmt::format("this submission was interrupted {} times and will not be retried \u2014 submit it again from "
                      "the plugin",
                      attempts - 1))));
    }
  }
  struct stat st {};
  // Tests the path stored in the row, because the packaged copy may have been removed since;
  // without it there is nothing to package or send.
  if (::stat(r.scene_name.c_str(), &st) != 0) {
    co_return co_await to_attempt(tl::unexpected(SubmitError::of(
        SubmitErrorKind::Final,
        "the app closed before this submission finished and its packaged scene copy is gone \u2014 submit it again "
        "from the plugin")));
  }
  // Sending an ownerless row would charge whoever is signed in now. The Unowned kind leaves the
  // row in place and hands a start-up attempt back.
  if (!r.owner) {
    co_return co_await to_attempt(tl::unexpected(SubmitError::of(
        SubmitErrorKind::Unowned,
        "the app did not record which account made this submission, so it will not send it \u2014 submit it again "
        "from the plugin")));
  }
  VLX_INFO_F(log::fields("sid", sid, "attempt", attempts, "scene", r.scene_name),
             "plugin submit: resuming a submission the app closed on (no queue row \u2014 nothing was enqueued)");
  // Reached once the queue showed no copy to mirror and the row passed the checks above. The row
  // exists, so the pipeline gets false for begin_not_applied.
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  PipelineResult result =
      co_await run_plugin_submit_pipeline(p, d.scene_name, sid, d.owner_key, d.mode, false, claimed);
  co_return co_await to_attempt(std::move(result));
}

}  // namespace

// The clock and the user id are taken once and passed down, so one drive uses the same values
// throughout. The user id is empty when there is no account key or when the key yields none.
Task<SubmitAnswer> drive_inflight_submission(PipelineHandle pipeline, InflightDrive drive) {
  const std::int64_t now = now_secs();
  const std::optional<std::int64_t> owner_uid =
      drive.owner_key ? api::user_id_of_account_key(*drive.owner_key) : std::nullopt;
  if (drive.mode.is_fresh()) co_return co_await drive_fresh(std::move(pipeline), std::move(drive), owner_uid, now);
  co_return co_await drive_resume(std::move(pipeline), std::move(drive), owner_uid, now);
}

// ---- the attempt ----

Task<SubmitAnswer> answer_unconfirmed(PipelineHandle pipeline, std::string sid, std::string note) {
  // The note goes to the log, the registry and the row, while the plugin gets the fixed check
  // text. The row stays open, so a later sweep can settle the submission.
  VLX_WARN_F(log::fields("sid", sid, "why", note),
             "plugin submit: the queue cannot be read back after the enqueue \u2014 answering check, row kept");
  pipeline->registry()->mark_retrying(sid, note);
  co_await note_error(*pipeline, sid, note, "plugin submit: error not recorded");
  co_return failed(std::string(kUnconfirmedText));
}

// Settles one result in the registry and the ledger, then words the answer. Closing the row ends
// the submission; keeping it leaves it to a later sweep, so the branches differ mainly in which of
// the two they do.
Task<SubmitAnswer> attempt_plugin_submit(PipelineHandle pipeline, PipelineResult result, SubmitMode mode,
                                         std::string sid, std::string scene_path) {
  auto& p = *pipeline;
  auto& store = *p.store();
  auto& registry = *p.registry();

  if (result) {
    if (result->submitted) {
      registry.mark_submitted(sid, result->job_id);
      // The row is closed before the scene copy is cleaned up, because resuming an open row may
      // still need that copy.
      co_await inflight_finish(store, sid);
      co_await autopack_cleanup(p.blocking(), p.autopack_dir(), scene_path);
    } else {
      // Packaged without a submit: the row is closed, but the scene copy is not cleaned up.
      registry.mark_packaged(sid, result->message);
      co_await inflight_finish(store, sid);
    }
    co_return ok(std::move(result->message));
  }

  SubmitError& e = result.error();
  // The registry shows the text without its code prefix, while failed answers to the plugin keep
  // the full message.
  const std::string note = strip_error_code_prefix(e.message);
  switch (e.kind) {
    // Another run settled the submission, so neither the registry nor the row is touched.
    case SubmitErrorKind::AlreadyAnswered:
      co_return ok(std::move(e.message));
    case SubmitErrorKind::Unconfirmed:
      co_return co_await answer_unconfirmed(pipeline, sid, e.message);
    case SubmitErrorKind::Unowned:
      // A fresh run or a user's resume raised no count, so just the start-up sweep has one to give
      // back.
      if (mode.is_startup_resume()) co_await hand_attempt_back(p, sid, "plugin submit: attempt not handed back");
      registry.mark_failed(sid, std::nullopt, e.message);
      co_await note_error(p, sid, e.message, "plugin submit: unowned note not written");
      co_return failed(std::move(e.message));
    case SubmitErrorKind::OtherOwner:
      // A fresh submission refused over its owner may still have a copy in the queue that will be
      // sent. Such a copy means a retry notice; otherwise the row is closed and the failure goes
      // to the plugin.
      if (mode.is_fresh()) {
        const Tri live = co_await newest_queue_copy_is_live(store, sid, e.queue_key, mode.sid_derived);
        // Under a derived id other copies are not counted, as they need not come from this
        // submission.
        const Tri other = mode.sid_derived ? Tri::No : co_await has_other_drivable_copy(store, sid, e.queue_key);
        if (live == Tri::Yes || other == Tri::Yes) {
          registry.mark_retrying(sid, note);
          co_return ok(std::string(kRetryNotice));
        }
        // An unreadable queue matters only if this run got a queue key, since its job may then be
        // waiting there. Without a key the failure can be reported as it is.
        if (e.queue_key && (live == Tri::Unknown || other == Tri::Unknown)) {
          co_return co_await answer_unconfirmed(pipeline, sid, e.message);
        }
        registry.mark_failed(sid, std::string("render.owner-changed"), note);
        co_await inflight_finish(store, sid);
        co_return failed(std::move(e.message));
      }
      // On a resume the row belongs to an account that may sign in later, so it is kept with a
      // note and nothing is closed.
      VLX_WARN_F(log::fields("sid", sid), "plugin submit: the in-flight row belongs to another account \u2014 kept, not sent");
      if (mode.is_startup_resume()) co_await hand_attempt_back(p, sid, "plugin submit: attempt not handed back");
      registry.mark_retrying(sid, note);
      co_await note_error(p, sid, e.message, "plugin submit: owner note not written");
      co_return failed(std::move(e.message));
    default:
      break;
  }

  // Final, Transient, Offline: retried while the queue still holds a copy that will be sent.
  const bool transient = e.kind == SubmitErrorKind::Transient || e.kind == SubmitErrorKind::Offline;
  Tri live = Tri::No;
  Tri other = Tri::No;
  bool retry = false;
  // A Final error does not look at its own copy, as that would not change the outcome; it can
  // still be softened below by another drivable copy.
  if (transient) {
    live = co_await newest_queue_copy_is_live(store, sid, e.queue_key, mode.sid_derived);
    retry = live == Tri::Yes;
  }
  // A fresh submit repeated under an id the plugin supplied may find an earlier copy still waiting
  // in the queue, and that copy will do the work.
  if (!retry && mode.is_fresh() && !mode.sid_derived) {
    other = co_await has_other_drivable_copy(store, sid, e.queue_key);
    retry = other == Tri::Yes;
  }
  // Closes the row for a Final error in both modes, and for a Transient or Offline one when fresh:
  // with no copy left in the queue, the plugin's user has to submit again. A resume with a passing
  // error goes on below and keeps its row.
  if (!retry && (!transient || mode.is_fresh())) {
    // Closing the row here would lose track of a job that may be queued, so the unknown case is
    // answered with a request to check.
    if (mode.is_fresh() && e.queue_key && (live == Tri::Unknown || other == Tri::Unknown)) {
      co_return co_await answer_unconfirmed(pipeline, sid, e.message);
    }
    registry.mark_failed(sid, e.code, note);
    co_await inflight_finish(store, sid);
    co_return failed(std::move(e.message));
  }
  // A transient error on a resume, or a copy that will still be sent: the row stays for the next try.
  if (e.kind == SubmitErrorKind::Offline && mode.is_startup_resume()) {
    co_await hand_attempt_back(p, sid, "plugin submit: offline attempt not handed back");
  }
  registry.mark_retrying(sid, note);
  co_await note_error(p, sid, note, "plugin submit: transient error not recorded");
  // A fresh submit gets here only with a live or drivable copy, so telling the plugin of a failure
  // would invite a second submission. A resume reports its error as failed, though its row stays
  // open.
  if (mode.is_fresh()) {
    VLX_INFO_F(log::fields("sid", sid, "error", e.message),
               "plugin submit: the POST is enqueued with a frozen key \u2014 answering the plugin with a retry notice, "
               "not a failure");
    co_return ok(std::string(kRetryNotice));
  }
  co_return failed(std::move(e.message));
}

// ---- the closing pieces ----

std::string strip_error_code_prefix(std::string_view text) {
  // Cuts a leading error code, but leaves ordinary text alone. "render.submit-failed: farm down"
  // gives "farm down". "error: farm down" stays whole, as its prefix has no dot or hyphen, and so
  // does a prefix with a capital or a space, or a code with nothing after it.
  const std::size_t sep = text.find(": ");
  if (sep == std::string_view::npos || sep == 0) return std::string(text);
  const std::string_view prefix = text.substr(0, sep);
  bool marked = false;
  for (char c : prefix) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return std::string(text);
    marked = marked || c == '.' || c == '-';
  }
  const std::string_view rest = text.substr(sep + 2);
  if (!marked || rest.empty()) return std::string(text);
  return std::string(rest);
}

Task<Tri> newest_queue_copy_is_live(state::RenderJobStore& store, std::string sid, std::optional<std::string> job_id,
                                    bool same_job) {
  // Unknown covers failed reads and a missing in-flight row; callers must not treat it as No once
  // a queue key exists.
  auto copies = co_await copies_for_row_owner(store, sid);
  if (!copies) co_return Tri::Unknown;
  if (copies->kept.empty()) co_return Tri::No;
  const auto& newest = copies->kept.front();
  // The newest copy alone decides. A permanent failure or a pending copy that cannot be driven is
  // not live; other states are, including "submitted".
  if (newest.state == "failed_permanent") co_return Tri::No;
  if (newest.state == "pending" && !newest.is_drivable()) co_return Tri::No;
  // With `same_job` set, as for derived ids, the newest copy must be the very job this run
  // enqueued. Without a job id that cannot be shown, so the answer is No.
  if (same_job && (!job_id || *job_id != newest.job_id)) co_return Tri::No;
  co_return Tri::Yes;
}

Task<Tri> has_other_drivable_copy(state::RenderJobStore& store, std::string sid, std::optional<std::string> job_id) {
  auto copies = co_await copies_for_row_owner(store, sid);
  if (!copies) co_return Tri::Unknown;
  for (const auto& row : copies->kept) {
    // The caller's own job is left out. Without a job id there is nothing to leave out, and one
    // drivable copy is enough for Yes.
    if (row.is_drivable() && (!job_id || row.job_id != *job_id)) co_return Tri::Yes;
  }
  co_return Tri::No;
}

// A failure to close is logged and not passed on, as the answer is already settled. The row left
// behind is checked against the queue on a resume.
Task<void> inflight_finish(state::RenderJobStore& store, std::string sid) {
  if (auto done = co_await store.inflight_finish(sid); !done) {
    VLX_WARN_F(log::fields("sid", sid, "error", done.error().chain()),
               "plugin submit: in-flight row not closed \u2014 the next start will re-check it against the queue (no "
               "re-submit)");
  }
}

// "Shot.MA" gives "ma" and "a.tar.GZ" gives "gz". A name without an extension gives an empty
// string, and so does ".ma", which the path library reads as a bare file name.
std::string scene_extension_lower(const std::string& scene_path) {
  std::string ext = fs::path(scene_path).extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Takes a plain string, or an object's "name" and then "camera". A member of another type is
// passed over: {"name": 5, "camera": "cam1"} gives "cam1". An empty string is returned as found.
std::optional<std::string> read_camera_name(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return std::nullopt;
  for (const char* member : {"name", "camera"}) {
    auto it = value.find(member);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// ---- the resume ----

namespace {

// One row of the sweep, inside the running map: every way out answers a request that joined it.
Task<SubmitOutcome> resume_row(PipelineHandle p, state::InflightSubmitRow row, std::optional<std::string> history_owner,
                               state::RenderQueueOwner profile_owner, bool user, std::shared_ptr<bool> counted) {
  auto& store = *p->store();
  const std::string& sid = row.sid;
  // Read at the start of the row's run, since the account may have changed since the sweep fetched
  // its profile. It also goes into the outcomes as the account they were made for.
  const auto current_key = co_await p->ctx()->api.current_account_key();
  // This lambda is a coroutine that captures locals by reference, so its task must be awaited
  // before resume_row returns.
  const auto kept_waiting = [&](std::string_view warning) -> Task<SubmitOutcome> {
    VLX_WARN_F(log::fields("sid", sid), "{}", warning);
    co_await note_error(*p, sid, std::string(kWaitingNote), "plugin submit resume: owner note not written");
    co_return SubmitOutcome{true, std::string(kSweepAccountChanged), current_key};
  };

  // c. Every copy of the submission; another account's copy keeps the row for that account.
  auto rows = co_await store.by_package_job_id(sid);
  // Without the copies the owner cannot be checked, so the row is left for a later sweep and not
  // driven.
  if (!rows) {
    VLX_WARN_F(log::fields("sid", sid, "error", rows.error().chain()),
               "plugin submit resume: queue unreadable before the entry");
    co_return SubmitOutcome{true, std::string(kUnconfirmedText), current_key};
  }
  for (const auto& copy : *rows) {
    // One foreign copy is enough to stop, even an older one; the sweep's own check looks at the
    // newest copy alone.
    if (!is_ownerless(copy) && !copy.owned_by(profile_owner)) {
      VLX_WARN_F(log::fields("sid", sid),
                 "plugin submit resume: the submission belongs to another account \u2014 kept, not resumed");
      co_await note_error(*p, sid, std::string(kWaitingNote), "plugin submit resume: owner note not written");
      co_return SubmitOutcome{true, std::string(kUnconfirmedText), current_key};
    }
  }

  // d. The account, once more just before driving.
  auto again = co_await store.inflight_get(sid);
  if (!again) {
    VLX_WARN_F(log::fields("sid", sid, "error", "in-flight lookup: " + again.error().chain()),
               "plugin submit resume failed");
    co_return SubmitOutcome{true, std::string(kUnconfirmedText), current_key};
  }
  if (!*again) co_return SubmitOutcome{false, std::string(kAlreadyAnswered), current_key};
  const auto row_uid = (*again)->owner ? (*again)->owner->user_id : std::nullopt;
  // The account signed in now must match the row's recorded user id; being signed out keeps the
  // row waiting as well.
  if (!current_key || !api::account_key_matches(*current_key, row_uid)) {
    co_return co_await kept_waiting(
        "plugin submit resume: the signed-in account changed during the sweep \u2014 kept, not resumed");
  }

  // e. Drive.
  p->registry()->put_resume_owner(sid, history_owner);
  InflightDrive drive{sid, row.scene_name, row.client_id, current_key, SubmitMode::resume(row.sid_derived, user),
                      row.owner ? std::optional(queue_owner_of(*row.owner)) : std::nullopt};
  SubmitAnswer answer = co_await drive_inflight_submission(p, std::move(drive));
  (void)p->registry()->take_resume_owner(sid);

  // f.
  if (!answer.failed) {
    VLX_INFO_F(log::fields("sid", sid), "plugin submit resumed: {}", answer.message);
  } else {
    VLX_WARN_F(log::fields("sid", sid, "error", answer.message), "plugin submit resume failed");
  }
  *counted = true;

  // g. What a request that joined this row is told.
  auto after = co_await store.by_package_job_id(sid);
  if (after) {
    // A drivable copy means that the job will still be sent, so a request that joined gets the
    // retry notice even if this try failed.
    for (const auto& copy : own_queue_copies(*after, profile_owner)) {
      if (copy.is_drivable()) co_return SubmitOutcome{false, std::string(kRetryNotice), current_key};
    }
  }
  auto left = co_await store.inflight_get(sid);
  // A row that is gone means the submission is settled, and the real answer can be given. An open
  // or unreadable row is answered with the check text instead.
  if (left && !*left) co_return SubmitOutcome{answer.failed, answer.message, current_key};
  co_return SubmitOutcome{true, std::string(kUnconfirmedText), current_key};
}

}  // namespace

// Works through the pending rows one after another and returns how many were really driven. With
// an unreadable ledger or no profile it returns 0 and leaves the rows for a later sweep.
Task<std::uint64_t> resume_inflight(PipelineHandle pipeline, bool user) {
  auto& p = *pipeline;
  auto& store = *p.store();
  // 1. The history owner of every row driven in this sweep.
  const std::optional<std::string> history_owner = p.ctx()->recorder.owner();

  // 2.
  auto rows = co_await store.inflight_pending();
  if (!rows) {
    VLX_WARN_F(log::fields("error", rows.error().chain()), "plugin submit resume: in-flight ledger unreadable");
    co_return 0;
  }
  if (rows->empty()) co_return 0;

  // 3. Nothing is driven without a profile.
  auto profile = co_await p.ctx()->api.fetch_profile();
  if (!profile) {
    VLX_INFO_F(log::fields("rows", rows->size(), "error", profile.error().chain()),
               "plugin submit resume: no profile \u2014 in-flight submissions wait");
    co_return 0;
  }
  // Fixed for the whole sweep; resume_row checks the account again per row, so a change midway
  // keeps the remaining rows waiting.
  const state::RenderQueueOwner profile_owner{profile->user.id, profile->space_prefix};

  std::uint64_t driven = 0;
  for (const auto& row : *rows) {
    // a. The newest copy of another account keeps the row for that account.
    auto newest = co_await store.latest_by_package_job_id(row.sid);
    // A lookup that fails does not skip the row here, as resume_row reads its copies again and
    // stops if it cannot.
    if (newest && *newest && !is_ownerless(**newest) && !(*newest)->owned_by(profile_owner)) {
      VLX_WARN_F(log::fields("sid", row.sid),
                 "plugin submit resume: the submission belongs to another account \u2014 kept, not resumed");
      co_await note_error(p, row.sid, std::string(kWaitingNote), "plugin submit resume: owner note not written");
      continue;
    }
    // b. A bridge request for the same submission is running: it answers.
    if (p.running().contains(row.sid)) {
      VLX_DEBUG_F(log::fields("sid", row.sid), "plugin submit resume: row answered by a concurrent submit");
      continue;
    }
    // Tells a row that was driven from one whose run ended early on an ownership or read check;
    // `outcome.ran` is true for both.
    auto counted = std::make_shared<bool>(false);
    // `row` is a reference into the list, but the closure copies it, so the run has its own data.
    std::function<Task<SubmitOutcome>()> run = [pipeline, row, history_owner, profile_owner, user, counted]() {
      return resume_row(pipeline, row, history_owner, profile_owner, user, counted);
    };
    auto outcome = co_await p.running().run(row.sid, std::move(run));
    // A submit got there first and its run gave the answer, so the sweep does not count the row.
    if (!outcome.ran) {
      VLX_DEBUG_F(log::fields("sid", row.sid), "plugin submit resume: row answered by a concurrent submit");
      continue;
    }
    if (*counted) ++driven;
  }
  co_return driven;
}

}  // namespace vlx::dcc
