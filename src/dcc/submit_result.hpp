// How one attempt of a plug-in submission is started and how it ends. The pipeline and the in-flight ledger step
// produce these records; the attempt step turns them into a registry state, a ledger write and the plug-in's answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace vlx::dcc {

// How an attempt was started: by a live bridge request (fresh) or from a recorded in-flight row (resume).
struct SubmitMode {
  enum class Kind : std::uint8_t { Fresh, Resume };
  Kind kind = Kind::Fresh;
  // The submission id was derived from the scene path, not read from the scene-info sidecar.
  bool sid_derived = false;
  // Resume only: the user asked for it (RENDER JOBS' Resume) rather than the start-up sweep.
  bool user = false;

  [[nodiscard]] static SubmitMode fresh(bool sid_derived) { return {Kind::Fresh, sid_derived, false}; }
  [[nodiscard]] static SubmitMode resume(bool sid_derived, bool user) { return {Kind::Resume, sid_derived, user}; }
  [[nodiscard]] bool is_fresh() const { return kind == Kind::Fresh; }
  // The sweep that runs once after each start: the only one that counts attempts and applies the age limits.
  [[nodiscard]] bool is_startup_resume() const { return kind == Kind::Resume && !user; }
};

struct PipelineSuccess {
  // False when the scene was only packaged (no render job was made on this road).
  bool submitted = true;
  std::int64_t job_id = 0;  // meaningful only when submitted
  std::string message;
};

enum class SubmitErrorKind : std::uint8_t {
  Final = 0,            // fails for good
  Transient = 1,        // retryable; counts as an attempt
  Offline = 2,          // retryable and not the submission's fault
  OtherOwner = 3,       // another account's submission
  Unowned = 4,          // the in-flight row records no owner
  AlreadyAnswered = 5,  // the in-flight row is gone: another run answered
  Unconfirmed = 6,      // the outcome cannot be confirmed
};

struct SubmitError {
  std::string message;
  std::optional<std::string> code;
  // The frozen idempotency key of the render request this attempt enqueued; none before the enqueue.
  std::optional<std::string> queue_key;
  SubmitErrorKind kind = SubmitErrorKind::Final;

  [[nodiscard]] static SubmitError of(SubmitErrorKind kind, std::string message) {
    return SubmitError{std::move(message), std::nullopt, std::nullopt, kind};
  }

  friend bool operator==(const SubmitError&, const SubmitError&) = default;
};

using PipelineResult = tl::expected<PipelineSuccess, SubmitError>;

// The answer of an attempt, passed back to the bridge and the plug-in.
struct SubmitAnswer {
  bool failed = false;
  std::string message;

  friend bool operator==(const SubmitAnswer&, const SubmitAnswer&) = default;
};

}  // namespace vlx::dcc
