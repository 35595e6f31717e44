// Opening web links from the front end: only https links on the service's domain reach the user's browser.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/opener.hpp"
#include "runtime.hpp"

namespace vlx {

inline constexpr std::string_view kServiceDomain = VLX_SERVICE_DOMAIN;

// True when `url` is an https link whose host is `domain` or one of its sub-domains.
//
// The host is read as a browser reads it (the authority of a special URL ends at the first "/", "\", "?" or
// "#"), and anything a browser and this check could read differently is refused: user information,
// backslashes, control characters, percent-encoded or non-ASCII hosts, bracketed hosts and bad ports.
[[nodiscard]] bool external_link_allowed(std::string_view url, std::string_view domain = kServiceDomain);

// Opens an allowed link, unchanged, through `opener`; "shell.url-not-allowed" for any other link and
// "shell.open-failed" when the opener fails.
[[nodiscard]] Task<CmdResult<void>> open_external(platform::Opener& opener, std::string url,
                                                  std::string_view domain = kServiceDomain);

}  // namespace vlx
