/*
 * Turns a request path from the web view into an embedded file and the headers to send with it.
 * The path is cut at its query or fragment, percent-decoded, repaired to valid UTF-8 and tried
 * under four table keys, the last of them the start page. The first key that exists decides the
 * media type, and a type of "text/html" in turn adds the content security policy. Nothing is kept
 * between requests, so the answer depends only on the table, the policy and the path.
 */
#include "embed/page_handler.hpp"

#include <spdlog/spdlog.h>


#include "embed/generated_context.hpp"
#include "text.hpp"

namespace vlx::embed {

namespace {

// Gives -1 for a non-hex character, which the caller tests before combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it stays as it is: "a%20b" gives "a b", while "100%" and
// "%zz" come out unchanged. The result is raw bytes and may be broken UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// How many bytes at the start of `s` form a UTF-8 sequence (`complete`) or the longest start of one that the
// following byte breaks off.
struct Utf8Prefix {
  std::size_t length;
  bool complete;
};

// Needs a non-empty `s`, since the first byte is read unchecked. The length is at least 1 in every
// outcome, which keeps the loop in `utf8_lossy` moving.
Utf8Prefix utf8_prefix(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  if (c < 0x80) return {1, true};
  std::size_t len = 0;
  // Bounds for the second byte only. Certain lead bytes narrow them to shut out overlong forms
  // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t i = 1;
  for (; i < len && i < s.size(); ++i) {
    const unsigned char b = byte(i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {i, false};
  }
  // Text that ends mid-sequence arrives here with i < len: E2 82 alone gives {2, false} and
  // becomes a single U+FFFD.
  return {i, i == len};
}

// Each maximal invalid stretch becomes one U+FFFD, as lossy UTF-8 readers do.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Prefix prefix = utf8_prefix(s.substr(i));
    if (prefix.complete) {
      out.append(s.substr(i, prefix.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += prefix.length;
  }
  return out;
}

}  // namespace

std::string_view PageResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals_ascii(key, name)) return value;
  }
  return {};
}

std::string_view media_type(std::string_view key, std::string_view plain) {
  // SVG is text, so its key alone decides; other files are recognised by their leading bytes
  // before their extension counts.
  if (!key.ends_with(".svg")) {
    if (plain.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
    if (plain.size() >= 12 && plain.starts_with("RIFF") && plain.substr(8, 4) == "WEBP") return "image/webp";
    if (plain.starts_with("wOFF") || plain.starts_with("wOF2")) return "application/font-woff";
  }
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".svg")) return "image/svg+xml";
  return "text/html";
}

PageResponse serve_asset(const AssetTable& table, std::string_view path) {
  return serve_asset(table, content_security_policy(), path);
}

PageResponse serve_asset(const AssetTable& table, std::string_view policy, std::string_view path) {
  // Cut before decoding, so an encoded "%3F" remains part of the file name.
  const std::string_view raw_path = path.substr(0, path.find_first_of("?#"));
  std::string_view trimmed = raw_path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(trimmed));
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }

  // "/jobs/123/" tries "/jobs/123", "/jobs/123.html", "/jobs/123/index.html" and then
  // "/index.html".
  const std::string candidates[] = {decoded, decoded + ".html", decoded + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    const std::string key = "/" + candidate;
    std::optional<std::string> plain = table.get(key);
    if (!plain) continue;

    PageResponse response;
    const std::string_view type = media_type(key, *plain);
    response.headers.emplace_back("Content-Type", std::string(type));
    // Whatever the web view will render as a page gets the policy, with the hashes of the scripts it may run.
    if (type == "text/html") {
      // Hashes are looked up by the key that matched, not the requested path, so a fallback
      // carries those of "/index.html".
      response.headers.emplace_back("Content-Security-Policy",
                                    policy_with_script_hashes(policy, table.hash_sources(key)));
    }
    response.body = std::move(*plain);
    return response;
  }

  spdlog::error("embedded front end: no file for {} and no index.html to fall back to", raw_path);
  PageResponse missing;
  missing.status = 404;
  missing.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  missing.body = "not found";
  return missing;
}

}  // namespace vlx::embed
