#include "transport/progress_event.hpp"

namespace vlx::transport {

nlohmann::ordered_json to_json(const ProgressEvent& event) {
  nlohmann::ordered_json j;
  j["bytesCompleted"] = event.bytes_completed;
  j["totalBytes"] = event.total_bytes;
  j["filesCompleted"] = event.files_completed;
  j["totalFiles"] = event.total_files;
  j["etaSeconds"] = event.eta_seconds;
  j["bytesPerSec"] = event.bytes_per_sec;
  j["currentFile"] = event.current_file;
  j["finished"] = event.finished;
  j["outcome"] = outcome_text(event.outcome);
  j["skipped"] = event.skipped;
  j["failed"] = event.failed;
  j["failedReason"] = event.failed_reason ? nlohmann::ordered_json(*event.failed_reason) : nullptr;
  auto omitted = nlohmann::ordered_json::array();
  for (const auto& info : event.omitted_keys) omitted.push_back(info);
  j["omittedKeys"] = std::move(omitted);
  return j;
}

}  // namespace vlx::transport
