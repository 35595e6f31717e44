#include "external.hpp"

#include <algorithm>
#include <charconv>

namespace vlx {
namespace {

constexpr std::string_view kScheme = "https://";

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, written 0xC2 0x80 to 0xC2 0x9F). Browsers silently
// drop tabs and newlines, so a link holding one may lead somewhere else than it reads.
bool has_control(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < url.size()) {
      const auto next = static_cast<unsigned char>(url[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool valid_port(std::string_view port) {
  if (port.empty()) return true;  // "host:" is the default port
  if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

bool ldh_host(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

bool external_link_allowed(std::string_view url, std::string_view domain) {
  if (has_control(url) || url.find('\\') != std::string_view::npos) return false;
  if (!url.starts_with(kScheme)) return false;
  const auto rest = url.substr(kScheme.size());
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // A link that names a user before the host reads as the service to a person and goes elsewhere; none of the
  // service's own links carry one.
  if (authority.find('@') != std::string_view::npos) return false;
  if (authority.starts_with('[')) return false;
  const auto colon = authority.find(':');
  const auto host = authority.substr(0, colon);
  if (colon != std::string_view::npos && !valid_port(authority.substr(colon + 1))) return false;
  if (!ldh_host(host)) return false;
  std::string lower(host);
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  if (lower == domain) return true;
  return lower.size() > domain.size() && lower.ends_with(domain) &&
         lower[lower.size() - domain.size() - 1] == '.';
}

Task<CmdResult<void>> open_external(platform::Opener& opener, std::string url, std::string_view domain) {
  if (!external_link_allowed(url, domain)) {
    co_return tl::unexpected(
        CmdError::make("shell.url-not-allowed", "refused to open non-allowlisted url: " + url));
  }
  auto opened = co_await opener.open_uri(url);
  if (!opened) co_return tl::unexpected(CmdError::make("shell.open-failed", opened.error().chain()));
  co_return CmdResult<void>{};
}

}  // namespace vlx
