// The render submission queue: every render job the client asks for is written to render_submission_jobs with
// its idempotency key and its body before anything is sent, then sent (and later sent again) with exactly that
// key and that body, so the farm ends with one job per submission whatever fails on the way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.hpp"
#include "error.hpp"
#include "render/payload.hpp"
#include "runtime.hpp"
#include "state/render_jobs_store.hpp"

namespace vlx::render {

// The key of the row the last enqueue wrote; a caller that finds it set knows the request is queued.
struct EnqueuedKey {
  std::mutex mutex;
  std::optional<std::string> key;
};

struct RenderSubmitQueue {
  // Written into every row this handle enqueues.
  std::optional<std::int64_t> owner_user_id;
  api::ApiClient api;
  std::shared_ptr<state::RenderJobStore> store;
  std::shared_ptr<EnqueuedKey> enqueued_key;
  // True when `api` is already bound to the submitting account.
  bool pinned = false;

  // Not pinned, no owner user id, nothing enqueued yet.
  [[nodiscard]] static RenderSubmitQueue make(api::ApiClient api, std::shared_ptr<state::RenderJobStore> store);
  [[nodiscard]] std::optional<std::string> enqueued() const;
};

// 32 lower-case hex digits of OS randomness, "-", and this process's render key count in 16 hex digits.
[[nodiscard]] std::string new_render_idempotency_key();
// Five groups of 8, 4, 4, 4 and 12 hex digits (either case) joined by "-".
[[nodiscard]] bool is_uuid(std::string_view text);

// Freezes the payload into a new pending row, then sends it once. Answers the farm's job id.
[[nodiscard]] Task<CmdResult<std::int64_t>> enqueue_render_job(RenderSubmitQueue queue, RenderPayload payload);

// Sends one queue row (with `client`, already bound to an account) unless its submission already has a job, and
// records the outcome in the row. Safe to call any number of times for a row.
[[nodiscard]] Task<CmdResult<std::int64_t>> submit_render_job(RenderSubmitQueue queue, api::ApiClient client,
                                                              state::RenderQueueRow row);

// The error a row closed for good answers with.
[[nodiscard]] CmdError failed_row_error(const std::optional<std::string>& last_error);

// Drives the row again after `delay` (at most one waiting drive per job id; none when signed out), then the
// other pending copies of its submission.
void spawn_render_follow_up(asio::any_io_executor ex, const RenderSubmitQueue& queue,
                            std::chrono::steady_clock::duration delay, api::ApiClient client,
                            std::optional<std::string> account_key, std::string job_id,
                            state::RenderQueueOwner owner);

// Sends every pending row of the signed-in account; marks rows of other accounts with the waiting note. Answers
// how many rows ended with a job id. Never fails.
[[nodiscard]] Task<std::uint64_t> resume_all(RenderSubmitQueue queue);

// The note a pending row of another account carries; the job list hides it.
inline constexpr std::string_view kWaitingNote =
    "waiting for the account that submitted it to sign in \u2014 never sent under another account";

}  // namespace vlx::render
