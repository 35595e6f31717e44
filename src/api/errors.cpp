/*
 * Maps failed calls to command errors by HTTP status, error text, JSON body or transport failure,
 * and reads retry delays, job ids and pages of job updates. The JSON readers check types before
 * use and fall back to empty or default values, so a body that did not parse, which becomes null,
 * can pass through them like any other.
 */
#include "api/errors.hpp"

#include <charconv>

#include <fmt/format.h>

#include "ipc/json_read.hpp"

namespace vlx::api {

std::string error_message_of(const json& body) {
  if (!body.is_object()) return {};
  auto it = body.find("message");
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> error_code_of(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("error_code");
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The order of the tests decides. A 401 wins whatever the text says, and "quota" is looked for in
// whichever statuses are left: 403 with "quota reached" matches neither 403 marker and so gives
// uploads.quota-exceeded.
CmdError api_error_from_code(std::uint16_t status, std::string_view text) {
  auto with = [&](std::string_view code) { return CmdError::make(code, fmt::format("HTTP {}: {}", status, text)); };
  auto contains = [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; };
  if (status == 401) return with("auth.expired");
  if (status == 403 && contains("forbidden-prefix")) return with("aws.forbidden-prefix");
  if (status == 403 && contains("sts-unsupported")) return with("aws.sts-unsupported-provider");
  if (status == 409 && contains("conditional-conflict")) return with("uploads.conditional-conflict");
  if (status == 409 && contains("project-locked")) return with("uploads.project-locked");
  if (status == 412) return with("uploads.precondition-failed");
  if (contains("quota")) return with("uploads.quota-exceeded");
  // Here the text serves as both code and message, without the HTTP prefix: 500 with "boom" gives
  // the code "boom".
  if (!text.empty()) return CmdError(std::string(text), std::string(text));
  return with("api.error");
}

CmdError api_error_from_response(std::uint16_t status, const json& body) {
  std::string message = fmt::format("HTTP {}: {}", status, error_message_of(body));
  auto with = [&](std::string code) { return CmdError(std::move(code), message); };
  if (status == 401) return with("auth.expired");
  // A code named by the body outranks the status, except for the 401 above: 404 with error_code
  // "x.y" gives x.y, not job.not-found.
  if (auto code = error_code_of(body)) {
    if (*code == "render.job-not-found") return with("job.not-found");
    return with(std::move(*code));
  }
  if (status == 403) return with("auth.forbidden");
  if (status == 404) return with("job.not-found");
  if (status == 409 || status == 422) {
    if (body.is_object()) {
      auto errors = body.find("errors");
      if (errors != body.end() && errors->is_array() && !errors->empty() && errors->front().is_object()) {
        auto code = errors->front().find("code");
        if (code != errors->front().end() && code->is_string() && !code->get_ref<const std::string&>().empty()) {
          return with(code->get<std::string>());
        }
      }
    }
    return with("api.error");
  }
  if (status == 429) return with("auth.throttled");
  if (status >= 500 && status <= 599) return with("api.server-error");
  return with("api.error");
}

CmdError transport_error_to_cmd(http::TransportKind kind) {
  if (kind == http::TransportKind::Build) return CmdError::from_literal("internal", "could not build the request");
  return CmdError::from_literal("net.unreachable", kUnreachableMessage);
}

// A command error already in the chain keeps its own code. A transport failure comes next, and its
// own text gives way to a fixed message.
CmdError cmd_error_from_request_error(const ApiError& error) {
  if (const CmdError* cmd = error.cmd()) return *cmd;
  if (auto kind = error.transport()) return transport_error_to_cmd(*kind);
  return CmdError::from_error(error.error());
}

std::optional<std::uint64_t> retry_after_secs(const http::Headers& headers) {
  const auto value = http::find_header(headers, "Retry-After");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  }
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // from_chars accepts no leading plus, so one is dropped by hand: " +30 " gives 30, while "++5",
  // "-5" and an HTTP date give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // A number too large for 64 bits counts as no value; it is not clamped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return secs;
}

CmdResult<std::int64_t> validate_job_id(std::int64_t job_id) {
  if (job_id < 1 || job_id > kMaxJobId) return tl::unexpected(CmdError::make("job.not-found", fmt::format("job id {}", job_id)));
  return job_id;
}

JobUpdatesPage parse_job_updates_page(const json& body, std::int64_t since) {
  const json* d = &body;
  if (body.is_object()) {
    if (auto it = body.find("data"); it != body.end()) d = &*it;
  }
  JobUpdatesPage page;
  // The caller's position stands unless the body brings a usable last_seq.
  page.last_seq = since;
  if (!d->is_object()) return page;
  auto events = d->find("events");
  // "jobs" is tried only when "events" is absent; an "events" that is not an array leaves the list
  // empty.
  if (events == d->end()) events = d->find("jobs");
  if (events != d->end() && events->is_array()) page.events.assign(events->begin(), events->end());
  if (auto seq = d->find("last_seq"); seq != d->end() && seq->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so a value above INT64_MAX is refused
    // before it is narrowed: 9223372036854775808 leaves last_seq at since.
    if (seq->is_number_unsigned()) {
      if (seq->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) page.last_seq = seq->get<std::int64_t>();
    } else {
      page.last_seq = seq->get<std::int64_t>();
    }
  }
  return page;
}

json json_or_null(std::string_view body) {
  auto parsed = ipc::parse_strict(body);
  return parsed ? std::move(parsed->value) : json();
}

}  // namespace vlx::api
