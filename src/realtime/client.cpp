#include "realtime/client.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "api/errors.hpp"
#include "http_proxy/url.hpp"
#include "ipc/json_read.hpp"
#include "log.hpp"
#include "state/clock.hpp"
#include "realtime/deadline.hpp"
#include "realtime/event.hpp"
#include "realtime/poll.hpp"
#include "realtime/sse.hpp"

namespace vlx::api {

// The token answer: an object with "token", "hub_url" (or "hubUrl"), "topic" and an optional integer "exp", or an
// array of the same values in that order.
template <>
struct Decoder<realtime::MercureToken> {
  static ReadResult<realtime::MercureToken> decode(const JsonIn& in) {
    realtime::MercureToken out;
    if (in.value.is_array()) {
      const std::size_t n = in.value.size();
      if (n < 3) return tl::unexpected(array_too_short(n, "MercureToken", 4));
      if (n > 4) return tl::unexpected(array_too_long(n));
      VLX_READ(out.token, api::decode<std::string>(in.element(0)));
      VLX_READ(out.hub_url, api::decode<std::string>(in.element(1)));
      VLX_READ(out.topic, api::decode<std::string>(in.element(2)));
      if (n == 4) VLX_READ(out.exp, api::decode<std::int64_t>(in.element(3)));
      return out;
    }
    auto f = Fields::of(in, "MercureToken");
    if (!f) return tl::unexpected(std::move(f.error()));
    VLX_READ(out.token, f->required<std::string>({"token"}));
    VLX_READ(out.hub_url, f->required<std::string>({"hub_url", "hubUrl"}));
    VLX_READ(out.topic, f->required<std::string>({"topic"}));
    auto exp = f->find({"exp"});
    if (!exp) return tl::unexpected(std::move(exp.error()));
    if (*exp) VLX_READ(out.exp, api::decode<std::int64_t>(**exp));
    return out;
  }
};

}  // namespace vlx::api

namespace vlx::realtime {

namespace {

using Clock = std::chrono::steady_clock;

bool is_event_stream(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string lower(*content_type);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  std::string_view view(lower);
  while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
  if (!view.starts_with("text/event-stream")) return false;
  view.remove_prefix(std::string_view("text/event-stream").size());
  return view.empty() || view.front() == ';' || view.front() == ' ' || view.front() == '\t';
}

bool session_gone(const api::ApiError& error) {
  const CmdError* cmd = error.cmd();
  return cmd != nullptr && (cmd->code == "auth.expired" || cmd->code == "auth.reuse-detected");
}

// Applies the job updates gathered so far (and empties `updates`); false when the session changed since the stream
// opened, in which case nothing is applied.
Task<bool> apply_gathered(RealtimeClient& client, std::uint64_t epoch, std::vector<JobUpdate>& updates) {
  if (updates.empty()) co_return true;
  if (client.api.session_epoch() != epoch) co_return false;
  (void)co_await apply_job_updates(*client.apply, std::exchange(updates, {}), false);
  co_return true;
}

// Steps 6 to 9 of one cycle: the catch-up, then the stream until it ends, fails, the epoch moves or the renewal
// comes due.
Task<CycleEnd> run_cycle(RealtimeClient& client, const MercureToken& token, std::uint64_t epoch) {
  const auto renewal_passed = [&] { return client.renew_at && Clock::now() >= *client.renew_at; };

  // Reconcile before live: a failed catch-up never keeps the stream from opening.
  api::ApiResult<std::uint64_t> caught_up = std::uint64_t{0};
  auto cursor = co_await client.store->read_cursor();
  if (!cursor) {
    caught_up = api::api_fail(std::move(cursor.error()));
  } else if (*cursor == 0) {
    const std::uint64_t generation = co_await client.store->owner();
    caught_up = co_await fetch_active_jobs(client, generation);
  } else {
    caught_up = co_await poll_job_updates(client);
  }
  if (renewal_passed()) co_return CycleEnd::Clean;
  if (!caught_up) {
    VLX_WARN_F(log::fields("error", caught_up.error().chain()), "reconcile-before-live failed: {}",
               caught_up.error().chain());
  }
  if (client.api.session_epoch() != epoch) co_return CycleEnd::Clean;

  auto url = subscription_url(token.hub_url, token.topic, client.allow_plain_loopback_hub);
  if (!url) {
    VLX_DEBUG_F(log::fields("error", url.error().chain()), "realtime: hub URL refused");
    co_return CycleEnd::StreamFailure;
  }
  http::Request request;
  request.method = http::Method::Get;
  request.url = std::move(*url);
  // The subscriber token, not the service's access token; request headers are never logged.
  request.headers = {{"Accept", "text/event-stream"}, {"Authorization", "Bearer " + token.token}};
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(client.timings.stream_idle);
  http::StreamOptions options;
  options.head_timeout = std::max(idle, std::chrono::seconds(1));
  options.idle_timeout = std::max(idle, std::chrono::seconds(1));
  auto opened = co_await until(client.renew_at, client.api.http()->open(std::move(request), options));
  if (!opened) co_return CycleEnd::Clean;
  if (!*opened) co_return CycleEnd::StreamFailure;
  http::Stream stream = std::move(**opened);
  if (stream.status() < 200 || stream.status() > 299) co_return CycleEnd::StreamFailure;
  // A proxy's login page or a hub that answers something else with 200 is no stream: counted as a failure, so it
  // backs off instead of asking for tokens in a tight loop.
  if (!is_event_stream(stream.header("content-type"))) co_return CycleEnd::StreamFailure;
  const auto opened_at = client.now();

  SseParser parser;
  std::vector<SseEvent> decoded;  // kept from chunk to chunk: its events' strings keep their room
  std::vector<JobUpdate> updates;
  for (;;) {
    auto next = co_await until(client.renew_at, stream.next());
    if (!next) co_return CycleEnd::Clean;
    if (!*next) co_return CycleEnd::StreamFailure;
    if (!**next) {
      // A hub (or a proxy before it) that ends every stream soon after it opens would otherwise have us ask for a
      // token, catch up and open the stream again without a pause, over and over: such an end backs off as a
      // failure does. A stream that lived its while ended cleanly, and the next one opens at once.
      co_return client.now() - opened_at < client.timings.short_stream ? CycleEnd::StreamFailure : CycleEnd::Clean;
    }
    if (client.api.session_epoch() != epoch) {
      VLX_DEBUG("realtime: session ended \u2014 closing the SSE stream");
      co_return CycleEnd::Clean;
    }
    auto count = parser.feed_into(***next, decoded);
    if (!count) {
      VLX_DEBUG_F(log::fields("error", count.error().chain()), "realtime: event stream refused");
      co_return CycleEnd::StreamFailure;
    }
    // The job updates of one read are stored in one database job; any other event first lets those before it
    // through, so everything is applied in the order it came. Applied to its end whatever the renewal timer does
    // meanwhile: a stored update is always announced.
    for (std::size_t i = 0; i < *count; ++i) {
      const SseEvent& sse = decoded[i];
      auto parsed = ipc::parse_strict(sse.data);
      if (!parsed) continue;
      nlohmann::json payload = std::move(parsed->value);
      auto event = parse_realtime_event(sse.event, payload);
      if (!event) continue;
      if (auto* update = std::get_if<JobUpdate>(&*event)) {
        updates.push_back(std::move(*update));
        continue;
      }
      if (!co_await apply_gathered(client, epoch, updates)) co_return CycleEnd::Clean;
      if (client.api.session_epoch() != epoch) co_return CycleEnd::Clean;
      (void)co_await apply_realtime_event(*client.apply, std::move(*event), false);
    }
    if (!co_await apply_gathered(client, epoch, updates)) co_return CycleEnd::Clean;
  }
}

}  // namespace

Task<api::ApiResult<MercureToken>> request_mercure_token(const api::ApiClient& api) {
  auto answer = co_await api.post_json("/realtime/mercure-token", nlohmann::json::object(), true);
  if (!answer) co_return api::api_fail(std::move(answer.error()));
  co_return api::decode_data_answer<MercureToken>(*answer);
}

std::chrono::seconds renewal_delay(std::int64_t exp, std::uint64_t now, std::chrono::seconds fallback) {
  if (exp <= 0 || static_cast<std::uint64_t>(exp) <= now) return fallback;
  const double remaining = static_cast<double>(static_cast<std::uint64_t>(exp) - now);
  const double delay = std::max(1.0, 0.8 * remaining);
  return std::chrono::seconds(static_cast<std::int64_t>(delay));
}

Result<std::string> subscription_url(std::string_view hub_url, std::string_view topic, bool allow_plain_loopback) {
  // Read as a request would read it: "http://127.0.0.1:@evil.example/" names evil.example, not the loopback host.
  const auto origin = http::origin_of(hub_url);
  if (!origin || (origin->scheme != "https" && origin->scheme != "http")) {
    return fail("realtime hub URL must be https");
  }
  if (origin->scheme == "http") {
    if (!allow_plain_loopback) return fail("realtime hub URL must be https");
    if (origin->host != "127.0.0.1" && origin->host != "localhost" && origin->host != "[::1]") {
      return fail("realtime hub URL must be https (plain http only to the loopback address)");
    }
  }
  const std::size_t authority = hub_url.find("://") + 3;
  if (origin->host.empty() || authority >= hub_url.size() || hub_url.find_first_of("/?#", authority) == authority) {
    return fail("realtime hub URL has no host");
  }
  std::string url(hub_url.substr(0, hub_url.find('#')));
  const std::string pair = http::form_urlencode({{"topic", std::string(topic)}});
  if (url.find('?') == std::string::npos) {
    url += "?" + pair;
  } else if (url.back() == '?' || url.back() == '&') {
    url += pair;
  } else {
    url += "&" + pair;
  }
  return url;
}

Task<void> realtime_poll_window(RealtimeClient& client) {
  const auto deadline = Clock::now() + client.timings.poll_window;
  for (;;) {
    auto applied = co_await poll_job_updates(client);
    const std::uint64_t count = applied ? *applied : 0;
    const auto now = Clock::now();
    if (now >= deadline) co_return;
    const auto remaining = std::chrono::duration_cast<Millis>(deadline - now);
    const Millis cap = count > 0 ? client.timings.poll_busy : client.timings.poll_quiet;
    co_await sleep_for(remaining < cap ? remaining : cap);
  }
}

Task<void> realtime_session(RealtimeClient client) {
  std::uint32_t attempts = 0;
  std::deque<Clock::time_point> recent_failures;
  const auto next_attempt = [&] {
    if (attempts < std::numeric_limits<std::uint32_t>::max()) ++attempts;
  };
  for (;;) {
    const std::uint64_t epoch = client.api.session_epoch();
    auto token = co_await request_mercure_token(client.api);
    if (!token) {
      if (session_gone(token.error()) && client.apply && client.apply->events) {
        client.apply->events->send(RealtimeEvent::force_logout(LogoutReason::Expired));
      }
      co_await realtime_poll_window(client);
      co_await realtime_backoff(client.timings, *client.jitter, attempts);
      next_attempt();
      continue;
    }

    const std::uint64_t now_unix = client.unix_now ? client.unix_now() : state::now_unix_secs();
    const auto delay = renewal_delay(token->exp, now_unix, client.timings.default_renewal);
    client.renew_at = Clock::now() + delay;
    const CycleEnd end = co_await run_cycle(client, *token, epoch);
    client.renew_at.reset();

    switch (end) {
      case CycleEnd::Clean:
        attempts = 0;
        break;
      case CycleEnd::StreamFailure: {
        const auto now = client.now();
        recent_failures.push_back(now);
        while (!recent_failures.empty() && now - recent_failures.front() > client.timings.failure_window) {
          recent_failures.pop_front();
        }
        if (recent_failures.size() >= 3) co_await realtime_poll_window(client);
        co_await realtime_backoff(client.timings, *client.jitter, attempts);
        next_attempt();
        break;
      }
    }
  }
}

}  // namespace vlx::realtime
