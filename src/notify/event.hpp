// How a job update reads for notifications and the bell, and the notification listener: it marks and queues job
// updates for the notification driver, in memory only, and returns at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "async_queue.hpp"
#include "realtime/apply.hpp"
#include "state/bell_store.hpp"

namespace vlx::notify {

enum class JobClass : std::uint8_t { Failed, Completed, Deleted, Other };

// The status word, trimmed of Unicode white space, compared byte for byte: "JobFailed" and "JobCompletedNoOutput"
// are failed, "JobCompleted", "Completed" and "JobRenderFinished" completed, "UserDeleted" deleted; anything else
// (the empty word too) other.
[[nodiscard]] JobClass classify_job_event(std::string_view status);

// One update for the driver; never of class deleted, the job id always above 0.
struct DriverEvent {
  JobClass cls = JobClass::Other;
  std::int64_t job_id = 0;
  std::int64_t ts = 0;       // the update's own, 0 or less when it had none
  std::int64_t user_id = 0;  // the update's, else the bell's owner, else 0
  bool replayed = false;
};

using DriverQueue = QueueSender<DriverEvent>;

// A set of job ids that holds at most `limit`: adding to a full set empties it first.
class BoundedJobSet {
 public:
  explicit BoundedJobSet(std::size_t limit) : limit_(limit) {}
  void add(std::int64_t job_id);
  // Adds the id; whether it was not there before.
  bool add_new(std::int64_t job_id);
  // Whether the id was there.
  bool remove(std::int64_t job_id);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::int64_t> ids_;
  std::size_t limit_;
};

inline constexpr std::size_t kSeenFinishedLimit = 4096;

class NotifyJobListener final : public realtime::JobListener {
 public:
  NotifyJobListener(std::shared_ptr<DriverQueue> queue, std::shared_ptr<state::BellOwner> owner)
      : queue_(std::move(queue)), owner_(std::move(owner)) {}

  // Failed and completed updates are queued every time; an update of another class only for a job last seen
  // failed or completed, once.
  void on_job_update(const realtime::JobUpdate& update, bool replayed) override;
  // An account change reaches the driver through its owner check; nothing to do here.

 private:
  std::shared_ptr<DriverQueue> queue_;
  std::shared_ptr<state::BellOwner> owner_;
  BoundedJobSet seen_finished_{kSeenFinishedLimit};
};

}  // namespace vlx::notify
