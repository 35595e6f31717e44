/*
 * Builds percent-encoded text for form bodies and URL path segments, and reduces a URL to its
 * scheme, host and port through libcurl's URL parser. The two encoders work byte by byte and
 * differ in which bytes they leave alone and in how they write a space.
 */
#include "http_proxy/url.hpp"

#include <cstdlib>

#include <curl/curl.h>
#include <fmt/format.h>

namespace vlx::http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void percent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

void form_component(std::string& out, std::string_view text) {
  // Unsigned bytes keep `c >> 4` within 0 to 15 in `percent`; a negative char would index outside
  // `kHex`.
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      percent(out, c);
    }
  }
}

}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty pair writes "=", so `out` is empty only before the first pair: {"a", "1 2"},
    // {"b", ""} gives "a=1+2&b=".
    if (!out.empty()) out.push_back('&');
    form_component(out, name);
    out.push_back('=');
    form_component(out, value);
  }
  return out;
}

// Escapes "." as well, and a space as %20: "a.b/c d" becomes "a%2Eb%2Fc%20d".
std::string encode_path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '-' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::string Origin::text() const {
  return default_port ? fmt::format("{}://{}", scheme, host) : fmt::format("{}://{}:{}", scheme, host, port);
}

std::optional<Origin> origin_of(std::string_view url) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<Origin> origin;
  // libcurl needs a terminated string, which a view does not promise.
  const std::string text(url);
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    char* explicit_port = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      Origin o{lower_ascii(scheme), lower_ascii(host)};
      if (curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) o.port = std::atol(port);
      o.default_port = curl_url_get(handle, CURLUPART_PORT, &explicit_port, CURLU_NO_DEFAULT_PORT) != CURLUE_OK;
      origin = std::move(o);
    }
    // Pointers no lookup filled are still null, which `curl_free` accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_free(explicit_port);
  }
  curl_url_cleanup(handle);
  return origin;
}

}  // namespace vlx::http
