// What one download run is made of: the engine's fixed settings (`DownloadConfig`), the state its run task, file
// tasks and chunk tasks share (`DownloadOrchestrator`), the result of one file (`FileOutcome`), and the run's first
// failure reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "state/download_store.hpp"
#include "transport/async_semaphore.hpp"
#include "transport/budget.hpp"
#include "transport/download/local_path.hpp"
#include "transport/pause.hpp"
#include "transport/progress.hpp"
#include "transport/retry.hpp"
#include "transport/writes_behind.hpp"

namespace vlx::transport::download {

class DownloadTransport;

// Objects above 256 MiB are fetched in ranged chunks.
inline constexpr std::uint64_t kRangedAbove = 268'435'456;

struct DownloadConfig {
  // GETs of whole files (and ranged files) of one run in flight, and chunk transfers of one ranged file in flight.
  std::uint64_t file_parallelism = 16;
  // Files of one run between their first step and their end: besides those whose GETs are in flight, files that
  // land their bytes (write, read back for the checksum, rename) or get ready for their GET.
  std::uint64_t files_in_progress = 48;
  // One body read/write step and one re-verification read.
  std::uint64_t io_buffer = 524'288;
  // The chunk size of a ranged download; chunk i starts at i x range_chunk.
  std::uint64_t range_chunk = 16'777'216;
  RetryPolicy retry = kTransferRetryPolicy;
  // The job id is a stable transfer id: later runs of the same download meet this run's ledger rows.
  bool stable_id = false;
};

// One object of a download plan.
struct DownloadPlanEntry {
  std::string key;
  std::string etag;
  std::uint64_t size = 0;
  bool is_ranged = false;
};

// How one file of a run ended. Only Done counts as success.
enum class FileOutcome : std::uint8_t { Done = 2, Unfinished = 3, Failed = 6 };

// The file row updates of a run on their way to the ledger: one transaction in flight at a time, and the updates
// handed in meanwhile gathered into the next one, so that the rows of many small files take one trip to the
// database between them. Each update hears whether its transaction was stored. The order of one row's updates is
// its writer's to keep: it hands in the next once the one before was heard of.
class FileUpdates : public std::enable_shared_from_this<FileUpdates> {
 public:
  using Heard = std::function<void(bool stored)>;
  explicit FileUpdates(std::shared_ptr<state::DownloadStore> store) : store_(std::move(store)) {}
  void write(const asio::any_io_executor& ex, std::int64_t id, state::DownloadFileUpdate update, Heard heard);

 private:
  // Under the lock: starts a transaction of what was handed in, if anything.
  void start_next(const asio::any_io_executor& ex);
  void ended(const asio::any_io_executor& ex, bool stored, std::vector<Heard> heard);

  std::shared_ptr<state::DownloadStore> store_;
  std::mutex mutex_;
  bool in_flight_ = false;
  std::vector<std::pair<std::int64_t, state::DownloadFileUpdate>> next_;
  std::vector<Heard> next_heard_;
};

class DownloadOrchestrator : public std::enable_shared_from_this<DownloadOrchestrator> {
 public:
  DownloadOrchestrator(std::string job_id, std::string prefix, std::filesystem::path dest_root, DownloadConfig config,
                       std::shared_ptr<DownloadTransport> transport, std::shared_ptr<ByteBudget> budget,
                       std::shared_ptr<state::DownloadStore> store, std::shared_ptr<ProgressTracker> tracker);

  // The gates the run waits on: the all-transfers gate and the run's own.
  DownloadOrchestrator& with_pause_all(std::shared_ptr<PauseGate> gate);
  DownloadOrchestrator& with_pause(std::shared_ptr<PauseGate> gate);

  [[nodiscard]] const std::string& job_id() const { return job_id_; }
  [[nodiscard]] const std::string& prefix() const { return prefix_; }
  [[nodiscard]] const std::filesystem::path& dest_root() const { return dest_root_; }
  // The destination folder held open for the whole run, so that every file of the run is reached from the folder
  // it started in even when the path is renamed or swapped for a link meanwhile. Opened on the blocking pool by the
  // first file that asks, made first with its missing ancestors when it is gone (a resume after the folder was
  // deleted); its failure is kept and answered to every later file.
  [[nodiscard]] Task<Result<std::shared_ptr<const platform::HeldFolder>>> held_root();
  [[nodiscard]] const DownloadConfig& config() const { return config_; }
  [[nodiscard]] std::uint64_t io_buffer() const { return config_.io_buffer == 0 ? 1 : config_.io_buffer; }
  [[nodiscard]] std::uint64_t range_chunk() const { return config_.range_chunk == 0 ? 1 : config_.range_chunk; }
  [[nodiscard]] DownloadTransport& transport() const { return *transport_; }
  [[nodiscard]] ByteBudget& budget() const { return *budget_; }
  [[nodiscard]] state::DownloadStore& store() const { return *store_; }
  [[nodiscard]] ProgressTracker& tracker() const { return *tracker_; }
  [[nodiscard]] const RunHandle& cancel_handle() const { return cancel_; }
  // The ledger writes the run's files left behind them (each file's last state changes and checkpoint): whoever
  // drives the files waits for them before it judges the run from its rows or ends it.
  [[nodiscard]] WritesBehind& ledger_behind() const { return *ledger_behind_; }
  // Where the run's files hand in the row updates they make behind their bytes.
  [[nodiscard]] FileUpdates& file_updates() const { return *file_updates_; }
  // Takes over the cancel flag a starter already registered for the job id, so that a cancel sent before the run
  // was built still reaches it. Only before the run starts.
  void adopt_cancel_handle(RunHandle handle) { cancel_ = std::move(handle); }
  [[nodiscard]] bool cancelled() const { return cancel_.cancelled(); }
  // The blocking pool that file metadata, renames, deletions and whole-file reads run on.
  [[nodiscard]] asio::thread_pool& blocking() const { return *blocking_; }
  void set_blocking_pool(asio::thread_pool& pool) { blocking_ = &pool; }
  // Tests replace the back-off sleep and random source.
  RetryEnv retry_env;

  // Waits while either gate is paused; `Cancelled` when the run was cancelled (before or during the wait).
  [[nodiscard]] Task<Status> wait_resumed() const;

  // The run's first failure reason: kept when the slot is empty and the run is not cancelled.
  void note_first_error(std::string reason);
  [[nodiscard]] std::optional<std::string> first_error() const;

  // The local files the run's keys write; `claim_local_paths` claims them in plan order up front so that of two
  // keys sharing one file the earlier one in the plan always keeps it.
  [[nodiscard]] PathClaims& claims() { return claims_; }
  void claim_local_paths(const std::vector<DownloadPlanEntry>& plan);
  // The local path of a key under the destination (the relative path being the key less the run's prefix).
  [[nodiscard]] tl::expected<std::filesystem::path, LocalPathError> local_path_of(const std::string& key) const;

  // The job's ledger rows of the run's keys, read in one query before its files start: each file takes its own row
  // from here instead of reading it alone. A key without a kept row reads the ledger itself.
  void keep_rows(std::vector<state::DownloadFileRow> rows, const std::vector<DownloadPlanEntry>& plan);
  // Whether rows were kept for the run (by whoever wrote them just before it started, or by its own read).
  [[nodiscard]] bool has_rows();
  [[nodiscard]] std::optional<state::DownloadFileRow> take_row(const std::string& key);

  // Whether a file of the run has made the folder of the local file `local` already (the destination folder itself
  // counts as made): a later file in it has no folder to make before its GET.
  [[nodiscard]] bool folder_made(const std::filesystem::path& local);
  void note_folder_made(const std::filesystem::path& local);

  // The GETs of whole files, and the ranged files, in flight at once (`file_parallelism`): a file holds a slot from
  // its request to the end of its body, so that the files landing their bytes meanwhile leave the connections to
  // others.
  [[nodiscard]] AsyncSemaphore& transfer_slots() const { return *transfer_slots_; }

 private:
  std::string job_id_;
  std::string prefix_;
  std::filesystem::path dest_root_;
  std::mutex root_mutex_;
  std::optional<Result<std::shared_ptr<const platform::HeldFolder>>> held_root_;
  DownloadConfig config_;
  std::shared_ptr<DownloadTransport> transport_;
  std::shared_ptr<ByteBudget> budget_;
  std::shared_ptr<state::DownloadStore> store_;
  std::shared_ptr<ProgressTracker> tracker_;
  std::shared_ptr<WritesBehind> ledger_behind_ = std::make_shared<WritesBehind>();
  std::shared_ptr<FileUpdates> file_updates_;
  std::shared_ptr<AsyncSemaphore> transfer_slots_;
  std::shared_ptr<PauseGate> pause_all_ = PauseGate::make();
  std::shared_ptr<PauseGate> pause_ = PauseGate::make();
  RunHandle cancel_;
  asio::thread_pool* blocking_ = nullptr;
  mutable std::mutex first_error_mutex_;
  std::optional<std::string> first_error_;
  PathClaims claims_;
  std::mutex rows_mutex_;
  std::unordered_map<std::string, state::DownloadFileRow> rows_;
  bool rows_kept_ = false;
  std::mutex folders_mutex_;
  std::unordered_set<std::string> made_folders_{""};  // relative to the destination; "" is the destination itself
};

// Makes the folders on the way to `target` without following a link: a key that meets one is refused rather than
// written through it. A link at the partial or the final name is refused where the file is opened or renamed.
[[nodiscard]] Status prepare_local_file(const BeneathPath& target);

// The relative path of a key: the key less the run's prefix (and the '/' after it), or the whole key when it does
// not start with the prefix.
[[nodiscard]] std::string relative_path_of(std::string_view key, std::string_view prefix);

}  // namespace vlx::transport::download
