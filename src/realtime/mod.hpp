// Wiring of the realtime channel at start-up: the apply context with its listeners and hook, and the one session
// task for the life of the process.
#pragma once

#include <memory>
#include <vector>

#include "context/app_context.hpp"
#include "realtime/apply.hpp"
#include "realtime/client.hpp"
#include "runtime.hpp"

namespace vlx::realtime {

// The apply context over the shared context's store, broadcast, session and owner slots. Listeners are told in
// the order given (the bell's first, then the notification driver's).
[[nodiscard]] std::shared_ptr<ApplyContext> build_apply_context(const std::shared_ptr<AppContext>& ctx,
                                                               asio::thread_pool& blocking,
                                                               std::vector<std::shared_ptr<JobListener>> listeners,
                                                               std::shared_ptr<AutoDownloadHook> hook);

// The session's client over the same store and apply context. A hub over plain http to the loopback address is
// accepted only when the service itself is reached that way (the test builds).
[[nodiscard]] RealtimeClient build_realtime_client(const std::shared_ptr<AppContext>& ctx,
                                                   std::shared_ptr<ApplyContext> apply);

// Starts `realtime_session` as a detached task; nothing stops or restarts it.
void start_realtime_session(asio::any_io_executor ex, RealtimeClient client);

}  // namespace vlx::realtime
