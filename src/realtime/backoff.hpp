// The realtime session's durations and its jittered back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "runtime.hpp"

namespace vlx::realtime {

using Millis = std::chrono::milliseconds;

// Every duration of the session loop in one value, so that tests can shorten them all; production uses the
// defaults.
struct SessionTimings {
  // The longest wait for the hub's response head and for each next chunk of its stream. The service's hub must
  // send something (a comment line is enough) more often than this: a quiet stream is taken for a dead one.
  Millis stream_idle{28'000};
  // The poll window run after a token failure and after the third stream failure within `failure_window`.
  Millis poll_window{30'000};
  Millis poll_busy{5'000};   // the pause between polls that applied something
  Millis poll_quiet{30'000}; // the pause between polls that applied nothing
  Millis failure_window{30'000};
  // A stream the hub ends sooner than this after it opened counts as a failure: a hub that closes every stream at
  // once must meet the back-off, not a reconnect loop.
  Millis short_stream{30'000};
  // The back-off base: unit × 2^attempts for attempts 0 to 5, `backoff_cap` from 6 on.
  Millis backoff_unit{1'000};
  Millis backoff_cap{60'000};
  // The renewal of a token without a usable expiry.
  std::chrono::seconds default_renewal{720};
};

// Spreads retries of many clients: a duration in, a shorter or equal one out.
class Jitter {
 public:
  virtual ~Jitter() = default;
  [[nodiscard]] virtual Millis jitter(Millis duration) = 0;
};

// Any whole number of milliseconds from 0 to the duration, drawn from the operating system's random source;
// the duration unchanged when the source fails.
class FullJitter final : public Jitter {
 public:
  [[nodiscard]] Millis jitter(Millis duration) override;
};

// The back-off base for `attempts`.
[[nodiscard]] Millis backoff_base(const SessionTimings& timings, std::uint32_t attempts);

// Sleeps `jitter`(base).
[[nodiscard]] Task<void> realtime_backoff(const SessionTimings& timings, Jitter& jitter, std::uint32_t attempts);

// Sleeps `duration` on the calling coroutine's executor.
[[nodiscard]] Task<void> sleep_for(Millis duration);

}  // namespace vlx::realtime
