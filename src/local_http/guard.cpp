/*
 * Checks the Host and Origin names first and the session token last, answering a plain false
 * whichever check fails.
 */
#include "local_http/guard.hpp"

#include "platform/private_file.hpp"

namespace vlx::local_http {

bool is_readable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view host_part(std::string_view value) {
  // "[::1]:80" gives "::1"; without brackets the text is cut at its first colon, so a bare "::1"
  // gives an empty name.
  if (value.starts_with('[')) {
    const auto rest = value.substr(1);
    return rest.substr(0, rest.find(']'));
  }
  return value.substr(0, value.find(':'));
}

namespace {

bool is_loopback_name(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

}  // namespace

bool check_bridge_request(std::string_view session_token, const GuardHeaders& headers) {
  if (headers.host && is_readable_header_value(*headers.host) && !is_loopback_name(host_part(*headers.host))) {
    return false;
  }
  if (headers.origin && is_readable_header_value(*headers.origin)) {
    std::string_view rest = *headers.origin;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    if (!is_loopback_name(host_part(rest))) return false;
  }
  if (!headers.token || !is_readable_header_value(*headers.token)) return false;
  return platform::same_secret(*headers.token, session_token);
}

}  // namespace vlx::local_http
