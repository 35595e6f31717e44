// How both transfer engines retry a failed step (a part PUT, a single PUT, a project finalisation, a download chunk):
// a fixed number of attempts with a randomised, exponentially growing wait between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "error.hpp"
#include "runtime.hpp"

namespace vlx::transport {

struct RetryPolicy {
  std::uint64_t base_ms = 50;
  // The ceiling of the back-off window; at most 2^64 - 2, so that the window's size (cap + 1) fits in 64 bits.
  std::uint64_t max_ms = 20000;
  // Attempts including the first; 0 performs no attempt at all.
  std::uint32_t max_attempts = 8;
  // The next attempt starts at once.
  bool no_delay = false;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

// The policy both engines run with. Eight attempts with waits of at most 50, 100, ... 3200 ms between them ride out
// a storage hiccup of a few seconds; max_ms only binds from the tenth attempt on.
inline constexpr RetryPolicy kTransferRetryPolicy{50, 20000, 8, false};

// 64 random bits. The back-off draws from the operating system's random source: parts of many files fail together
// when the link drops, and a draw from a clock would send them back together.
using RandomSource = std::function<Result<std::uint64_t>()>;

// getrandom(2); its failure is an error, never a fall-back to predictable bits.
[[nodiscard]] Result<std::uint64_t> system_random_u64();

// The window's top: base_ms x 2^(attempt - 1), the exponent held at 20 for attempt 0 and from attempt 21 on, and
// max_ms when the product overflows or reaches max_ms.
[[nodiscard]] std::uint64_t backoff_cap_ms(std::uint64_t base_ms, std::uint64_t max_ms, std::uint32_t attempt);

// Full jitter: a uniform draw from 0 ..= the cap, in whole milliseconds. Fails only when the random source does.
[[nodiscard]] Result<std::chrono::milliseconds> retry_backoff(std::uint64_t base_ms, std::uint64_t max_ms,
                                                              std::uint32_t attempt,
                                                              const RandomSource& random = system_random_u64);

// What an attempt loop needs from outside: the random draw and the wait. Tests hand in their own so that they
// neither sleep nor depend on chance.
struct RetryEnv {
  RandomSource random = system_random_u64;
  // Suspends the calling task for the delay; the default waits on a timer of the task's executor.
  std::function<Task<void>(std::chrono::milliseconds)> sleep;
};

// Waits on a steady timer of the calling task's executor.
[[nodiscard]] Task<void> sleep_for(std::chrono::milliseconds delay);

// Runs `attempt(1)`, `attempt(2)`, ... up to the policy's max_attempts and answers the first success. After a
// failed attempt below the last it waits `retry_backoff` (unless no_delay). Answers the last attempt's error when
// every attempt failed, "no attempt allowed" when max_attempts is 0, and, when no back-off could be drawn, the last
// attempt's error (so its code still classifies the failure) under a line naming the random source's failure.
// Cancellation is the caller's business: a flag checked inside `attempt`; an attempt in progress and the waits are
// never cut short.
// Everything by value: the task may outlive the caller's temporaries.
template <typename T, typename Attempt>
[[nodiscard]] Task<Result<T>> run_attempts(RetryPolicy policy, RetryEnv env, Attempt attempt) {
  std::optional<Error> last;
  for (std::uint32_t n = 1; n <= policy.max_attempts; ++n) {
    Result<T> outcome = co_await attempt(n);
    if (outcome) co_return outcome;
    last = std::move(outcome.error());
    if (n >= policy.max_attempts || policy.no_delay) continue;
    auto delay = retry_backoff(policy.base_ms, policy.max_ms, n, env.random);
    if (!delay) {
      co_return tl::unexpected(std::move(*last).context(
          fmt::format("retries stopped after attempt {}: no back-off delay: {}", n, delay.error().chain())));
    }
    if (env.sleep) {
      co_await env.sleep(*delay);
    } else {
      co_await sleep_for(*delay);
    }
  }
  if (last) co_return tl::unexpected(std::move(*last));
  co_return tl::unexpected(Error::msg("no attempt allowed (max_attempts 0)"));
}

}  // namespace vlx::transport
