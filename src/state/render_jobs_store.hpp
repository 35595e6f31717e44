// The local render submit queue (`render_submission_jobs`) and the in-flight ledger of plug-in submissions
// (`plugin_submit_inflight`). Both carry the account a row belongs to; the statements' own guards keep one
// account's resume from driving another account's rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/async_gate.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "state/db.hpp"

namespace vlx::state {

inline constexpr std::int64_t RECENT_RENDER_JOBS_LIMIT = 50;
// The owner given to a row whose owner column cannot be read: no account has it, so no resume ever drives it.
inline constexpr std::int64_t UNREADABLE_OWNER = std::numeric_limits<std::int64_t>::min();

// The identity queue rows are matched against: a user id, and the storage prefix that marks rows written before
// owner user ids existed.
struct RenderQueueOwner {
  std::optional<std::int64_t> user_id;
  std::string space_prefix;

  friend auto operator<=>(const RenderQueueOwner&, const RenderQueueOwner&) = default;
};

struct RenderQueueRow {
  std::string job_id;
  std::string idempotency_key;
  std::string dcc;
  std::string space_prefix;
  std::string payload_json;
  std::optional<std::string> package_job_id;
  std::string state = "pending";
  std::optional<std::int64_t> backend_job_id;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> owner_user_id;

  // A row with an owner user id belongs only to that user id; an older row without one belongs to the owner
  // whose space prefix it carries (never through an empty prefix).
  [[nodiscard]] bool owned_by(const RenderQueueOwner& owner) const;
  // Still "pending" and carrying some owner, so that a drive can tell whose it is.
  [[nodiscard]] bool is_drivable() const;
  [[nodiscard]] RenderQueueOwner owner() const { return {owner_user_id, space_prefix}; }

  friend bool operator==(const RenderQueueRow&, const RenderQueueRow&) = default;
};

// The account stamped on an in-flight row before any byte moved.
struct StampedOwner {
  std::optional<std::int64_t> user_id;
  std::string space_prefix;  // NULL reads as empty

  friend bool operator==(const StampedOwner&, const StampedOwner&) = default;
};
// No value: the row was never claimed (both owner columns NULL) and is never driven again.
using InflightOwner = std::optional<StampedOwner>;

struct InflightSubmitRow {
  std::string sid;
  std::string scene_name;
  std::optional<std::string> client_id;
  bool sid_derived = false;
  std::int64_t attempts = 1;
  std::optional<std::string> last_error;
  std::int64_t created_at = 0;
  InflightOwner owner;

  friend bool operator==(const InflightSubmitRow&, const InflightSubmitRow&) = default;
};

// The time limits of the render queue. One value, so tests can shorten them all; the defaults are the product's.
struct RenderTiming {
  std::chrono::milliseconds send{90'000};             // one create request, from the moment it begins
  std::chrono::milliseconds resolve_phase{60'000};    // all resolve requests of one run
  std::chrono::milliseconds resolve_request{30'000};  // one resolve request
  std::chrono::milliseconds commit_window{600'000};   // how long an uncertain send may still commit on the farm
  std::chrono::milliseconds follow_up{2'000};         // the follow-up when earlier copies were left unasked
  std::chrono::milliseconds qc_lookup{20'000};        // the QC lookup of the job list
};

// What this process knows about the keys it sent. Guarded by `SendTrackerSlot::mutex`; never held across a request.
struct SendTracker {
  using Instant = std::chrono::steady_clock::time_point;

  std::map<std::string, Instant> in_doubt;  // key -> when its last uncertain send began
  std::set<std::string> settled;            // a job was made under the key, or the farm refused it for good
  std::set<std::string> fresh;              // keys drawn by this process's enqueues
  std::set<std::pair<RenderQueueOwner, std::string>> cleared;  // earlier copies found not to block a send
  std::set<std::string> follow_ups;         // job ids with a follow-up drive waiting
  Instant started = std::chrono::steady_clock::now();

  // The later of the key's uncertain send and the process start: the farm may commit a send of the key until
  // the commit window after this instant has passed.
  [[nodiscard]] Instant commit_window_start(const std::string& key) const;
  [[nodiscard]] bool is_settled(const std::string& key) const { return settled.contains(key); }
  void clear_copy(const RenderQueueOwner& owner, const std::string& key) { cleared.emplace(owner, key); }
  void note_created(const std::string& key);
  // Only a key this process drew and never sent with an uncertain outcome: an older send may still commit.
  void note_refused(const std::string& key);
  void note_in_doubt(const std::string& key, Instant at);
};

struct SendTrackerSlot {
  std::mutex mutex;
  SendTracker tracker;
};

// One asynchronous lock per render job id, so that two sends of one row never overlap. Entries live as long as
// the process.
class SendLocks {
 public:
  [[nodiscard]] std::shared_ptr<api::AsyncGate> of(const std::string& job_id);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<api::AsyncGate>> gates_;
};

class RenderJobStore {
 public:
  [[nodiscard]] static Task<Result<std::shared_ptr<RenderJobStore>>> open(std::filesystem::path db_path);

  [[nodiscard]] const std::shared_ptr<SendLocks>& send_locks() const { return send_locks_; }
  [[nodiscard]] const std::shared_ptr<SendTrackerSlot>& send_tracker() const { return send_tracker_; }
  [[nodiscard]] RenderTiming timing() const {
    std::lock_guard lock(timing_mutex_);
    return timing_;
  }
  // Tests shorten the limits; the product keeps the defaults.
  void set_timing(RenderTiming timing) {
    std::lock_guard lock(timing_mutex_);
    timing_ = timing;
  }

  // ---- render submit queue ----
  // A row whose idempotency key is already stored is not inserted: the first row and its frozen body stay.
  [[nodiscard]] Task<Status> enqueue(RenderQueueRow row);
  [[nodiscard]] Task<Result<std::optional<RenderQueueRow>>> job(std::string job_id);
  // Every pending row, oldest first.
  [[nodiscard]] Task<Result<std::vector<RenderQueueRow>>> pending();
  // At most RECENT_RENDER_JOBS_LIMIT rows of the account, newest first: rows owned by the user id, and rows
  // without an owner whose non-empty space prefix is the account's.
  [[nodiscard]] Task<Result<std::vector<RenderQueueRow>>> recent_for_account(
      std::optional<std::int64_t> owner_user_id, std::string space_prefix);
  // Every copy enqueued for one plug-in submission, newest first.
  [[nodiscard]] Task<Result<std::vector<RenderQueueRow>>> by_package_job_id(std::string package_job_id);
  [[nodiscard]] Task<Result<std::vector<RenderQueueRow>>> copies_of_submission(std::string package_job_id);
  [[nodiscard]] Task<Result<std::optional<RenderQueueRow>>> latest_by_package_job_id(
      std::string package_job_id);
  // Whether a submitted row carries that farm job id (the job was submitted from this machine).
  [[nodiscard]] Task<Result<bool>> is_submitted_backend_job(std::int64_t backend_job_id);
  [[nodiscard]] Task<Result<std::set<std::int64_t>>> submitted_backend_ids();
  // Applies whatever the row's state.
  [[nodiscard]] Task<Status> mark_submitted(std::string job_id, std::int64_t backend_job_id);
  // The three below change only a pending row.
  [[nodiscard]] Task<Status> set_error(std::string job_id, std::string last_error);
  [[nodiscard]] Task<Status> mark_failed_permanent(std::string job_id, std::string last_error);
  [[nodiscard]] Task<Status> note_owner_mismatch(std::string job_id, std::string last_error);

  // ---- plug-in in-flight ledger ----
  // Whether the row was written: false when the sid belongs to another account's unsettled submission.
  [[nodiscard]] Task<Result<bool>> inflight_begin(std::string sid, std::string scene_name,
                                                  std::optional<std::string> client_id, bool sid_derived,
                                                  std::int64_t now,
                                                  std::optional<std::int64_t> owner_user_id);
  // Stamps the account once: only a row with no prefix yet and no other user id changes.
  [[nodiscard]] Task<Status> inflight_claim(std::string sid, std::optional<std::int64_t> owner_user_id,
                                            std::string owner_space_prefix);
  [[nodiscard]] Task<Result<std::optional<InflightSubmitRow>>> inflight_get(std::string sid);
  // Every in-flight row, oldest first.
  [[nodiscard]] Task<Result<std::vector<InflightSubmitRow>>> inflight_pending();
  // The row's attempts after one more; none when no row changed (the row is gone: another run answered it). Only
  // the resume at a start calls it.
  [[nodiscard]] Task<Result<std::optional<std::int64_t>>> inflight_bump(std::string sid, std::int64_t now);
  // Hands one attempt back; attempts never go below 1.
  [[nodiscard]] Task<Status> inflight_unbump(std::string sid, std::int64_t now);
  [[nodiscard]] Task<Status> inflight_note_error(std::string sid, std::string last_error, std::int64_t now);
  [[nodiscard]] Task<Status> inflight_finish(std::string sid);

 private:
  explicit RenderJobStore(std::shared_ptr<Pool> pool)
      : pool_(std::move(pool)),
        send_locks_(std::make_shared<SendLocks>()),
        send_tracker_(std::make_shared<SendTrackerSlot>()) {}

  [[nodiscard]] Task<Result<std::vector<RenderQueueRow>>> select_copies(std::string_view label,
                                                                        std::string package_job_id);

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<SendLocks> send_locks_;
  std::shared_ptr<SendTrackerSlot> send_tracker_;
  mutable std::mutex timing_mutex_;
  RenderTiming timing_;
};

}  // namespace vlx::state
