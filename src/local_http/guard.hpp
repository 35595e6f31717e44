// The request guard of the bridge: every request must come from a local program that has read "bridge.json".
// Any web page or program on the machine reaches 127.0.0.1, so the Host and Origin a request names must be the
// loopback names (a page that rebinds its own name to 127.0.0.1 still sends that name), and the session token
// must be presented.
#pragma once

#include <optional>
#include <string_view>

namespace vlx::local_http {

inline constexpr std::string_view kTokenHeader = "x-vlx-bridge-token";

// The first value of each header the guard reads (none when the header is absent).
struct GuardHeaders {
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> token;
};

// Whether the request passes: Host (when readable) and Origin (when readable) must name 127.0.0.1, localhost or
// ::1 exactly, and the token header must equal the session token.
[[nodiscard]] bool check_bridge_request(std::string_view session_token, const GuardHeaders& headers);

// Each byte a tab or 0x20..0x7E.
[[nodiscard]] bool is_readable_header_value(std::string_view value);

// The host part of a Host value: inside "[...]" for a bracketed one, else the text before the first ":".
[[nodiscard]] std::string_view host_part(std::string_view value);

}  // namespace vlx::local_http
