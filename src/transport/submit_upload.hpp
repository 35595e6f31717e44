// The upload step of a plug-in submission: the packaged files go up as one project run under the project lease, and
// the run's end becomes the submission's verdict (go on to the render job, or the error the pipeline shows).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "state/resume_store.hpp"
#include "transport/budget.hpp"
#include "transport/integrity.hpp"
#include "transport/orchestrator.hpp"
#include "transport/pause.hpp"
#include "transport/progress.hpp"
#include "transport/running_keys.hpp"
#include "transport/shared_lease.hpp"

namespace vlx::transport {

// One file the pipeline packaged.
struct PackagedFile {
  std::filesystem::path source_path;
  // Already scoped to the user's space.
  std::string key;
  // What packaging verified; a file that differs from it when sent is skipped, never uploaded.
  std::optional<SourceFingerprint> verified;
};

// What the pipeline lends the upload.
struct SubmitUploadContext {
  std::string project_prefix;
  api::ApiClient api;
  std::shared_ptr<ByteBudget> budget;
  // The all-transfers gate; the run is neither pausable nor cancellable by an id of its own.
  std::shared_ptr<PauseGate> pause_all;
  std::shared_ptr<state::ResumeStore> resume;
  ProgressSink progress;
  std::shared_ptr<SharedLeaseRegistry> leases;
  // Where the run claims its keys while it drives them.
  std::shared_ptr<RunningUploadKeys> running_keys;
};

// Success when the project completed; else the submission's error ("render.upload-…", "render.not-packaged", …).
[[nodiscard]] CmdResult<void> submit_upload_verdict(const ProjectState& state, const std::optional<std::string>& reason);

// Uploads the packaged files (nothing at all for an empty list). A file that cannot be examined is
// "uploads.stat-failed" before any lease or request. Dropping the task mid-run gives the lease back in the
// background when this run was the prefix's last holder.
[[nodiscard]] Task<CmdResult<void>> upload_for_submit(std::vector<PackagedFile> files, SubmitUploadContext ctx);

}  // namespace vlx::transport
