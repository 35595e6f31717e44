// The progress of one transfer run as its tracker emits it: to the front end's channel and to the run's history tap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/transfers_store.hpp"

namespace vlx::transport {

// Index order is fixed: the tracker keeps the outcome as its index.
enum class TransferOutcome : std::uint8_t { InFlight = 0, Complete = 1, SyncDeferred = 2, Partial = 3, Failed = 4 };

[[nodiscard]] constexpr std::string_view outcome_text(TransferOutcome outcome) {
  switch (outcome) {
    case TransferOutcome::InFlight: return "in-flight";
    case TransferOutcome::Complete: return "complete";
    case TransferOutcome::SyncDeferred: return "sync-deferred";
    case TransferOutcome::Partial: return "partial";
    case TransferOutcome::Failed: return "failed";
  }
  return "in-flight";
}

struct ProgressEvent {
  std::uint64_t bytes_completed = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t files_completed = 0;
  std::uint32_t total_files = 0;
  double eta_seconds = -1;
  double bytes_per_sec = 0;
  std::string current_file;
  bool finished = false;
  TransferOutcome outcome = TransferOutcome::InFlight;
  std::uint32_t skipped = 0;
  std::uint32_t failed = 0;
  std::optional<std::string> failed_reason;
  std::vector<state::OmittedKeyInfo> omitted_keys;
};

// A stored outcome index; a value outside 0..4 reads as in flight.
[[nodiscard]] constexpr TransferOutcome outcome_from_index(std::uint8_t index) {
  return index <= 4 ? static_cast<TransferOutcome>(index) : TransferOutcome::InFlight;
}

// The event's JSON, its 13 members in the front end's order: bytesCompleted, totalBytes, filesCompleted, totalFiles,
// etaSeconds, bytesPerSec, currentFile, finished, outcome, skipped, failed, failedReason (null when none),
// omittedKeys ([] when none). A number that is not finite is written as null.
[[nodiscard]] nlohmann::ordered_json to_json(const ProgressEvent& event);
// The same members for a channel, whose messages are plain JSON values.
[[nodiscard]] nlohmann::json to_channel_json(const ProgressEvent& event);

}  // namespace vlx::transport
