/*
 * Joins the job listeners to the notification driver through a queue: the listener holds the
 * sending end, the driver's loop the receiving end. Listener and driver both take the owner from
 * the same bell store.
 */
#include "notify/wiring.hpp"

#include "context/app_context.hpp"
#include "i18n/ui_locale.hpp"

namespace vlx::notify {

JobEventListeners start_job_event_listeners(const std::shared_ptr<AppContext>& ctx, const asio::any_io_executor& ex,
                                            JobEventParts parts) {
  JobEventListeners out;
  bell::BellContext bell_ctx{ctx->bell, ctx->settings, ctx->api, transport::AsyncSemaphore::make(bell::kEnrichPermits),
                             std::move(parts.bell_changed)};
  out.bell = std::make_shared<bell::BellHook>(std::move(bell_ctx), ex);

  auto [sender, receiver] = make_queue<DriverEvent>(ex);
  out.notify = std::make_shared<NotifyJobListener>(std::move(sender), ctx->bell->owner());

  NotifyDriverParts driver_parts;
  // The condition is tested before the move, so a supplied clock is used and an empty one gives
  // way to the system clock built on the API's server clock.
  driver_parts.clock = parts.clock ? std::move(parts.clock)
                                   : std::make_shared<SystemNotifyClock>(ctx->api.server_clock());
  driver_parts.deliver = make_deliverer(std::move(parts.service));
  driver_parts.scenes = scene_lookup_over(ctx->api);
  driver_parts.today = parts.today ? std::move(parts.today) : LocalDate(&local_date_today);
  // Passed as a function, so the language is read when the driver asks, not fixed at start-up.
  driver_parts.os_language = [] { return i18n::machine_language(); };
  driver_parts.settings = ctx->settings;
  driver_parts.pool = ctx->notify_log->pool();
  driver_parts.owner = ctx->bell->owner();
  out.driver = std::make_shared<NotifyDriver>(std::move(driver_parts));
  asio::co_spawn(ex, notify_driver(out.driver, std::move(receiver)), asio::detached);
  return out;
}

}  // namespace vlx::notify
