// How a download fails: the storage request's failure with its class (`FetchError`), the cancellation marker, and
// the one-line reason a failure shows in the history and to the user. Decisions read the typed causes that the
// errors carry beneath their text (see `ErrorCause`), never the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vlx::transport::download {

enum class FetchClass : std::uint8_t { Permanent, Transient };

// The storage request's failure. 400, 401, 403 and 404 will answer the same again: Permanent. Everything else (402,
// 3xx, 5xx, other 4xx, no answer at all) may pass: Transient.
class FetchError : public ErrorCause {
 public:
  FetchError(std::string msg, std::optional<std::uint16_t> status, FetchClass cls)
      : msg(std::move(msg)), status(status), cls(cls) {}

  std::string msg;
  std::optional<std::uint16_t> status;
  FetchClass cls;

  [[nodiscard]] bool permanent() const { return cls == FetchClass::Permanent; }
  // "Permanent fetch error (status Some(404)): GET k → 404 Not Found"
  [[nodiscard]] std::string display() const;
  // FetchError { msg: "...", status: Some(404), class: Permanent }
  [[nodiscard]] std::string debug() const;
};

[[nodiscard]] FetchClass fetch_class_of_status(std::uint16_t status);

// An error whose text is the fetch error's display form and which carries it.
[[nodiscard]] Error fetch_error(std::string msg, std::optional<std::uint16_t> status, FetchClass cls);
[[nodiscard]] Error fetch_error_of_status(std::string msg, std::uint16_t status);

// The run was cancelled; a file or chunk step raises it at its next check.
class CancelledCause : public ErrorCause {};
// "cancelled"
[[nodiscard]] Error cancelled_error();

[[nodiscard]] const FetchError* fetch_error_of(const Error& error);
[[nodiscard]] bool is_cancelled_error(const Error& error);
[[nodiscard]] bool error_chain_has_timeout(const Error& error);
// The HTTP status of the error's `FetchError`, if it has one.
[[nodiscard]] std::optional<std::uint16_t> fetch_status(const Error& error);
[[nodiscard]] bool is_permanent_fetch(const Error& error);
// A local file step that failed in a way another attempt will not mend: a name too long for the file system, no
// permission, a read-only or full file system, a name that is not a regular file, and other system errors (only a
// missing name, an interrupted call and a shortage of descriptors or memory count as passing). The file fails at
// once, its text saying what the system answered and where, instead of being fetched again and again.
[[nodiscard]] bool is_permanent_local(const Error& error);

// One of: "no space left on disk", "cannot write to the download folder", "timed out", "HTTP {status}",
// "integrity check failed", "unsafe file path" (a name that is no regular file), the system's own words for any
// other local error ("file name too long"), "network error".
[[nodiscard]] std::string download_error_reason(const Error& error);

// The texts the downloaders note as a run's first error besides `download_error_reason`'s.
inline constexpr std::string_view kUnsafeFilePath = "unsafe file path";
inline constexpr std::string_view kIncompleteDownload = "incomplete download";
// The destination folder cannot be made or opened; the history shows it as that code.
inline constexpr std::string_view kDestInvalid = "downloads.dest-invalid";

}  // namespace vlx::transport::download
