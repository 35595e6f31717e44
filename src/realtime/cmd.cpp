#include "realtime/cmd.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace vlx::realtime {

namespace {

Task<void> send_replay(AppContext& ctx, const ipc::Channel& channel) {
  auto rows = co_await live_jobs_for_user(ctx);
  if (!rows) co_return;
  for (const auto& event : *rows) channel.send(event.to_json());
}

}  // namespace

Task<Result<std::vector<RealtimeEvent>>> live_jobs_for_user(AppContext& ctx) {
  std::vector<RealtimeEvent> out;
  const auto user_id = ctx.api.cached_user_id();
  if (!user_id) co_return out;
  auto rows = co_await ctx.realtime->live_jobs_for_user(*user_id);
  if (!rows) co_return tl::unexpected(std::move(rows.error()));
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(RealtimeEvent::replay_of(row));
  co_return out;
}

Task<void> forward_realtime_events(std::shared_ptr<AppContext> ctx, ipc::Channel channel, RealtimeReceiver receiver) {
  // A send to a page that is gone fails nowhere, so the loop would outlive every reload: it ends with the page.
  channel.on_close(receiver.stopper());
  for (;;) {
    auto received = co_await receiver.recv();
    if (channel.closed()) co_return;
    if (auto* event = std::get_if<RealtimeEvent>(&received)) {
      if (const auto* job = std::get_if<RealtimeEvent::Job>(&event->value)) {
        // Job events only for the account whose token is cached now; none while no user id is known.
        const auto user_id = ctx->api.cached_user_id();
        if (!user_id || *user_id != job->update.user_id) continue;
      }
      channel.send(event->to_json());
    } else if (std::holds_alternative<RealtimeReceiver::Lagged>(received)) {
      // Values were lost: the stored state tells the front end everything it may have missed.
      co_await send_replay(*ctx, channel);
    } else {
      co_return;
    }
  }
}

Task<CmdResult<nlohmann::json>> realtime_subscribe(std::shared_ptr<AppContext> ctx, ipc::Channel channel) {
  auto ex = co_await asio::this_coro::executor;
  RealtimeReceiver receiver = ctx->realtime_events->subscribe(ex);
  auto rows = co_await live_jobs_for_user(*ctx);
  if (!rows) co_return tl::unexpected(CmdError::from_error(std::move(rows.error())));
  for (const auto& event : *rows) channel.send(event.to_json());
  auto forward = forward_realtime_events(ctx, channel, std::move(receiver));
  asio::co_spawn(ex, std::move(forward), asio::detached);
  co_return nlohmann::json(nullptr);
}

}  // namespace vlx::realtime
