// The local render submit queue (`render_submission_jobs`) and the in-flight ledger of plug-in submissions
// (`plugin_submit_inflight`). Both carry the account a row belongs to; the statements' own guards keep one
// account's resume from driving another account's rows.
#pragma once

#include <cstdint>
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

#include "error.hpp"
#include "runtime.hpp"
#include "state/db.hpp"

namespace vlx::state {

inline constexpr std::int64_t RECENT_RENDER_JOBS_LIMIT = 50;
// The owner given to a row whose owner column cannot be read: no account has it, so no resume ever drives it.
inline constexpr std::int64_t UNREADABLE_OWNER = std::numeric_limits<std::int64_t>::min();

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

// The render queue's in-memory bookkeeping of the copies it sends. The store only creates these empty and
// shares them between its users; none of its operations reads or writes them.
struct RenderSendTimes {
  std::mutex mutex;
  std::unordered_map<std::string, std::int64_t> by_key;  // per-key times
  std::int64_t common = 0;                               // read as the later of a key's time and this
};
struct RenderSentPairs {
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> pairs;
};

class RenderJobStore {
 public:
  [[nodiscard]] static Task<Result<std::shared_ptr<RenderJobStore>>> open(std::filesystem::path db_path);

  [[nodiscard]] const std::shared_ptr<RenderSendTimes>& send_times() const { return send_times_; }
  [[nodiscard]] const std::shared_ptr<RenderSentPairs>& sent_pairs() const { return sent_pairs_; }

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
  // The row's attempts after one more; only the resume at a start calls it.
  [[nodiscard]] Task<Result<std::int64_t>> inflight_bump(std::string sid, std::int64_t now);
  // Hands one attempt back; attempts never go below 1.
  [[nodiscard]] Task<Status> inflight_unbump(std::string sid, std::int64_t now);
  [[nodiscard]] Task<Status> inflight_note_error(std::string sid, std::string last_error, std::int64_t now);
  [[nodiscard]] Task<Status> inflight_finish(std::string sid);

 private:
  explicit RenderJobStore(std::shared_ptr<Pool> pool)
      : pool_(std::move(pool)),
        send_times_(std::make_shared<RenderSendTimes>()),
        sent_pairs_(std::make_shared<RenderSentPairs>()) {}

  [[nodiscard]] Task<Result<std::vector<RenderQueueRow>>> select_copies(std::string_view label,
                                                                        std::string package_job_id);

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<RenderSendTimes> send_times_;
  std::shared_ptr<RenderSentPairs> sent_pairs_;
};

}  // namespace vlx::state
