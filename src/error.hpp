// The back end's error values.
//
// Internally every fallible step returns `Result<T>`: either a value or an `Error`, which carries a chain of
// context lines (outermost first when printed) and, optionally, the `CmdError` that a command should answer with.
// At the command boundary an `Error` becomes a `CmdError` through `CmdError::from_error`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vlx {

class Error;

// The error record of every command, as the front end receives it.
class CmdError {
 public:
  std::string code;
  std::string message;
  std::optional<std::uint64_t> retry_after_secs;
  std::optional<nlohmann::json> params;

  CmdError() = default;
  CmdError(std::string code_, std::string message_) : code(std::move(code_)), message(std::move(message_)) {}

  [[nodiscard]] static CmdError make(std::string_view code, std::string message) {
    return CmdError(std::string(code), std::move(message));
  }
  [[nodiscard]] static CmdError from_literal(std::string_view code, std::string_view message) {
    return CmdError(std::string(code), std::string(message));
  }
  // Replaces any earlier params with `value` and hands the record back.
  [[nodiscard]] static CmdError with_params(CmdError record, nlohmann::json value) {
    record.params = std::move(value);
    return record;
  }
  [[nodiscard]] CmdError with_params(nlohmann::json value) && { return with_params(std::move(*this), std::move(value)); }
  [[nodiscard]] CmdError with_retry_after(std::uint64_t secs) && {
    retry_after_secs = secs;
    return std::move(*this);
  }

  // A `CmdError` found anywhere in the chain comes out unchanged; anything else becomes "internal" with the whole
  // chain, outermost first, as its message.
  [[nodiscard]] static CmdError from_error(Error error);

  // The JSON object a rejected command call carries: keys sorted, "retryAfterSecs" and "params" only when set.
  [[nodiscard]] static nlohmann::json to_invoke_error(CmdError record);
  [[nodiscard]] nlohmann::json to_invoke_error() const { return to_invoke_error(*this); }

  // "code: message"
  [[nodiscard]] std::string display() const;
  // CmdError { code: "...", message: "...", retry_after_secs: None, params: None }
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const CmdError&, const CmdError&) = default;
};

// A localisable note: always written with both "code" and "params".
struct CodedNote {
  std::string code;
  nlohmann::json params;

  friend bool operator==(const CodedNote&, const CodedNote&) = default;
};
void to_json(nlohmann::json& j, const CodedNote& note);
void from_json(const nlohmann::json& j, CodedNote& note);

// A typed cause carried beneath an error's text, so that a caller deciding on a failure (retry or give up, which
// reason to show) asks what happened instead of reading messages. Context lines added later never hide it.
class ErrorCause {
 public:
  virtual ~ErrorCause() = default;
};

// An operating-system error number (errno): a full disk, a read-only file system, a refused permission.
class OsErrorCause : public ErrorCause {
 public:
  explicit OsErrorCause(int code) : code(code) {}
  int code;
};

// A time limit passed (no response headers, no body bytes, no progress).
class TimedOutCause : public ErrorCause {};

// A general error: an innermost cause plus the context lines wrapped around it.
class Error {
 public:
  // An error whose own text is `message`.
  [[nodiscard]] static Error msg(std::string message) { return Error(std::move(message)); }
  template <typename... Args>
  [[nodiscard]] static Error fmt(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  // "{what}: {strerror} (os error {code})" carrying the number as an `OsErrorCause`.
  [[nodiscard]] static Error os(int code, std::string_view what);
  // `text` carrying a `TimedOutCause`.
  [[nodiscard]] static Error timed_out(std::string text);

  // Wraps a command error so it survives any context lines added later.
  Error(CmdError cmd);  // NOLINT(google-explicit-constructor): a CmdError is an Error

  // Puts a line of context in front of the chain.
  [[nodiscard]] Error context(std::string line) && {
    lines_.push_back(std::move(line));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string line) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(line));
  }

  // The outermost line alone.
  [[nodiscard]] const std::string& what() const { return lines_.back(); }
  // The whole chain, outermost first, joined by ": ".
  [[nodiscard]] std::string chain() const;
  // Each line, outermost first.
  [[nodiscard]] std::vector<std::string> causes() const { return {lines_.rbegin(), lines_.rend()}; }

  [[nodiscard]] const CmdError* cmd() const { return cmd_ ? &*cmd_ : nullptr; }

  // Attaches a typed cause; an error may carry several (a time-out that is also an OS error).
  [[nodiscard]] Error with_cause(std::shared_ptr<const ErrorCause> cause) && {
    typed_.push_back(std::move(cause));
    return std::move(*this);
  }
  // The first attached cause of that type, or null.
  template <typename T>
  [[nodiscard]] const T* find() const {
    for (const auto& cause : typed_) {
      if (const auto* found = dynamic_cast<const T*>(cause.get())) return found;
    }
    return nullptr;
  }
  // The operating-system error number carried, if any.
  [[nodiscard]] std::optional<int> os_error() const {
    const auto* os = find<OsErrorCause>();
    return os ? std::optional<int>(os->code) : std::nullopt;
  }
  [[nodiscard]] bool is_timed_out() const { return find<TimedOutCause>() != nullptr; }

 private:
  explicit Error(std::string root) { lines_.push_back(std::move(root)); }

  std::vector<std::string> lines_;  // innermost first
  std::optional<CmdError> cmd_;
  std::vector<std::shared_ptr<const ErrorCause>> typed_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

// The answer of a command body: its JSON value or the error record.
template <typename T>
using CmdResult = tl::expected<T, CmdError>;

// Adds a context line to the error of a failed result, leaving a value untouched.
template <typename T>
[[nodiscard]] Result<T> with_context(Result<T> result, std::string_view line) {
  if (!result) return tl::unexpected(std::move(result.error()).context(std::string(line)));
  return result;
}

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected(Error::msg(std::move(message))); }
inline tl::unexpected<Error> fail(CmdError cmd) { return tl::unexpected(Error(std::move(cmd))); }

}  // namespace vlx
