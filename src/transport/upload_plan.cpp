/*
 * Sizes the parts of an upload and keeps the one reason a run reports for its failures. A failed
 * file's code goes through `record_file_error`, which offers it to the shared slot and classifies
 * it. The slot's mutex covers each look-and-replace as one step, so files failing at once cannot
 * undo each other's choice.
 */
#include "transport/upload_plan.hpp"

#include <algorithm>
#include <bit>

namespace vlx::transport {

std::uint64_t part_size_for(std::uint64_t size) {
  if (size == 0) return MIN_PART_SIZE;
  // Rounds up, so that a remainder gets its part. For 200 GiB, 214748364800 / 9500 gives 22605092,
  // whose next power of two is 32 MiB: 6400 parts.
  const std::uint64_t q = size / MAX_PARTS_TARGET + (size % MAX_PARTS_TARGET != 0 ? 1 : 0);
  // q is below 2^51 for any 64-bit size, so its power of two never overflows.
  const std::uint64_t p = std::bit_ceil(q);
  if (p <= MIN_PART_SIZE) return MIN_PART_SIZE;
  if (p >= MAX_PART_SIZE) return MAX_PART_SIZE;
  return p;
}

std::string FileOutcome::text() const {
  switch (kind_) {
    case Kind::Completed: return "Completed";
    case Kind::Cancelled: return "Cancelled";
    case Kind::Skipped: return "Skipped(" + std::string(source_check_text(reason_.value_or(SourceCheck::Changed))) + ")";
    case Kind::Unsent: return "Unsent";
    case Kind::Failed: return "Failed";
  }
  return "Failed";
}

std::optional<std::string> error_code_of(const Error& error) {
  if (const CmdError* cmd = error.cmd()) return cmd->code;
  return std::nullopt;
}

std::pair<ErrorClass, std::optional<std::string>> classify_error_code(std::optional<std::string_view> code) {
  if (!code) return {ErrorClass::Tolerable, std::nullopt};
  const bool fatal = std::ranges::find(FATAL_ERROR_CODES, *code) != FATAL_ERROR_CODES.end();
  return {fatal ? ErrorClass::Fatal : ErrorClass::Tolerable, std::string(*code)};
}

void record_failed_reason(FailedReasonSlot& slot, std::string_view code) {
  std::lock_guard lock(slot.mutex_);
  if (!slot.code_) {
    slot.code_ = std::string(code);
    return;
  }
  if (classify_error_code(*slot.code_).first == ErrorClass::Tolerable &&
      classify_error_code(code).first == ErrorClass::Fatal) {
    slot.code_ = std::string(code);
  }
}

void record_poisoned(FailedReasonSlot& slot) {
  std::lock_guard lock(slot.mutex_);
  // The quota code needs its own test because it is not in FATAL_ERROR_CODES. "uploads.poisoned"
  // is not there either, so a fatal code recorded later still replaces it.
  if (slot.code_ && (*slot.code_ == "uploads.quota-exceeded" ||
                     classify_error_code(*slot.code_).first == ErrorClass::Fatal)) {
    return;
  }
  slot.code_ = "uploads.poisoned";
}

std::pair<ErrorClass, std::optional<std::string>> record_file_error(FailedReasonSlot& slot,
                                                                    std::atomic<std::uint64_t>& untyped,
                                                                    std::optional<std::string_view> code) {
  if (code) record_failed_reason(slot, *code);
  auto classified = classify_error_code(code);
  // Counts only errors without a code, since those leave no trace in the slot.
  if (classified.first == ErrorClass::Tolerable && !code) untyped.fetch_add(1);
  return classified;
}

}  // namespace vlx::transport
