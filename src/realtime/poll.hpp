// The REST side of the realtime channel: the catch-up through the job feed ("/jobs/updates" after the cursor) or
// the snapshot of active jobs ("/jobs/active") when there is no cursor yet. Every event goes through the same
// parse and apply as the stream's; the cursor moves only here.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "realtime/client.hpp"
#include "runtime.hpp"

namespace vlx::realtime {

// The number of events applied (newer than their job's stored state).
[[nodiscard]] Task<api::ApiResult<std::uint64_t>> poll_job_updates(RealtimeClient& client);
[[nodiscard]] Task<api::ApiResult<std::uint64_t>> fetch_active_jobs(RealtimeClient& client, std::uint64_t generation);
// Applies one page, each event under the store's lock; stops quietly when the owner generation moved.
[[nodiscard]] Task<api::ApiResult<std::uint64_t>> apply_active_snapshot(RealtimeClient& client,
                                                                      std::vector<nlohmann::json> events,
                                                                      std::uint64_t generation, bool replayed);

// The error of a request abandoned because the cycle's renewal came due.
[[nodiscard]] bool is_renewal_due(const api::ApiError& error);

}  // namespace vlx::realtime
