/*
 * Turns a progress event into JSON, either as a value that keeps insertion order or as a plain
 * one. Both public functions instantiate the same template, so the two forms carry the same
 * members and differ only in how the library orders them.
 */
#include "transport/progress_event.hpp"

#include <cmath>

namespace vlx::transport {

namespace {

// JSON has no infinity or NaN, so such a number becomes null; the default ETA of -1 is finite and
// passes through.
template <class Json>
Json number_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

template <class Json>
Json event_json(const ProgressEvent& event) {
  Json j;
  j["bytesCompleted"] = event.bytes_completed;
  j["totalBytes"] = event.total_bytes;
  j["filesCompleted"] = event.files_completed;
  j["totalFiles"] = event.total_files;
  j["etaSeconds"] = number_or_null<Json>(event.eta_seconds);
  j["bytesPerSec"] = number_or_null<Json>(event.bytes_per_sec);
  j["currentFile"] = event.current_file;
  j["finished"] = event.finished;
  j["outcome"] = outcome_text(event.outcome);
  j["skipped"] = event.skipped;
  j["failed"] = event.failed;
  j["failedReason"] = event.failed_reason ? Json(*event.failed_reason) : Json(nullptr);
  auto omitted = Json::array();
  for (const auto& info : event.omitted_keys) omitted.push_back(info);
  j["omittedKeys"] = std::move(omitted);
  return j;
}

}  // namespace

nlohmann::ordered_json to_json(const ProgressEvent& event) { return event_json<nlohmann::ordered_json>(event); }

nlohmann::json to_channel_json(const ProgressEvent& event) { return event_json<nlohmann::json>(event); }

}  // namespace vlx::transport
