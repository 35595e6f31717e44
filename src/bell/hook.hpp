// The bell's job listener and its worker. The listener turns failed updates into JobFailed events and a job's first
// update of another class after it into a JobActive event, in memory only; the one worker task, started by the
// first event, writes the items, retires the key of a job that runs again, tells the front end ("bell-changed")
// and starts the enrichment of each new item.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/api_client.hpp"
#include "async_queue.hpp"
#include "notify/event.hpp"
#include "realtime/apply.hpp"
#include "runtime.hpp"
#include "state/app_settings.hpp"
#include "state/bell_store.hpp"
#include "transport/async_semaphore.hpp"

namespace vlx::bell {

struct JobFailed {
  std::int64_t job_id = 0;
  std::int64_t owner = 0;
  std::int64_t at = 0;
};
struct JobActive {
  std::int64_t job_id = 0;
};
using BellEvent = std::variant<JobFailed, JobActive>;

inline constexpr std::uint32_t kEnrichPermits = 2;

// What the worker and the enrichments share.
struct BellContext {
  std::shared_ptr<state::BellStore> bell;
  std::shared_ptr<state::AppSettingsStore> settings;
  api::ApiClient api;
  // At most two enrichments talk to the service at once.
  std::shared_ptr<transport::AsyncSemaphore> enrich_permits = transport::AsyncSemaphore::make(kEnrichPermits);
  // Emits "bell-changed"; empty where there is no front end.
  std::function<void()> changed;
};

void notify_bell_changed(const BellContext& ctx);

class BellHook final : public realtime::JobListener {
 public:
  BellHook(BellContext ctx, asio::any_io_executor ex);

  void on_job_update(const realtime::JobUpdate& update, bool replayed) override;
  // The bell's part of a forced sign-out: `clear_bell_owner`.
  [[nodiscard]] Task<void> on_forced_sign_out() override;

  // Starts the worker on first use, then queues the event; after the worker has ended events are dropped.
  void dispatch_bell_event(BellEvent event);

 private:
  BellContext ctx_;
  asio::any_io_executor ex_;
  std::shared_ptr<QueueSender<BellEvent>> sender_;
  std::mutex slot_mutex_;
  std::optional<QueueReceiver<BellEvent>> receiver_slot_;
  notify::BoundedJobSet active_jobs_{notify::kSeenFinishedLimit};
};

// Handles one event after the other until the queue ends; a failed event is logged and the next one taken.
[[nodiscard]] Task<void> bell_worker(BellContext ctx, QueueReceiver<BellEvent> events);
// Runs the worker to its end and says how it ended; nothing is restarted.
[[nodiscard]] Task<void> supervise_bell_worker(BellContext ctx, QueueReceiver<BellEvent> events);

// Adds the scene and the failure reason the service knows to a new item; one permit of `enrich_permits` held
// throughout. Logs its failure only.
[[nodiscard]] Task<void> enrich_bell_item(BellContext ctx, std::int64_t id, std::int64_t job_id,
                                          nlohmann::json params);

}  // namespace vlx::bell
