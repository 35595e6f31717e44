// Encoding of the parts of a URL that the back end builds from values, and the origin of a URL it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlx::http {

// application/x-www-form-urlencoded, pairs in order: letters, digits and "*-._" stay, a blank becomes "+",
// every other byte "%XX" (upper-case hex).
[[nodiscard]] std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// One path segment: letters, digits and "-_~" stay, every other byte (including "/", "%", "?", "#" and ".")
// becomes "%XX", so a value can neither leave its segment nor form a dot segment.
[[nodiscard]] std::string encode_path_segment(std::string_view text);

// Scheme, host and port of a URL, as libcurl's URL parser reads them: user information, a bare ":" and the
// like are taken apart as a request would take them, never matched as text.
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address in brackets
  long port = 0;       // the scheme's default when the URL names none
  bool default_port = true;

  [[nodiscard]] bool same(const Origin& other) const {
    return scheme == other.scheme && host == other.host && port == other.port;
  }
  // "scheme://host", with ":port" when the URL named one.
  [[nodiscard]] std::string text() const;
};

// Nothing when the text is no URL with a scheme and a host. Any scheme parses, so that a refused one can be named.
[[nodiscard]] std::optional<Origin> origin_of(std::string_view url);

}  // namespace vlx::http
