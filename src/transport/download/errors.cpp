/*
 * Builds errors that carry a typed cause, and answers questions about an error by looking for that
 * cause, a time-out or a system error number. An HTTP status is first sorted into a class, then
 * stored in the cause whose display form becomes the error's text. The retry questions and the
 * user's reason line read the same facts, but each tests them in its own order, and that order
 * decides the answer when an error carries several.
 */
#include "transport/download/errors.hpp"

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/held_folder.hpp"

namespace vlx::transport::download {

namespace {
std::string_view class_text(FetchClass cls) { return cls == FetchClass::Permanent ? "Permanent" : "Transient"; }
std::string status_debug(std::optional<std::uint16_t> status) {
  return status ? fmt::format("Some({})", *status) : std::string("None");
}
}  // namespace

std::string FetchError::display() const {
  return fmt::format("{} fetch error (status {}): {}", class_text(cls), status_debug(status), msg);
}

std::string FetchError::debug() const {
  return fmt::format("FetchError {{ msg: {}, status: {}, class: {} }}", nlohmann::json(msg).dump(),
                     status_debug(status), class_text(cls));
}

FetchClass fetch_class_of_status(std::uint16_t status) {
  return (status == 400 || status == 401 || status == 403 || status == 404) ? FetchClass::Permanent
                                                                            : FetchClass::Transient;
}

Error fetch_error(std::string msg, std::optional<std::uint16_t> status, FetchClass cls) {
  auto cause = std::make_shared<FetchError>(std::move(msg), status, cls);
  // The text is taken while `cause` still points to the object; the move below leaves it null.
  std::string text = cause->display();
  return Error::msg(std::move(text)).with_cause(std::move(cause));
}

Error fetch_error_of_status(std::string msg, std::uint16_t status) {
  return fetch_error(std::move(msg), status, fetch_class_of_status(status));
}

Error cancelled_error() { return Error::msg("cancelled").with_cause(std::make_shared<CancelledCause>()); }

const FetchError* fetch_error_of(const Error& error) { return error.find<FetchError>(); }
bool is_cancelled_error(const Error& error) { return error.find<CancelledCause>() != nullptr; }
bool error_chain_has_timeout(const Error& error) { return error.is_timed_out(); }

std::optional<std::uint16_t> fetch_status(const Error& error) {
  const auto* fetch = fetch_error_of(error);
  // No status has two meanings here: the error has no `FetchError`, or its request has no status
  // recorded.
  return fetch ? fetch->status : std::nullopt;
}

bool is_permanent_fetch(const Error& error) {
  const auto* fetch = fetch_error_of(error);
  return fetch && fetch->permanent();
}

bool is_permanent_local(const Error& error) {
  // Must come first: a time-out that also carries a system error number could otherwise reach the
  // default below and count as permanent.
  if (error.is_timed_out()) return false;
  if (platform::beneath_refusal(error)) return true;
  const auto os = error.os_error();
  if (!os) return false;
  // The listed numbers are the exceptions; any other is permanent, so ENOSPC and ENAMETOOLONG give
  // true while ENOENT gives false.
  switch (*os) {
    case ENOENT:
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EBUSY: return false;
    default: return true;
  }
}

std::string download_error_reason(const Error& error) {
  const auto os = error.os_error();
  // An empty `os` equals none of these numbers, so an error without one falls through to the later
  // tests.
  if (os == ENOSPC) return "no space left on disk";
  if (os == EACCES || os == EPERM || os == EROFS) return "cannot write to the download folder";
  if (error_chain_has_timeout(error)) return "timed out";
  if (const auto* fetch = fetch_error_of(error)) {
    if (fetch->status) return fmt::format("HTTP {}", *fetch->status);
    // A transient failure without a status matches neither line and goes on to the tests below,
    // ending as "network error" if they find nothing.
    if (fetch->permanent()) return "integrity check failed";
  }
  // Asked before the system's own words, so a refused path that also carries an error number is
  // still named as unsafe.
  if (platform::beneath_refusal(error)) return std::string(kUnsafeFilePath);
  if (os) return platform::os_reason(*os);
  return "network error";
}

}  // namespace vlx::transport::download
