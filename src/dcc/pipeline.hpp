// The plug-in submission pipeline: a scene handed over by the bridge becomes exactly one render job, survives a
// kill of the client at any moment and is never sent or answered under another account.
//
//   drive_plugin_submit -> AutopackagePipeline::submit (one run per submission id in the process)
//     -> drive_inflight_submission (the in-flight row is written before any byte moves)
//       -> run_plugin_submit_pipeline (sidecar gates, account checks, claim, queue check, file source, upload,
//          sidecars, payload, enqueue)
//       -> attempt_plugin_submit (registry state, ledger write, answer)
//
// After a restart, and on RENDER JOBS' Resume, `resume_inflight` drives each in-flight row through the same step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "dcc/enumerate.hpp"
#include "dcc/once_cell.hpp"
#include "dcc/pipeline_ops.hpp"
#include "dcc/submissions.hpp"
#include "dcc/submit_result.hpp"
#include "runtime.hpp"
#include "state/render_jobs_store.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::dcc {

// The answer to a caller that cannot be given the outcome it asked about.
inline constexpr std::string_view kUnconfirmedText =
    "the app could not confirm the outcome of this submission yet \u2014 check RENDER JOBS or the website before "
    "submitting it again";
// The answer once the render request is frozen in the queue and will be sent again: not a failure, so the user
// does not submit the scene a second time.
inline constexpr std::string_view kRetryNotice =
    "the render farm could not be reached \u2014 the app has kept this job and will retry it the next time it starts "
    "(or when you press Resume on RENDER JOBS); do not submit it again";
inline constexpr std::string_view kAlreadyAnswered = "already answered";

// What the stored outcome of a run records; `owner_key` is the account the run worked for.
struct SubmitOutcome {
  bool failed = false;
  std::string message;
  std::optional<std::string> owner_key;
};

struct SubmitRequest {
  std::string scene_name;  // exactly as the plug-in sent it
  std::optional<std::string> client_id;
  // Absent: the run resolves the signed-in account when it starts. Present: the account key the caller already
  // resolved, itself none when nobody was signed in.
  std::optional<std::optional<std::string>> owner;
};

// The limits of the in-flight ledger; tests shorten nothing here but may, the product keeps the defaults.
struct InflightLimits {
  std::int64_t max_age_secs = 604800;  // a row older than this is given up at start-up (the message says 7 days)
  std::int64_t max_attempts = 3;       // a row counted above this at start-up is given up
};

class AutopackagePipeline {
 public:
  AutopackagePipeline(std::filesystem::path autopack_dir, std::shared_ptr<AppContext> ctx,
                      std::shared_ptr<SubmissionRegistry> registry, PipelineOps ops, asio::thread_pool& blocking);

  [[nodiscard]] const std::filesystem::path& autopack_dir() const { return autopack_dir_; }
  [[nodiscard]] const std::shared_ptr<AppContext>& ctx() const { return ctx_; }
  [[nodiscard]] const std::shared_ptr<state::RenderJobStore>& store() const { return store_; }
  [[nodiscard]] const std::shared_ptr<SubmissionRegistry>& registry() const { return registry_; }
  [[nodiscard]] const PipelineOps& ops() const { return ops_; }
  [[nodiscard]] asio::thread_pool& blocking() const { return *blocking_; }
  // Submission id -> the run working on it, shared by the bridge's runs and the resume.
  [[nodiscard]] IdempotencyMap<SubmitOutcome>& running() { return running_; }

  // Tests point the interpreter lookups at their own environment.
  EnvLookup env = process_env;
  InflightLimits limits;
  // The limits of the DCC interpreters a submission starts; the e2e build shortens the time limit.
  ChildLimits child_limits;

 private:
  std::filesystem::path autopack_dir_;
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<state::RenderJobStore> store_;
  std::shared_ptr<SubmissionRegistry> registry_;
  PipelineOps ops_;
  asio::thread_pool* blocking_;
  IdempotencyMap<SubmitOutcome> running_;
};

using PipelineHandle = std::shared_ptr<AutopackagePipeline>;

// One submission: joins a running identical one (and then answers only a caller of the same account) or runs it.
[[nodiscard]] Task<SubmitAnswer> submit(PipelineHandle pipeline, SubmitRequest request);

// The bridge's entry: "ok" or "failed" with the message.
struct DriveAnswer {
  std::string status;
  std::string message;
};
[[nodiscard]] Task<DriveAnswer> drive_plugin_submit(PipelineHandle pipeline, SubmitRequest request);

// The step around every run of the pipeline.
struct InflightDrive {
  std::string sid;
  std::string scene_name;
  std::optional<std::string> client_id;
  std::optional<std::string> owner_key;
  SubmitMode mode;
  std::optional<state::RenderQueueOwner> resume_owner;  // the owner a resume found for the row
};
[[nodiscard]] Task<SubmitAnswer> drive_inflight_submission(PipelineHandle pipeline, InflightDrive drive);

// One attempt from the sidecars to the render job. `claimed` is set once the in-flight claim holds.
[[nodiscard]] Task<PipelineResult> run_plugin_submit_pipeline(PipelineHandle pipeline, std::string scene_path,
                                                              std::string sid, std::optional<std::string> owner_key,
                                                              SubmitMode mode, bool begin_not_applied,
                                                              std::shared_ptr<std::atomic<bool>> claimed);

// The result of an attempt as registry state, ledger write, clean-up and answer.
[[nodiscard]] Task<SubmitAnswer> attempt_plugin_submit(PipelineHandle pipeline, PipelineResult result,
                                                       SubmitMode mode, std::string sid, std::string scene_path);

// The neutral answer for an outcome that cannot be confirmed: the row stays with the note.
[[nodiscard]] Task<SubmitAnswer> answer_unconfirmed(PipelineHandle pipeline, std::string sid, std::string note);

// Finishes the in-flight rows a previous run (or an earlier attempt) left; how many rows it drove.
[[nodiscard]] Task<std::uint64_t> resume_inflight(PipelineHandle pipeline, bool user);

// ---- pieces of the closing paths ----

enum class Tri : std::uint8_t { No, Yes, Unknown };

// The user note of an error text: the text after a leading dotted code and ": ", else the whole text.
[[nodiscard]] std::string strip_error_code_prefix(std::string_view text);
// Whether the newest queue copy of the submission (the in-flight row's owner's, or ownerless) can still be sent;
// with `same_job`, only a copy under `job_id` counts.
[[nodiscard]] Task<Tri> newest_queue_copy_is_live(state::RenderJobStore& store, std::string sid,
                                                  std::optional<std::string> job_id, bool same_job);
// Whether another sendable copy of the submission than `job_id` is queued (any, without `job_id`).
[[nodiscard]] Task<Tri> has_other_drivable_copy(state::RenderJobStore& store, std::string sid,
                                                std::optional<std::string> job_id);
// Closes the in-flight row; a failure is logged, the next start re-checks the row against the queue.
Task<void> inflight_finish(state::RenderJobStore& store, std::string sid);

// The scene path's last extension in ASCII lower case; empty when it has none.
[[nodiscard]] std::string scene_extension_lower(const std::string& scene_path);

// A render_cameras entry's camera name: a text, or an object's "name", else its "camera" text.
[[nodiscard]] std::optional<std::string> read_camera_name(const nlohmann::json& value);

}  // namespace vlx::dcc
