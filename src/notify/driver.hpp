// The notification driver: one task for the life of the process that reads the listener's queue and decides
// which OS notifications go out. A failed job is announced at once, once; finished jobs are gathered for 600 s
// from the first and announced together, at most three such batches a local day per account. Nothing goes out
// while the v2 interface is off, notifications are off, the job is another account's, or the event is older than
// 900 s. Each notification is then sent by a task of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/server_clock.hpp"
#include "async_queue.hpp"
#include "notify/event.hpp"
#include "notify/send.hpp"
#include "runtime.hpp"
#include "state/app_settings.hpp"
#include "state/bell_store.hpp"
#include "state/db.hpp"

namespace vlx::notify {

// The driver's time, replaceable so that batches, ages and days can be driven by a test.
class NotifyClock {
 public:
  virtual ~NotifyClock() = default;
  // Time since the clock was made, monotonic.
  [[nodiscard]] virtual std::chrono::nanoseconds monotonic_now() const = 0;
  // Completes once `monotonic_now` has reached `at`.
  [[nodiscard]] virtual Task<void> sleep_until(std::chrono::nanoseconds at) = 0;
  // Wall-clock Unix seconds with the service clock's offset.
  [[nodiscard]] virtual std::int64_t now_unix() const = 0;
};

class SystemNotifyClock final : public NotifyClock {
 public:
  explicit SystemNotifyClock(std::shared_ptr<const api::ServerClock> server) : server_(std::move(server)) {}
  [[nodiscard]] std::chrono::nanoseconds monotonic_now() const override;
  [[nodiscard]] Task<void> sleep_until(std::chrono::nanoseconds at) override;
  [[nodiscard]] std::int64_t now_unix() const override;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::shared_ptr<const api::ServerClock> server_;
};

// Job ids in arrival order, at most 512: the oldest goes when a new one comes to a full list.
class RecentJobs {
 public:
  static constexpr std::size_t kLimit = 512;
  // False (and nothing changes) when the id is there already.
  bool remember(std::int64_t job_id);
  void forget(std::int64_t job_id);
  void clear() { ids_.clear(); }
  [[nodiscard]] std::size_t size() const { return ids_.size(); }

 private:
  std::deque<std::int64_t> ids_;
};

inline constexpr std::chrono::seconds kBatchWindow{600};
inline constexpr std::int64_t kMaxEventAgeSecs = 900;
inline constexpr std::int64_t kDailyBatchCap = 3;
inline constexpr std::int64_t kNotifyLogDays = 30;

struct PendingBatch {
  std::vector<std::int64_t> jobs;
  std::chrono::nanoseconds deadline{};
};

// What the driver is built with at start-up.
struct NotifyDriverParts {
  std::shared_ptr<NotifyClock> clock;
  Deliverer deliver;
  SceneLookup scenes;
  LocalDate today;
  std::function<std::optional<std::string>()> os_language;
  std::shared_ptr<state::AppSettingsStore> settings;
  std::shared_ptr<state::Pool> pool;  // notify_log
  std::shared_ptr<state::BellOwner> owner;
};

// The driver's state, owned by its task alone. `handle` and `flush` are the two steps of its loop.
class NotifyDriver {
 public:
  explicit NotifyDriver(NotifyDriverParts parts) : parts_(std::move(parts)) {}

  [[nodiscard]] Task<void> handle(DriverEvent event);
  // The batch timer fired: a batch whose deadline has come is sent, dropped as capped or dropped as disabled.
  [[nodiscard]] Task<void> flush();

  [[nodiscard]] const std::optional<PendingBatch>& batch() const { return batch_; }
  // Send tasks started so far.
  [[nodiscard]] std::uint64_t sends_started() const { return sends_started_; }
  [[nodiscard]] const std::shared_ptr<NotifyClock>& clock_handle() const { return parts_.clock; }

 private:
  struct DriverSettings {
    bool enabled = false;
    bool failed = false;
    bool completed = false;
  };
  // None: skip (the v2 interface is off, or the settings are unreadable).
  [[nodiscard]] Task<std::optional<DriverSettings>> read_driver_settings();
  // The bell's owner now; an account change drops the recent lists and the batch.
  std::optional<std::int64_t> sync_account();
  Task<void> prune_once();
  void start_send(const asio::any_io_executor& ex, NotifyKind kind, std::vector<std::int64_t> jobs, std::string title,
                  std::int64_t account);

  NotifyDriverParts parts_;
  RecentJobs failed_recent_;
  RecentJobs completed_recent_;
  std::optional<PendingBatch> batch_;
  std::optional<std::int64_t> last_account_;
  bool pruned_ = false;
  std::uint64_t sends_started_ = 0;
};

// The task: until the queue ends, the batch timer (served first when both are ready) or the next event.
[[nodiscard]] Task<void> notify_driver(std::shared_ptr<NotifyDriver> driver, QueueReceiver<DriverEvent> events);

}  // namespace vlx::notify
