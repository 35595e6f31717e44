/*
 * Carries a failure from the step that hit it to the front end: an Error gathers text lines and
 * perhaps a CmdError, from_error() picks the record to answer with, and to_invoke_error() writes
 * it as JSON.
 */
#include "error.hpp"

#include <system_error>

namespace vlx {

Error Error::os(int code, std::string_view what) {
  return Error::fmt("{}: {} (os error {})", what, std::system_category().message(code), code)
      .with_cause(std::make_shared<OsErrorCause>(code));
}

Error Error::timed_out(std::string text) {
  return Error::msg(std::move(text)).with_cause(std::make_shared<TimedOutCause>());
}

Error::Error(CmdError cmd) {
  // Must come before the move below, which would leave display() with emptied strings.
  lines_.push_back(cmd.display());
  cmd_ = std::move(cmd);
}

std::string Error::chain() const {
  std::string out;
  // Lines are stored innermost first, hence the reverse walk: "disk full" wrapped in "save" gives
  // "save: disk full".
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

CmdError CmdError::from_error(Error error) {
  // Copied out, since the pointer leads into the local `error`; context lines added around the
  // record are not in the answer.
  if (const CmdError* found = error.cmd()) return *found;
  return CmdError("internal", error.chain());
}

nlohmann::json CmdError::to_invoke_error(CmdError record) {
  // nlohmann::json keeps object keys sorted, which is the order the front end's tests read.
  nlohmann::json out = nlohmann::json::object();
  out["code"] = std::move(record.code);
  out["message"] = std::move(record.message);
  if (record.retry_after_secs) out["retryAfterSecs"] = *record.retry_after_secs;
  if (record.params) out["params"] = std::move(*record.params);
  return out;
}

std::string CmdError::display() const { return code + ": " + message; }

namespace {
// JSON quoting keeps the text on one line (a newline becomes \n); dump() throws on invalid UTF-8.
std::string debug_text(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }
}  // namespace

std::string CmdError::debug() const {
  std::string wait = retry_after_secs ? fmt::format("Some({})", *retry_after_secs) : "None";
  std::string p = params ? fmt::format("Some({})", params->dump()) : "None";
  return fmt::format("CmdError {{ code: {}, message: {}, retry_after_secs: {}, params: {} }}", debug_text(code),
                     debug_text(message), wait, p);
}

void to_json(nlohmann::json& j, const CodedNote& note) {
  j = nlohmann::json::object();
  j["code"] = note.code;
  j["params"] = note.params;
}

void from_json(const nlohmann::json& j, CodedNote& note) {
  j.at("code").get_to(note.code);
  // A missing "params" reads as null, while a missing "code" throws above.
  note.params = j.contains("params") ? j.at("params") : nlohmann::json();
}

}  // namespace vlx
