// The wall clocks of stored times and of the transfer job counter's fall-back seed.
#pragma once

#include <chrono>
#include <cstdint>

namespace vlx::state {

// Unix time in whole seconds; 0 when the clock reads before 1970. Every stored time of the back end uses it.
[[nodiscard]] inline std::uint64_t unix_secs_at(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Unix time in milliseconds (whole seconds times 1000 plus the truncated sub-second part); never 0, so that a
// counter seeded from it never hands out job-0: a clock before 1970 and a result of 0 both give 1.
[[nodiscard]] inline std::uint64_t unix_ms_at(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 1;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  const auto ms = static_cast<std::uint64_t>(secs.count()) * 1000u + static_cast<std::uint64_t>(nanos.count()) / 1000000u;
  return ms == 0 ? 1 : ms;
}

[[nodiscard]] inline std::uint64_t now_unix_secs() { return unix_secs_at(std::chrono::system_clock::now()); }
[[nodiscard]] inline std::uint64_t clock_ms() { return unix_ms_at(std::chrono::system_clock::now()); }

}  // namespace vlx::state
