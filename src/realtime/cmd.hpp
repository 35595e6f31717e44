// The front end's realtime channel: `realtime_subscribe` replays the signed-in user's stored jobs, then forwards
// every realtime event that concerns that user, for as long as the page that holds the channel is there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "error.hpp"
#include "ipc/call.hpp"
#include "realtime/broadcast.hpp"
#include "runtime.hpp"

namespace vlx::realtime {

// The job events of the current user's stored jobs (replayed), most recently updated first; empty without a
// current user id.
[[nodiscard]] Task<Result<std::vector<RealtimeEvent>>> live_jobs_for_user(AppContext& ctx);

// Subscribes first, then replays, then forwards in a task of its own: an update applied while the replay is read
// reaches the channel through the subscription (the front end ignores a seq it already holds), so nothing sent
// meanwhile is lost.
[[nodiscard]] Task<CmdResult<nlohmann::json>> realtime_subscribe(std::shared_ptr<AppContext> ctx, ipc::Channel channel);

// The loop of one subscription: runs until the broadcast closes or the channel's page is gone.
[[nodiscard]] Task<void> forward_realtime_events(std::shared_ptr<AppContext> ctx, ipc::Channel channel,
                                                 RealtimeReceiver receiver);

}  // namespace vlx::realtime
