/*
 * Sends a submission's packaged files through one orchestrator run and translates its final state
 * into a command result. Every file is examined first, then keys are claimed, the lease is taken
 * and its heartbeat started, and only then does the run begin. The end mirrors this: heartbeat
 * off, lease given back, guard disarmed. Objects on the coroutine's frame cover the case where it
 * is destroyed halfway.
 */
#include "transport/submit_upload.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "storage/object_key.hpp"

namespace vlx::transport {

// The state's kind outranks the reason: a completed project succeeds whatever `reason` says, and a
// failed one is sorted by its reason, with a general message when there is none or no case fits.
CmdResult<void> submit_upload_verdict(const ProjectState& state, const std::optional<std::string>& reason) {
  using K = ProjectState::Kind;
  auto error = [](std::string_view code, std::string message) { return tl::unexpected(CmdError::make(code, std::move(message))); };
  if (state.kind == K::Complete) return {};
  if (state.kind == K::Failed) {
    if (!reason) return error("render.not-packaged", "the package upload failed");
    // Tested before the "auth." group, which this code would also fit by its prefix.
    if (*reason == "auth.account-changed") {
      return error("render.owner-changed",
                   "another account signed in while this submission was uploading — nothing was sent under it");
    }
    // Only codes classed as fatal count as a sign-in problem; other "auth." codes fall through to
    // the general failure.
    if (reason->starts_with("auth.") && classify_error_code(*reason).first == ErrorClass::Fatal) {
      return error("render.upload-auth",
                   "the app could not authenticate while the upload was running — make sure you are signed in to the "
                   "app");
    }
    if (*reason == "uploads.poisoned") {
      return error("render.upload-poisoned",
                   "most of the upload failed before the files were confirmed — the connection or the storage endpoint "
                   "gave out mid-upload");
    }
    return error("render.not-packaged", "the package upload failed");
  }
  // Applies to each kind that neither completed nor failed, so a lock is reported ahead of the
  // count of unfinished files.
  if (reason && *reason == "uploads.project-locked") {
    return error("render.upload-locked",
                 "another upload to your VLXSpaces is still in progress, or stopped less than 5 minutes ago — this "
                 "submit was not sent to the render farm");
  }
  if (state.kind == K::IncompleteRetryable) {
    return error("render.upload-incomplete", fmt::format("{} file(s) did not finish uploading", state.failed));
  }
  if (state.kind == K::SyncDeferred) {
    return error("render.upload-incomplete", "the files are uploaded but the render farm has not confirmed them yet");
  }
  return error("render.upload-incomplete", "the upload stopped before it finished");
}

Task<CmdResult<void>> upload_for_submit(std::vector<PackagedFile> files, SubmitUploadContext ctx) {
  if (files.empty()) co_return CmdResult<void>{};
  std::vector<UploadSpec> specs;
  specs.reserve(files.size());
  std::uint64_t total_bytes = 0;
  // All files are examined before anything is claimed or leased, so an early return here has
  // nothing to undo.
  for (std::size_t i = 0; i < files.size(); ++i) {
    PackagedFile& file = files[i];
    struct stat st {};
    const bool seen = ::stat(file.source_path.c_str(), &st) == 0;
    if (!seen || !S_ISREG(st.st_mode)) {
      const std::string why = seen ? "not a regular file" : std::error_code(errno, std::generic_category()).message();
      co_return tl::unexpected(CmdError::make("uploads.stat-failed", fmt::format("{}: {}", file.source_path.string(), why)));
    }
    UploadSpec spec;
    spec.verified = file.verified;
    spec.key = std::move(file.key);
    spec.source_path = file.source_path;
    spec.rel = file.source_path.filename().string();
    spec.index = i;
    // Size and part size are fixed from this one look at the file; the progress total and the
    // registered part sources build on the same numbers.
    spec.size = static_cast<std::uint64_t>(st.st_size);
    spec.part_size = part_size_for(spec.size);
    total_bytes += spec.size;
    specs.push_back(std::move(spec));
  }
  std::vector<std::string> keys;
  keys.reserve(specs.size());
  for (const auto& spec : specs) keys.push_back(spec.key);
  // Held until this frame ends: the run's ledger rows are its own while it lasts, not a resume's to drive.
  RunningUploadKeys::Claim claim;
  // The keys are a separate copy, because the specs still need theirs for the run. Without a
  // registry the claim stays empty.
  if (ctx.running_keys) claim = ctx.running_keys->claim(std::move(keys));
  auto tracker = ProgressTracker::make(ctx.progress ? ctx.progress : [](ProgressEvent) {}, total_bytes,
                                       static_cast<std::uint32_t>(specs.size()));
  const std::string prefix = storage::with_trailing_slash(ctx.project_prefix);
  auto executor = co_await asio::this_coro::executor;
  PluginLeaseGuard guard(ctx.leases->acquire(prefix, ""), ctx.api, executor);
  // A reference into what the guard holds, so it must not be used after the guard lets go at the
  // end.
  const auto& lease = guard.shared().lease();
  auto upload = UploadContext::make(ctx.api, prefix, lease, guard.shared().project_lock());
  // Must precede the run, which takes the specs by move and leaves nothing to read here.
  for (const auto& spec : specs) upload->register_part_source(spec.key, spec.source_path, spec.part_size);
  const auto orchestrator = std::make_shared<Orchestrator>(
      Orchestrator::make(upload, ctx.api, ctx.budget, ctx.resume, tracker, prefix, lease, {}).with_global_gate(ctx.pause_all));
  // The flag is shared with the heartbeat. Its holder below is declared after the guard and so
  // destroyed before it: on a dropped task the heartbeat is told to stop before the guard acts.
  LeaseStopFlag stop = start_lease_heartbeat(executor, ctx.api, prefix, lease);
  // A dropped task must stop its heartbeat too: the flag goes up when this frame is destroyed, however it ends.
  struct StopOnExit {
    LeaseStopFlag flag;
    ~StopOnExit() { flag->store(true); }
  } stop_on_exit{stop};

  const UploadRunReport report = co_await orchestrator->run(std::move(specs));
  // Raised before the lease is given back, so that the heartbeat does not go on renewing a lease
  // being returned.
  stop->store(true);
  const bool complete = report.state.kind == ProjectState::Kind::Complete;
  co_await give_back_lease_after_run(guard.shared(), complete, ctx.api, prefix, LeaseReleaseCall::Within10s);
  // Disarmed only after the give-back has finished: a task dropped during that wait still has an
  // armed guard, while a normal end does not return the lease twice.
  guard.disarm();
  guard.shared().release();
  co_return submit_upload_verdict(report.state, report.failed_reason);
}

}  // namespace vlx::transport
