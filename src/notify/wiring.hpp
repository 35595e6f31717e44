// Start-up of notifications and the bell: the bell's listener first, then the notification listener, and the
// notification driver spawned for the life of the process.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "bell/hook.hpp"
#include "notify/driver.hpp"
#include "realtime/apply.hpp"
#include "runtime.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::notify {

struct JobEventParts {
  std::shared_ptr<NotificationService> service;
  // Emits "bell-changed" with a null payload to the front end.
  std::function<void()> bell_changed;
  // Replaceable for tests; the system clock and today's local date otherwise.
  std::shared_ptr<NotifyClock> clock;
  LocalDate today;
};

struct JobEventListeners {
  std::shared_ptr<bell::BellHook> bell;
  std::shared_ptr<NotifyJobListener> notify;
  std::shared_ptr<NotifyDriver> driver;

  // In the order the realtime session calls them: the bell's, then the notification listener.
  [[nodiscard]] std::vector<std::shared_ptr<realtime::JobListener>> listeners() const { return {bell, notify}; }
};

// Builds both listeners and spawns `notify_driver` detached on `ex`.
[[nodiscard]] JobEventListeners start_job_event_listeners(const std::shared_ptr<AppContext>& ctx,
                                                          const asio::any_io_executor& ex, JobEventParts parts);

}  // namespace vlx::notify
