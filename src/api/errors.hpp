// How failed answers of the service and failed exchanges become the command error record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "error.hpp"
#include "http_proxy/http_client.hpp"

namespace vlx::api {

using nlohmann::json;

// The fixed sentence of every exchange that got no usable answer.
inline constexpr std::string_view kUnreachableMessage =
    "Could not reach Velmora Farm. Check the internet connection and try again.";

// The "message" member of an object body when it is text; the empty text otherwise.
[[nodiscard]] std::string error_message_of(const json& body);
// The non-empty "error_code" text of an object body.
[[nodiscard]] std::optional<std::string> error_code_of(const json& body);

// The mapping of the typed calls (status and the answer's message text).
[[nodiscard]] CmdError api_error_from_code(std::uint16_t status, std::string_view text);
// The mapping of the envelope runner (status and the whole answer body).
[[nodiscard]] CmdError api_error_from_response(std::uint16_t status, const json& body);

[[nodiscard]] CmdError transport_error_to_cmd(http::TransportKind kind);
// A `CmdError` in the chain as it is; a transport failure by its kind; anything else as "internal".
[[nodiscard]] CmdError cmd_error_from_request_error(const ApiError& error);

// Whole seconds of the first Retry-After header in the delta-seconds form ("+30" and blanks around allowed);
// none for a date, a negative number, any other text or an overflow.
[[nodiscard]] std::optional<std::uint64_t> retry_after_secs(const http::Headers& headers);

// Job ids the service can hold: 1 to 999999999999999999; any other id is "job.not-found".
inline constexpr std::int64_t kMaxJobId = 999'999'999'999'999'999;
[[nodiscard]] CmdResult<std::int64_t> validate_job_id(std::int64_t job_id);

// One page of the realtime poll answer: its events (or jobs) and the last sequence it reached.
struct JobUpdatesPage {
  std::vector<json> events;
  std::int64_t last_seq = 0;
};
[[nodiscard]] JobUpdatesPage parse_job_updates_page(const json& body, std::int64_t since);

// The body as JSON; null when it is not JSON.
[[nodiscard]] json json_or_null(std::string_view body);

}  // namespace vlx::api
