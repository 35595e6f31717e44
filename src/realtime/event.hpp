// One payload of the hub or of the REST catch-up, read into what the client acts on. Pure: no state, no
// input/output, no failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace vlx::realtime {

// The state of one render job as the service reports it.
struct JobUpdate {
  std::int64_t job_id = 0;
  std::int64_t seq = 0;
  std::int64_t user_id = 0;
  std::string status;
  double percent = 0.0;
  std::int64_t frame = 0;
  std::int64_t total_frames = 0;
  std::optional<std::string> message;
  std::int64_t ts = 0;

  friend bool operator==(const JobUpdate&, const JobUpdate&) = default;
};

struct ForceLogout {
  friend bool operator==(const ForceLogout&, const ForceLogout&) = default;
};
struct SyncSpace {
  friend bool operator==(const SyncSpace&, const SyncSpace&) = default;
};
struct SyncJobOutput {
  std::int64_t job_id = 0;
  friend bool operator==(const SyncJobOutput&, const SyncJobOutput&) = default;
};

using IncomingEvent = std::variant<JobUpdate, ForceLogout, SyncSpace, SyncJobOutput>;

// `name` is the stream's event name ("message" for an unnamed event) or "RENDER_JOB_UPDATE" for REST pages;
// nothing when the payload is of no interest.
[[nodiscard]] std::optional<IncomingEvent> parse_realtime_event(std::string_view name, const nlohmann::json& payload);

// Whether a job's status reads as finished: lower-cased (not trimmed), it contains "complete", "finish", "fail",
// "cancel" or "error", or is "done".
[[nodiscard]] bool is_terminal_status(std::string_view status);

}  // namespace vlx::realtime
