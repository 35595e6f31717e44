// Folder downloads from start to end: the `download_start` command and the start routine the auto-download shares,
// the preflight that locks the folder, checks the free space, writes the job row and registers the run, the run
// task that drives the files and gives everything back when it ends, the re-verification of files an earlier run
// finished, the resume of interrupted jobs after a restart, and the pause, resume and cancel commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_client.hpp"
#include "error.hpp"
#include "ipc/call.hpp"
#include "runtime.hpp"
#include "state/download_store.hpp"
#include "state/transfers_store.hpp"
#include "storage/listing.hpp"
#include "storage/sts.hpp"
#include "transfers/recorder.hpp"
#include "transport/budget.hpp"
#include "transport/dest_lock.hpp"
#include "transport/download/run.hpp"
#include "transport/download/transport.hpp"
#include "transport/pause.hpp"
#include "transport/progress.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::transfers {
class TransferTap;
}

namespace vlx::transport {

using download::DownloadConfig;
using download::DownloadOrchestrator;
using download::DownloadPlanEntry;

// The engine's shared parts a run is built from, and the API client copy bound to the account that started it.
struct DownloadShared {
  api::ApiClient api;
  std::shared_ptr<ByteBudget> budget;
  std::shared_ptr<PauseGate> pause_all;
  std::shared_ptr<PauseRegistry> pauses;
  std::shared_ptr<state::DownloadStore> store;
  std::shared_ptr<ActiveRuns> runs;
  std::shared_ptr<DestLocks> dest_locks;
  asio::thread_pool* blocking = nullptr;
  storage::StorageEndpoint endpoint;
  download::TransportOptions transport;
  // The transfer history, for runs that finish a history row an earlier run left open (a disabled handle: none).
  transfers::TransfersRecorder recorder;
};

[[nodiscard]] DownloadShared download_shared(AppContext& ctx, api::ApiClient api);

// The engine's settings for every run the starters make.
[[nodiscard]] DownloadConfig standard_download_config(bool stable_id);

struct DownloadStartRequest {
  std::string job_id;
  std::string prefix;
  std::filesystem::path dest;
  DownloadConfig config;
  DownloadShared shared;
  ProgressSink sink;
  // Called once when a run that held the folder lets go of it, for a start that the folder lock refused.
  std::function<void()> on_dest_free;
  // Leave out what the job's ledger already has done, and check again what it finished recently.
  bool use_ledger = false;
};

struct StartedRun {
  std::string job_id;
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
};

// ---- planning ----

// Every object under the prefix, in listing order. Folder markers (keys ending in "/") hold no file and are left
// out: one equal to the prefix has no relative path, and "sub/" would collide with the folder "sub".
[[nodiscard]] Task<CmdResult<std::vector<DownloadPlanEntry>>> list_download_manifest(const DownloadShared& shared,
                                                                                     const storage::StsSession& session,
                                                                                     std::string prefix);

struct DownloadLedgerState {
  std::vector<DownloadPlanEntry> reverify;
  std::set<std::string, std::less<>> done_keys;
};
[[nodiscard]] Task<CmdResult<DownloadLedgerState>> load_download_ledger(state::DownloadStore& store,
                                                                        std::string job_id,
                                                                        const std::vector<DownloadPlanEntry>& plan);

// A stable job id that now names another prefix or folder loses its old file and chunk rows.
[[nodiscard]] Task<CmdResult<void>> reset_download_job_if_moved(state::DownloadStore& store, std::string job_id,
                                                               std::string prefix, std::string dest);

// ---- starting ----

[[nodiscard]] Task<CmdResult<StartedRun>> start_folder_download(DownloadStartRequest request);
[[nodiscard]] Task<CmdResult<StartedRun>> prepare_download_run(DownloadStartRequest request,
                                                              std::vector<DownloadPlanEntry> plan);
// How `spawn_download_run` ended: the run started, or it was declined because another run holds the folder or a
// run of the job id is registered.
enum class SpawnOutcome : std::uint8_t { Started, FolderHeld, RunRegistered };

// Starts a run that checks `entries` (done files) again, or does nothing when the folder or the job id is taken.
// `on_dest_free` is kept by a refusing folder lock and called once its holder lets go. `job_output`: the prefix is a
// job's output folder rather than a folder of the user's space (it shows in the run's log line).
[[nodiscard]] Task<SpawnOutcome> spawn_download_run(std::string job_id, std::string prefix, std::filesystem::path dest,
                                                    std::vector<DownloadPlanEntry> entries, DownloadShared shared,
                                                    std::function<void()> on_dest_free = {}, bool job_output = false);

// ---- running ----

struct DownloadRunSummary {
  std::vector<std::pair<std::string, download::FileOutcome>> results;
  std::uint32_t failed = 0;
  std::optional<std::string> first_error;
  [[nodiscard]] bool complete() const { return failed == 0; }
};

// Largest files first (then by key), at most `file_parallelism` in flight. With `publish` the run's terminal
// event goes out at its end; a caller that drives several runs on one tracker publishes once itself.
[[nodiscard]] Task<DownloadRunSummary> run_download_job(std::shared_ptr<DownloadOrchestrator> run,
                                                        std::vector<DownloadPlanEntry> plan, bool publish = true);

// What a registered run gives back when it ends, whatever way it ends: its `ActiveRuns` entry (only while the
// entry is still this run's), then its folder, then its pause handle.
class RunRelease {
 public:
  RunRelease(std::shared_ptr<ActiveRuns> runs, std::string engine_id, RunHandle handle, DestLockGuard dest,
             std::optional<PauseHandle> pause)
      : runs_(std::move(runs)), engine_id_(std::move(engine_id)), handle_(std::move(handle)),
        dest_(std::move(dest)), pause_(std::move(pause)) {}
  RunRelease(RunRelease&&) noexcept = default;
  RunRelease(const RunRelease&) = delete;
  RunRelease& operator=(const RunRelease&) = delete;
  RunRelease& operator=(RunRelease&&) = delete;
  ~RunRelease();

 private:
  std::shared_ptr<ActiveRuns> runs_;
  std::string engine_id_;
  RunHandle handle_;
  DestLockGuard dest_;
  std::optional<PauseHandle> pause_;
};

[[nodiscard]] Task<void> run_download_task(std::shared_ptr<DownloadOrchestrator> run,
                                           std::vector<DownloadPlanEntry> plan, RunRelease release);
// What a job's ledger shows: its files and bytes, and how many of them are done.
struct LedgerProgress {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint32_t files_done = 0;
  std::uint32_t files_total = 0;
};

// A job's history row reopened for a run that drives the job's files again (a resume, a re-verification), with
// the counts its ledger showed then.
struct ReopenedHistory {
  std::shared_ptr<transfers::TransferTap> tap;
  LedgerProgress before;
};

// With `history`, the run ends that row as the job's files then are.
[[nodiscard]] Task<void> reverify_done_files(std::shared_ptr<DownloadOrchestrator> run,
                                             std::vector<DownloadPlanEntry> entries, RunRelease release,
                                             std::optional<ReopenedHistory> history = std::nullopt);

// ---- what a target is ----

struct DownloadTarget {
  state::TransferKind kind = state::TransferKind::folder;
  std::optional<std::string> label;
  std::optional<std::int64_t> backend_job_id;
};
[[nodiscard]] DownloadTarget classify_download_target(std::string_view prefix, const std::filesystem::path& dest);

// ---- resume ----

[[nodiscard]] Task<std::optional<LedgerProgress>> job_ledger_progress(state::DownloadStore& store, std::string job_id);

// The history kinds of downloads.
[[nodiscard]] std::vector<state::TransferKind> download_history_kinds();
// The row of `history` (newest first) that the job's runs write: the first with its engine id, prefix and folder.
[[nodiscard]] const state::TransferRow* history_row_of(const std::vector<state::TransferRow>& history,
                                                       std::string_view job_id, std::string_view prefix,
                                                       std::string_view dest);
// Reopens `row` for a run that drives the job again, showing the counts of the job's ledger now; none when the
// ledger cannot be read or the row is of no known kind.
[[nodiscard]] Task<std::optional<ReopenedHistory>> reopen_history_row(const transfers::TransfersRecorder& recorder,
                                                                      const state::TransferRow& row,
                                                                      std::optional<std::string> owner,
                                                                      state::DownloadStore& store,
                                                                      std::string job_id);
// Ends the reopened row as the job's files are now: "complete" when every file is done, else "partial" with some
// done and "failed" with none (the counts it was reopened with, "partial", when the ledger cannot be read).
[[nodiscard]] Task<void> finish_history_row(const ReopenedHistory& reopened, state::DownloadStore& store,
                                            std::string job_id);

// ---- commands ----

[[nodiscard]] Task<CmdResult<nlohmann::ordered_json>> download_start(std::shared_ptr<AppContext> ctx,
                                                                     std::optional<std::string> prefix,
                                                                     std::string dest_folder, ProgressSink sink,
                                                                     std::optional<std::string> transfer_id);
[[nodiscard]] Task<CmdResult<nlohmann::ordered_json>> download_resume_all(std::shared_ptr<AppContext> ctx,
                                                                          ProgressSink sink);
[[nodiscard]] Task<CmdResult<void>> download_set_paused(std::shared_ptr<AppContext> ctx, std::string id, bool paused);
[[nodiscard]] Task<CmdResult<void>> download_cancel(std::shared_ptr<AppContext> ctx, std::string job_id);
[[nodiscard]] Task<CmdResult<std::string>> download_transfer_id(std::shared_ptr<AppContext> ctx,
                                                               std::optional<std::string> prefix,
                                                               std::string dest_folder);

// The sink of a run started from the front end: every event as one message on the command's channel.
[[nodiscard]] ProgressSink channel_sink(ipc::Channel channel);

}  // namespace vlx::transport
