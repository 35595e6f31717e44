// One OS notification from the driver's decision to the screen: the scene names of its jobs are looked up, the
// account is checked once more, the notification is handed to the deliverer and counted in notify_log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "notify/deliver.hpp"
#include "runtime.hpp"
#include "state/bell_store.hpp"
#include "state/db.hpp"

namespace vlx::notify {

// A job's scene name, or none.
using SceneLookup = std::function<Task<std::optional<std::string>>(std::int64_t job_id)>;
// Today's local date, "YYYY-MM-DD".
using LocalDate = std::function<std::string()>;

inline constexpr std::chrono::seconds kSceneLookupLimit{5};

// GET /render/{id} within `limit`: its "scene_name" trimmed when a non-blank string; none for anything else (a
// failed call, the limit running out, another answer). Logs nothing.
[[nodiscard]] Task<std::optional<std::string>> lookup_scene_name(api::ApiClient client, std::int64_t job_id,
                                                                 std::chrono::steady_clock::duration limit =
                                                                     kSceneLookupLimit);
[[nodiscard]] SceneLookup scene_lookup_over(api::ApiClient client);

// Today's date in the machine's time zone, through localtime_r.
[[nodiscard]] std::string local_date_today();

// What every send task shares.
struct SendContext {
  SceneLookup scenes;
  Deliverer deliver;
  std::shared_ptr<state::Pool> pool;  // notify_log
  LocalDate today;
  std::shared_ptr<state::BellOwner> owner;
};

struct SendJob {
  NotifyKind kind = NotifyKind::Failed;
  std::vector<std::int64_t> jobs;
  std::string title;
  std::int64_t account = 0;
};

// The body: a failed job's scene alone (none without one); for a batch "#<id>" or "#<id> <scene>" per named job,
// joined by " · ", with " …" after the third when there are more.
[[nodiscard]] std::optional<std::string> notification_body(NotifyKind kind,
                                                           const std::vector<std::int64_t>& jobs,
                                                           const std::vector<std::optional<std::string>>& scenes);

// The task body; never fails. Shows nothing and counts nothing when the account is no longer the bell's owner.
[[nodiscard]] Task<void> send_job_notification(SendContext ctx, SendJob job);

// Starts `send_job_notification` detached on `ex`.
void spawn_send(const asio::any_io_executor& ex, SendContext ctx, SendJob job);

}  // namespace vlx::notify
