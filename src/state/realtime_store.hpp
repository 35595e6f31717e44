// The durable monitor of the user's farm jobs (`live_jobs`), the high-water mark of the ordered reconcile
// (`realtime_cursor`) and the auto-download switch and per-job choices (`auto_download_config`,
// `auto_download_jobs`). In memory it keeps the count of cursor resets of this launch, behind the store's one
// asynchronous lock, which tells the realtime sessions of different accounts apart.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "runtime.hpp"
#include "state/db.hpp"

namespace vlx::state {

// The least time between two re-listings of one job's outputs: a burst of progress events makes one listing.
inline constexpr std::int64_t RELIST_DEBOUNCE_SECS = 20;

struct LiveJob {
  std::int64_t backend_job_id = 0;
  std::int64_t user_id = 0;
  std::string status;
  double percent = 0;
  std::int64_t frame = 0;
  std::int64_t total_frames = 0;
  std::optional<std::string> message;
  std::int64_t last_applied_seq = 0;
  std::int64_t ts = 0;

  friend bool operator==(const LiveJob&, const LiveJob&) = default;
};

enum class AutoDownloadMode { Ticked, AllFromThisMachine };
[[nodiscard]] std::string_view auto_download_mode_text(AutoDownloadMode mode);

struct AutoDownloadConfig {
  bool enabled = false;
  std::optional<std::string> dest_folder;
  AutoDownloadMode mode = AutoDownloadMode::Ticked;

  friend bool operator==(const AutoDownloadConfig&, const AutoDownloadConfig&) = default;
};

class RealtimeStore {
  using LockChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Shared;

 public:
  // One hold of the store's lock; released when it goes out of scope. While it is held the reset count cannot
  // change, so a batch applied under it belongs wholly to the session whose count it checked.
  class ResetLock {
   public:
    ResetLock(ResetLock&& other) noexcept : shared_(std::move(other.shared_)) {}
    ResetLock& operator=(ResetLock&&) = delete;
    ResetLock(const ResetLock&) = delete;
    ResetLock& operator=(const ResetLock&) = delete;
    ~ResetLock();

    [[nodiscard]] std::uint64_t reset_count() const;

   private:
    friend class RealtimeStore;
    explicit ResetLock(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  [[nodiscard]] static Task<Result<std::shared_ptr<RealtimeStore>>> open(std::filesystem::path db_path);

  // ---- live jobs ----
  // Whether the row changed: a new job is stored whatever its sequence; a known one only takes an event with
  // a strictly higher sequence (its user id never changes). A percent that is not a finite number keeps the
  // row's last one (0 for a new row). An update the database refuses by a constraint changes nothing and is no
  // error, so that it never holds back the updates after it.
  [[nodiscard]] Task<Result<bool>> apply_live_job(LiveJob job);
  // The same for several updates in order, in one transaction: whether each changed its row. All are stored (but
  // those refused as above) or, on an error, none.
  [[nodiscard]] Task<Result<std::vector<bool>>> apply_live_jobs(std::vector<LiveJob> jobs);
  [[nodiscard]] Task<Result<std::optional<LiveJob>>> live_job(std::int64_t backend_job_id);
  // Newest event first, then the larger job id.
  [[nodiscard]] Task<Result<std::vector<LiveJob>>> live_jobs_for_user(std::int64_t user_id);
  [[nodiscard]] Task<Status> forget_other_users(std::int64_t user_id);

  // ---- cursor ----
  // 0 when there is no row.
  [[nodiscard]] Task<Result<std::int64_t>> read_cursor();
  // Takes the lock for the applying step of a batch of job events (see ResetLock).
  [[nodiscard]] Task<ResetLock> lock();
  // The current reset count; a realtime session reads it when it starts.
  [[nodiscard]] Task<std::uint64_t> owner();
  // Whether it wrote: false, untouched, when a reset happened since the caller read `reset_count`. The stored
  // mark never moves backwards.
  [[nodiscard]] Task<Result<bool>> advance_cursor(std::int64_t since_seq, std::uint64_t reset_count);
  // A new account's reconcile starts from 0, and every older session's advances and batches are dropped.
  [[nodiscard]] Task<Status> reset_cursor();

  // ---- auto-download configuration ----
  [[nodiscard]] Task<Result<std::optional<AutoDownloadConfig>>> read_auto_download_config();
  // The stored configuration, or disabled, no destination and ticked when there is none.
  [[nodiscard]] Task<Result<AutoDownloadConfig>> auto_download_config();
  // The user's choice of mode, together with the setting that records a choice was made: one transaction, so
  // that neither changes without the other. A missing row is created with `enabled` and `dest_folder`.
  [[nodiscard]] Task<Status> choose_auto_download_mode(bool enabled, std::optional<std::string> dest_folder,
                                                       AutoDownloadMode mode);
  // The mode is not touched here (the auto-download mode command writes it).
  [[nodiscard]] Task<Status> set_auto_download_config(bool enabled, std::optional<std::string> dest_folder);
  // Stores `dest_folder` only if the row is still as `seen` (no row: creates it, enabled); whether it wrote.
  [[nodiscard]] Task<Result<bool>> fill_auto_download_folder(std::optional<AutoDownloadConfig> seen,
                                                            std::string dest_folder);

  // ---- per-job auto-download rows; every write creates a missing row with the other columns at their
  // defaults --
  [[nodiscard]] Task<Result<bool>> job_opted_in(std::int64_t backend_job_id);
  [[nodiscard]] Task<Result<bool>> job_opted_out(std::int64_t backend_job_id);
  [[nodiscard]] Task<Result<std::optional<std::string>>> job_folder_name(std::int64_t backend_job_id);
  [[nodiscard]] Task<Result<std::optional<std::int64_t>>> last_listed_at(std::int64_t backend_job_id);
  [[nodiscard]] Task<Status> set_job_opted_in(std::int64_t backend_job_id, bool opted_in);
  [[nodiscard]] Task<Status> set_job_opted_out(std::int64_t backend_job_id, bool opted_out);
  // Pins the job's local output folder name, so that the screen's download and the automatic one share a
  // folder.
  [[nodiscard]] Task<Status> set_job_folder_name(std::int64_t backend_job_id, std::string folder_name);
  // A forced re-list: stamps unconditionally.
  [[nodiscard]] Task<Status> set_last_listed_at(std::int64_t backend_job_id, std::int64_t now);
  // Whether the caller may re-list now; grants and stamps only RELIST_DEBOUNCE_SECS after the last stamp.
  [[nodiscard]] Task<Result<bool>> claim_relist_slot(std::int64_t backend_job_id, std::int64_t now);

 private:
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : channel(ex, 1) {}
    LockChannel channel;            // holds one message while the lock is held
    std::uint64_t reset_count = 0;  // written and read only under the lock
  };

  RealtimeStore(std::shared_ptr<Pool> pool, std::shared_ptr<Shared> shared)
      : pool_(std::move(pool)), shared_(std::move(shared)) {}

  [[nodiscard]] Task<Result<std::optional<std::int64_t>>> select_job_int(std::string_view label,
                                                                         std::string sql,
                                                                         std::int64_t backend_job_id);
  [[nodiscard]] Task<Status> write_job(std::string_view label, std::string sql, std::int64_t backend_job_id,
                                       std::int64_t value);

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vlx::state
