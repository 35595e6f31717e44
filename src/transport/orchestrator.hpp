// The state of one upload run that its per-file code shares: the limits and retry policy, the `UploadContext` (the
// run's API client, the project's lease slot and lock, the registry of where each key's parts come from), the
// byte budget, the two pause gates, the cancel flag and the failure bookkeeping. Every starter (the front end's
// upload start, the resume, the plug-in submission upload) builds one `Orchestrator` per run.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_client.hpp"
#include "api/async_gate.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "state/resume_store.hpp"
#include "transport/budget.hpp"
#include "transport/pause.hpp"
#include "transport/progress.hpp"
#include "transport/retry.hpp"
#include "transport/sign_coalescer.hpp"
#include "transport/single_put_ahead.hpp"
#include "transport/upload_plan.hpp"
#include "transport/writes_behind.hpp"

namespace vlx::transport {

struct OrchestratorConfig {
  // Part PUTs of one multipart file in flight.
  std::uint32_t part_parallelism = 12;
  // Files in flight in the main stream.
  std::uint32_t file_parallelism = 8;
  // Files in flight in the single-PUT stream when the streams are split.
  std::uint32_t small_file_parallelism = 8;
  RetryPolicy retry = kTransferRetryPolicy;
};

// Where a key's parts are read from.
struct PartSource {
  std::filesystem::path source_path;
  std::uint64_t part_size = 0;

  friend bool operator==(const PartSource&, const PartSource&) = default;
};

class LeaseBook;

// The project lease token, shared by every run of one project prefix. Readers copy it; the first multipart creation
// of the project stores what the service answered.
class LeaseSlot {
 public:
  LeaseSlot() = default;
  // A slot whose token is also kept in `book`, so that it outlives the process.
  explicit LeaseSlot(std::shared_ptr<LeaseBook> book) : book_(std::move(book)), unrecalled_(book_ != nullptr) {}

  [[nodiscard]] std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return token_;
  }
  void set(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }

  // None for a slot that lives in memory only.
  [[nodiscard]] const std::shared_ptr<LeaseBook>& book() const { return book_; }
  // True once, for the first caller: the one that looks the kept token up.
  [[nodiscard]] bool take_recall_turn() {
    std::lock_guard lock(mutex_);
    return std::exchange(unrecalled_, false);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  const std::shared_ptr<LeaseBook> book_;
  bool unrecalled_ = false;
};

// Held by a multipart creation from reading the lease token, through the creation request that carries it, to
// storing the answer's token, so that concurrent creations of one project share one lease.
using ProjectLock = api::AsyncGate;

class UploadContext {
 public:
  // Content type "application/octet-stream" and an empty part-source registry.
  [[nodiscard]] static std::shared_ptr<UploadContext> make(api::ApiClient api, std::string project_prefix,
                                                           std::shared_ptr<LeaseSlot> lease,
                                                           std::shared_ptr<ProjectLock> project_lock);

  // Every starter registers every planned file, in plan order, before the run starts; a key registered again
  // replaces its entry.
  void register_part_source(std::string key, std::filesystem::path source_path, std::uint64_t part_size);
  // "no PartSource registered for {key}" for a key never registered.
  [[nodiscard]] Result<PartSource> part_source_of(std::string_view key) const;

  const std::string project_prefix;
  const std::string content_type = "application/octet-stream";
  const api::ApiClient api;
  const std::shared_ptr<LeaseSlot> lease;
  const std::shared_ptr<ProjectLock> project_lock;
  // The sign coalescers' state: the signed-URL cache and the open part batches, and the single-PUT queue.
  const std::shared_ptr<PartSignCoalescer> part_signer = std::make_shared<PartSignCoalescer>();
  const std::shared_ptr<SinglePutSignCoalescer> single_signer = std::make_shared<SinglePutSignCoalescer>();
  // The single-PUT files checksummed and signed ahead of their turn.
  const std::shared_ptr<SinglePutAhead> single_ahead = std::make_shared<SinglePutAhead>();

  UploadContext(api::ApiClient api_, std::string project_prefix_, std::shared_ptr<LeaseSlot> lease_,
                std::shared_ptr<ProjectLock> project_lock_)
      : project_prefix(std::move(project_prefix_)),
        api(std::move(api_)),
        lease(std::move(lease_)),
        project_lock(std::move(project_lock_)) {}

 private:
  mutable std::mutex sources_mutex_;
  std::map<std::string, PartSource, std::less<>> sources_;
};

// Where a project run stands. A run's report only ever holds the last four.
struct ProjectState {
  enum class Kind : std::uint8_t { Scanning, Uploading, IncompleteRetryable, SyncDeferred, Complete, Failed };
  Kind kind = Kind::Scanning;
  // Files left over; only for IncompleteRetryable.
  std::uint32_t failed = 0;

  [[nodiscard]] static ProjectState incomplete(std::uint32_t failed) { return {Kind::IncompleteRetryable, failed}; }
  // "Complete", "SyncDeferred", "IncompleteRetryable { failed: 3 }", ...
  [[nodiscard]] std::string name() const;

  friend bool operator==(const ProjectState&, const ProjectState&) = default;
};

// How a project run ended: each file's outcome (in completion order), the run's failed reason and its state.
struct UploadRunReport {
  std::vector<std::pair<std::string, FileOutcome>> files;
  std::optional<std::string> failed_reason;
  ProjectState state;
};

// One run. Its shared members are reference-counted so that the run's tasks and outside holders (the cancel table,
// the pause registry) can keep them.
struct Orchestrator {
  // A fresh all-transfers gate and run gate (not paused), a cancel flag that is not set, no failed reason and both
  // counters at 0. Never fails.
  [[nodiscard]] static Orchestrator make(std::shared_ptr<UploadContext> upload, api::ApiClient api,
                                         std::shared_ptr<ByteBudget> budget,
                                         std::shared_ptr<state::ResumeStore> resume,
                                         std::shared_ptr<ProgressTracker> progress, std::string project_prefix,
                                         std::shared_ptr<LeaseSlot> lease, OrchestratorConfig config = {});

  // Puts the application's all-transfers gate in place of the constructor's own; every starter does this right
  // after `make`.
  [[nodiscard]] Orchestrator with_global_gate(std::shared_ptr<PauseGate> gate) && {
    global_gate = std::move(gate);
    return std::move(*this);
  }

  // The wait every file, part or single PUT makes before it moves bytes.
  [[nodiscard]] Task<PauseWait> wait_resumed() const {
    return PauseHandle::wait_resumed(global_gate, run_gate, cancel);
  }
  [[nodiscard]] bool cancelled() const { return cancel.cancelled(); }

  // `record_file_error` on this run's slot and counter.
  std::pair<ErrorClass, std::optional<std::string>> record_file_error(std::optional<std::string_view> code) const {
    return transport::record_file_error(*failed_reason, *untyped, code);
  }

  // Uploads the project's files, largest first, and finalizes the project when every file landed. Never fails: every
  // error ends as a file outcome or the state, and the run's final progress event goes out before it returns.
  // `this` must outlive the task.
  [[nodiscard]] Task<UploadRunReport> run(std::vector<UploadSpec> specs) const;
  // One file of the run: cancelled before it starts, or `upload_one_file` with its pre-terminal errors classified.
  // `lane`: the HTTP lane that carries the file (see `upload_one_file`).
  [[nodiscard]] Task<std::pair<std::string, FileOutcome>> run_file(UploadSpec spec,
                                                                   std::shared_ptr<http::Lane> lane = {}) const;

  std::string project_prefix;
  OrchestratorConfig config;
  std::shared_ptr<UploadContext> upload;
  api::ApiClient api;
  std::shared_ptr<ByteBudget> budget;
  std::shared_ptr<PauseGate> global_gate;
  // Replaced by the pause registry's gate when the run can be paused by its id.
  std::shared_ptr<PauseGate> run_gate;
  std::shared_ptr<state::ResumeStore> resume;
  std::shared_ptr<ProgressTracker> progress;
  std::shared_ptr<LeaseSlot> lease;
  // Starters register it in AppContext.cancels under the run's engine id.
  RunHandle cancel;
  std::shared_ptr<FailedReasonSlot> failed_reason;
  // Files that ended Completed, Unsent or Failed.
  std::shared_ptr<std::atomic<std::uint64_t>> attempted;
  // Per-file failures that carried no error code.
  std::shared_ptr<std::atomic<std::uint64_t>> untyped;
  // The ledger writes the run's files left behind them; the run drains them before its verdict.
  std::shared_ptr<WritesBehind> writes_behind = std::make_shared<WritesBehind>();
  // The "complete" rows of its single-PUT files, written as batches among those writes.
  std::shared_ptr<LandedRows> landed_rows = std::make_shared<LandedRows>();
};

}  // namespace vlx::transport
