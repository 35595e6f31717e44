/*
 * Decides by text alone whether a presigned URL may carry an upload, and which headers it signs;
 * no name is resolved and no request made. The check cuts the URL into scheme, authority and host,
 * and hands the host to the loopback test only for plain http. The header lookup reads the query
 * on its own and does not run that check first.
 */
#include "transport/storage_put.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace vlx::transport {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The `unsigned char` parameter matters: `std::tolower` is undefined for negative values, which
  // a plain `char` may hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal: four numbers of 0..255, the first 127.
  int parts = 0;
  std::size_t at = 0;
  // Using `<=` gives the text after the last dot its turn, even when empty, so "127.0.0.1." is
  // refused, as is an empty host.
  while (at <= host.size()) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view piece = host.substr(at, dot - at);
    if (piece.empty() || piece.size() > 3 || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // At most three digits get this far, so `std::stoi` can neither throw nor overflow.
    const int value = std::stoi(std::string(piece));
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    at = dot + 1;
  }
  // Short forms fail here: "127.1" has two parts.
  return parts == 4;
}

}  // namespace

Status check_put_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return fail("upload URL refused: not an absolute URL");
  const std::string scheme = ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  const std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  // Comes before the host is cut out, so user information never reaches the message at the end.
  if (authority.find('@') != std::string_view::npos) return fail("upload URL refused: it carries user information");
  // The host without its port ("[::1]:9000" keeps its brackets).
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // Without a closing bracket `find` gives `npos`, and adding 1 wraps to 0: the host becomes
    // empty and is refused below.
    host = host.substr(0, std::min(host.find(']') + 1, host.size()));
  } else {
    host = host.substr(0, std::min(host.find(':'), host.size()));
  }
  if (host.empty()) return fail("upload URL refused: no host");
  if (scheme == "https") return {};
  if (scheme == "http" && is_loopback_host(ascii_lower(host))) return {};
  return fail(fmt::format("upload URL refused: {}://{} (bodies go over https only)", scheme, host));
}

bool presign_signs_header(std::string_view url, std::string_view header) {
  const std::size_t query_at = url.find('?');
  if (query_at == std::string_view::npos) return false;
  std::string_view query = url.substr(query_at + 1);
  query = query.substr(0, std::min(query.find('#'), query.size()));
  constexpr std::string_view kParam = "X-Amz-SignedHeaders=";
  std::size_t at = 0;
  while (at <= query.size()) {
    const std::size_t amp = std::min(query.find('&', at), query.size());
    const std::string_view pair = query.substr(at, amp - at);
    if (pair.starts_with(kParam)) {
      std::string value(pair.substr(kParam.size()));
      // Each round turns one escaped separator into ";", so "host%3Bx-amz-date" becomes
      // "host;x-amz-date".
      for (std::size_t p; (p = value.find("%3B")) != std::string::npos || (p = value.find("%3b")) != std::string::npos;) {
        value.replace(p, 3, 1, ';');
      }
      value = ascii_lower(value);
      std::size_t from = 0;
      while (from <= value.size()) {
        const std::size_t semi = std::min(value.find(';', from), value.size());
        // Whole names are compared, so "date" does not match "x-amz-date".
        if (std::string_view(value).substr(from, semi - from) == header) return true;
        from = semi + 1;
      }
      // The first such parameter decides; a later one is not read.
      return false;
    }
    at = amp + 1;
  }
  return false;
}

bool presign_signs_checksum(std::string_view url) { return presign_signs_header(url, "x-amz-checksum-crc32"); }

std::string url_for_log(std::string_view url) {
  return std::string(url.substr(0, std::min(url.find_first_of("?#"), url.size())));
}

}  // namespace vlx::transport
