// The pieces of a project run that callers and tests reach on their own: the largest-first order, the choice of the
// completion form, the answer of the one-call completion, and the random session keys of the paged completion.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "transport/orchestrator.hpp"
#include "transport/upload_plan.hpp"

namespace vlx::transport {

// The environment switch of the completion form: the paged completion unless it holds something other than "1" or
// "true" (any letter case).
inline constexpr const char* kCompletePagedEnv = "VLX_VLXSPACES_COMPLETE_PAGED";

// Larger planned size first; equal sizes keep the caller's order.
[[nodiscard]] std::vector<UploadSpec> schedule_largest_first(std::vector<UploadSpec> specs);

// The state of a run whose files all ended, before any finalize: Failed when poisoned (more than one in ten of at
// least 20 attempted files failed without a code; the slot then takes "uploads.poisoned" unless it holds a fatal
// code or "uploads.quota-exceeded") or when a file failed; IncompleteRetryable when a file was cancelled or left
// unsent; none when the project is to be finalized.
[[nodiscard]] std::optional<ProjectState> verdict_before_finalize(
    const std::vector<std::pair<std::string, FileOutcome>>& files, std::uint64_t attempted, std::uint64_t untyped,
    FailedReasonSlot& failed_reason);

// Whether a value of the switch (none: unset) selects the paged completion.
[[nodiscard]] bool paged_completion_selected(std::optional<std::string_view> value);

// What the service said of a project completion.
struct CompletionAnswer {
  bool synced = false;
  std::vector<std::string> missing;
};

// The one-call completion's answer of status 409: the texts of "missing" in the body's "data" object, or of the body
// itself when it has no "data" object.
[[nodiscard]] CompletionAnswer legacy_conflict_answer(const nlohmann::json& body);

// 16 bytes of the operating system's random source; the clock, the process id and a counter when that fails.
[[nodiscard]] std::array<std::uint8_t, 16> new_random_u128();
// 32 lowercase hex digits of fresh random bytes, "-", and a process-wide counter as 16 hex digits: one session of
// completion pages.
[[nodiscard]] std::string new_idempotency_key();

}  // namespace vlx::transport
