/*
 * Works out how long to wait before a retry and sleeps that long: the exponential base goes
 * through the caller's jitter, and the result to the timer.
 */
#include "realtime/backoff.hpp"

#include <sys/random.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vlx::realtime {

Millis FullJitter::jitter(Millis duration) {
  // A negative duration becomes 0 before the unsigned conversion, which would otherwise wrap to a
  // huge range.
  const auto m = static_cast<std::uint64_t>(std::max<Millis::rep>(duration.count(), 0));
  if (m == 0) return Millis{0};
  std::uint64_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return duration;
  // The + 1 keeps the full duration reachable: 1000 gives 0 to 1000.
  return Millis{static_cast<Millis::rep>(r % (m + 1))};
}

Millis backoff_base(const SessionTimings& timings, std::uint32_t attempts) {
  // With the defaults, 5 attempts give 32 s and 6 give 60 s; the early return also keeps the shift
  // small.
  if (attempts >= 6) return timings.backoff_cap;
  return timings.backoff_unit * (std::int64_t{1} << attempts);
}

Task<void> sleep_for(Millis duration) {
  if (duration.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // Takes the timer's error, so an aborted wait returns instead of throwing.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

Task<void> realtime_backoff(const SessionTimings& timings, Jitter& jitter, std::uint32_t attempts) {
  co_await sleep_for(jitter.jitter(backoff_base(timings, attempts)));
}

}  // namespace vlx::realtime
