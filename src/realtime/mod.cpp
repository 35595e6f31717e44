/*
 * Assembles the realtime channel from the shared application context and launches its session on
 * an executor. The apply context and the client share one store, so what one writes the other
 * sees.
 */
#include "realtime/mod.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vlx::realtime {

std::shared_ptr<ApplyContext> build_apply_context(const std::shared_ptr<AppContext>& ctx, asio::thread_pool& blocking,
                                                 std::vector<std::shared_ptr<JobListener>> listeners,
                                                 std::shared_ptr<AutoDownloadHook> hook) {
  auto apply = std::make_shared<ApplyContext>();
  apply->listeners = std::move(listeners);
  apply->store = ctx->realtime;
  apply->events = ctx->realtime_events;
  apply->token_store = ctx->token_store;
  // Kept as a plain pointer, so the pool must outlive the apply context.
  apply->blocking = &blocking;
  apply->auto_download = std::move(hook);
  apply->sign_out = ctx->api;
  apply->owner_slots = OwnerSlots{ctx->recorder, ctx->current_account};
  apply->access_cache = ctx->api;
  return apply;
}

RealtimeClient build_realtime_client(const std::shared_ptr<AppContext>& ctx, std::shared_ptr<ApplyContext> apply) {
  RealtimeClient client{.api = ctx->api, .store = ctx->realtime, .apply = std::move(apply)};
  const std::string_view base = ctx->api.base_url();
  client.allow_plain_loopback_hub = base.starts_with("http://127.0.0.1:") || base.starts_with("http://localhost:");
  return client;
}

void start_realtime_session(asio::any_io_executor ex, RealtimeClient client) {
  auto session = realtime_session(std::move(client));
  // With `detached` the task's result is dropped, and so is an exception that ends it.
  asio::co_spawn(ex, std::move(session), asio::detached);
}

}  // namespace vlx::realtime
