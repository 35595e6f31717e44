// Racing one wait of the realtime session against the running cycle's renewal deadline. Only waits are raced:
// applying an event is never cut short, so an update that was stored is always announced too.
#pragma once

#include <chrono>
#include <optional>

#include "error.hpp"
#include "race.hpp"
#include "runtime.hpp"

namespace vlx::realtime {

// Carried by the error of a request abandoned for the renewal.
class RenewalDueCause : public ErrorCause {};

// The task's result, or none when `deadline` came first (the task is then cancelled).
template <typename T>
Task<std::optional<T>> until(std::optional<std::chrono::steady_clock::time_point> deadline, Task<T> task) {
  if (!deadline) co_return co_await std::move(task);
  if (std::chrono::steady_clock::now() >= *deadline) co_return std::nullopt;
  co_return co_await within(*deadline, std::move(task));
}

}  // namespace vlx::realtime
