// The daily counters of OS notifications in notify_log: one row per local day and kind ("failed:<user>",
// "completed:<user>"), raised once for every notification handed to the OS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "runtime.hpp"
#include "state/db.hpp"

namespace vlx::notify {

// Adds 1 to (day, kind), making the row at 1; label "upsert notify_log".
[[nodiscard]] Task<Status> count_notification(state::Pool& pool, std::string day, std::string kind);

// The count of (day, kind), none without a row; label "select notify_log".
[[nodiscard]] Task<Result<std::optional<std::int64_t>>> notification_count(state::Pool& pool, std::string day,
                                                                            std::string kind);

// Deletes the days before `days` days ago; the number of rows deleted. Label "prune notify_log".
[[nodiscard]] Task<Result<std::int64_t>> prune_notify_log(state::Pool& pool, std::int64_t days);

}  // namespace vlx::notify
