// The plan of an upload run and how its files end: one `UploadSpec` per file with its object key and part size,
// the `FileOutcome` every file ends in, and the failure bookkeeping that decides whether a failed file poisons the
// run (`Fatal`) or only leaves it retryable (`Tolerable`).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "transport/integrity.hpp"

namespace vlx::transport {

// The storage service allows 10,000 parts; 9500 leaves room for a file that grows a little after planning.
inline constexpr std::uint64_t MAX_PARTS_TARGET = 9500;
inline constexpr std::uint64_t MIN_PART_SIZE = 16ull << 20;          // 16 MiB
inline constexpr std::uint64_t MAX_PART_SIZE = 5ull << 30;           // 5 GiB, the service's part limit

// One planned file.
struct UploadSpec {
  // The fingerprint under which the file's content was verified before the run; absent when nobody verified it.
  std::optional<SourceFingerprint> verified;
  std::string key;
  std::filesystem::path source_path;
  // The relative path as given (raw, not normalised).
  std::string rel;
  // The 0-based position in the planned list: the tie-break of the largest-first order.
  std::uint64_t index = 0;
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
};

// 16 MiB for every file up to 9500 x 16 MiB; above that the smallest power of two that keeps the file within 9500
// parts, capped at 5 GiB. A file goes the multipart way when its size is above its part size.
[[nodiscard]] std::uint64_t part_size_for(std::uint64_t size);

// How one file of a run ended. `Cancelled` is not a failure: it counts neither as attempted nor against the run's
// poison rule, and the file stays for a later run.
class FileOutcome {
 public:
  enum class Kind : std::uint8_t { Completed, Cancelled, Skipped, Unsent, Failed };

  [[nodiscard]] static FileOutcome completed() { return FileOutcome(Kind::Completed); }
  [[nodiscard]] static FileOutcome cancelled() { return FileOutcome(Kind::Cancelled); }
  // `reason` is Vanished or Changed.
  [[nodiscard]] static FileOutcome skipped(SourceCheck reason) { return FileOutcome(Kind::Skipped, reason); }
  [[nodiscard]] static FileOutcome unsent() { return FileOutcome(Kind::Unsent); }
  [[nodiscard]] static FileOutcome failed() { return FileOutcome(Kind::Failed); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The source problem of a skipped file; none for the other kinds.
  [[nodiscard]] std::optional<SourceCheck> skip_reason() const { return reason_; }
  // Whether the file counts as attempted: Completed, Unsent and Failed do; Cancelled and Skipped do not.
  [[nodiscard]] bool attempted() const {
    return kind_ == Kind::Completed || kind_ == Kind::Unsent || kind_ == Kind::Failed;
  }
  // "Completed", "Cancelled", "Skipped(Vanished)", "Skipped(Changed)", "Unsent", "Failed".
  [[nodiscard]] std::string text() const;

  friend bool operator==(const FileOutcome&, const FileOutcome&) = default;

 private:
  explicit FileOutcome(Kind kind, std::optional<SourceCheck> reason = std::nullopt) : kind_(kind), reason_(reason) {}
  Kind kind_;
  std::optional<SourceCheck> reason_;
};

enum class ErrorClass : std::uint8_t { Fatal, Tolerable };

// The codes that poison a run: the sign-in is gone or belongs to someone else, the storage refuses the prefix or
// the bytes, or the object cannot be assembled. Retrying such a file in the same run cannot help.
inline constexpr std::array<std::string_view, 11> FATAL_ERROR_CODES = {
    "auth.expired",           "auth.reuse-detected",          "auth.no-token",
    "auth.refresh-failed",    "auth.account-changed",         "aws.forbidden-prefix",
    "aws.sts-unsupported-provider", "aws.forbidden-revoked",  "aws.bad-digest",
    "uploads.key-not-scoped", "uploads.parts-incomplete",
};

// The code of the command error in the chain, if any; an error without one is "untyped".
[[nodiscard]] std::optional<std::string> error_code_of(const Error& error);

// Fatal exactly when the code is one of FATAL_ERROR_CODES (exact text); any other code, and no code, is tolerable.
[[nodiscard]] std::pair<ErrorClass, std::optional<std::string>> classify_error_code(
    std::optional<std::string_view> code);

// The run's failed reason: the first fatal code wins; a tolerable code only fills an empty slot.
class FailedReasonSlot {
 public:
  [[nodiscard]] std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return code_;
  }

 private:
  friend void record_failed_reason(FailedReasonSlot& slot, std::string_view code);
  friend void record_poisoned(FailedReasonSlot& slot);
  mutable std::mutex mutex_;
  std::optional<std::string> code_;
};

// An empty slot takes the code; a slot holding a tolerable code is replaced by a fatal one; otherwise the slot keeps
// its code.
void record_failed_reason(FailedReasonSlot& slot, std::string_view code);

// A poisoned run's reason: a fatal code or "uploads.quota-exceeded" stays; anything else (or nothing) becomes
// "uploads.poisoned".
void record_poisoned(FailedReasonSlot& slot);

// One per-file error: records its code as the failed reason when there is one, classifies it, and counts one more
// untyped failure when it is tolerable and has no code.
std::pair<ErrorClass, std::optional<std::string>> record_file_error(FailedReasonSlot& slot,
                                                                    std::atomic<std::uint64_t>& untyped,
                                                                    std::optional<std::string_view> code);

}  // namespace vlx::transport
