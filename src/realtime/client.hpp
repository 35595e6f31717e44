// The realtime session: the one long-running task that keeps the signed-in user's jobs live. Each cycle it takes
// a subscriber token from the service, catches up over REST, opens the hub's event stream and applies its events,
// renews the token before it expires, falls back to polling while the stream keeps failing, and backs off before
// each new attempt. It never ends; sign-ins and sign-outs only end the current stream (the session epoch).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/api_client.hpp"
#include "realtime/apply.hpp"
#include "realtime/backoff.hpp"
#include "runtime.hpp"
#include "state/realtime_store.hpp"

namespace vlx::realtime {

// The answer of the token request.
struct MercureToken {
  std::string token;
  std::string hub_url;
  std::string topic;
  std::int64_t exp = 0;
};

// The entity tag of the last successful "/jobs/updates" answer; in memory only.
class EtagSlot {
 public:
  [[nodiscard]] std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return tag_;
  }
  void set(std::string tag) {
    std::lock_guard lock(mutex_);
    tag_ = std::move(tag);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> tag_;
};

struct RealtimeClient {
  api::ApiClient api;
  std::shared_ptr<state::RealtimeStore> store;
  std::shared_ptr<ApplyContext> apply;
  std::shared_ptr<EtagSlot> etag = std::make_shared<EtagSlot>();
  std::shared_ptr<Jitter> jitter = std::make_shared<FullJitter>();
  SessionTimings timings{};
  // Unix seconds (token expiry) and the monotonic clock (failure window, a stream's life).
  std::function<std::uint64_t()> unix_now{};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // A hub reached over plain http on the loopback address: test builds only (the release build's service is
  // https, and so must its hub be).
  bool allow_plain_loopback_hub = false;

  // The running cycle's renewal deadline; the waits of the cycle (requests, stream reads) end there. Written and
  // read by the session task alone.
  std::optional<std::chrono::steady_clock::time_point> renew_at{};
};

// POST "/realtime/mercure-token" {} with the signed-in user's access token.
[[nodiscard]] Task<api::ApiResult<MercureToken>> request_mercure_token(const api::ApiClient& api);

// The renewal delay of a token: 80 % of its remaining life (at least 1 s, whole seconds), or the default when it
// has no expiry or one already passed.
[[nodiscard]] std::chrono::seconds renewal_delay(std::int64_t exp, std::uint64_t now, std::chrono::seconds fallback);

// The hub's subscription URL with "topic" appended to its query; an error for a URL that is not https (or plain
// http to the loopback address when `allow_plain_loopback`).
[[nodiscard]] Result<std::string> subscription_url(std::string_view hub_url, std::string_view topic,
                                                   bool allow_plain_loopback);

// Polls the job feed for `timings.poll_window`: every `poll_busy` while updates arrive, else every `poll_quiet`.
[[nodiscard]] Task<void> realtime_poll_window(RealtimeClient& client);

// Never returns.
[[nodiscard]] Task<void> realtime_session(RealtimeClient client);

// How one cycle of the session ended (exposed for tests of the loop's decisions).
enum class CycleEnd : std::uint8_t {
  Clean,          // renewal due, epoch moved, a stream the hub ended after `short_stream`: the next cycle at once
  StreamFailure,  // no stream, a bad answer, a silent or broken stream, one the hub ended within `short_stream`
};

}  // namespace vlx::realtime
