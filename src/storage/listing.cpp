/*
 * Fetches one page of an S3 bucket listing with a signed GET and turns its XML into objects and a
 * continuation token. The session's bucket and region become a host name only after both pass
 * character checks, and the request is signed with the caller's time plus a process-wide clock
 * correction. A refusal for clock skew replaces that correction and is retried once, so later
 * listings start from the corrected time. The answer body is made valid UTF-8 before it is
 * searched, parsed or quoted in an error.
 */
#include "storage/listing.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "log.hpp"
#include "state/clock.hpp"
#include "text.hpp"

namespace vlx::storage {

namespace {

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Tests the shape only: four dot-separated groups of one to three digits. Values are not limited
// to 255, so a group of 999 still counts, while three or five groups do not.
bool looks_like_ipv4(std::string_view text) {
  int groups = 0;
  std::size_t start = 0;
  // Equality is let in so that a trailing dot yields one last empty group, which is refused.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const std::string_view group = text.substr(start, end - start);
    if (group.empty() || group.size() > 3) return false;
    for (char c : group) {
      if (c < '0' || c > '9') return false;
    }
    ++groups;
    start = end + 1;
  }
  return groups == 4;
}

// The length test comes first, so front() and back() never see an empty view. Dots may pass the
// character loop, so empty labels and names shaped like an IPv4 address are refused separately.
bool valid_bucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  if (!lower_alnum(b.front()) || !lower_alnum(b.back())) return false;
  for (char c : b) {
    if (!lower_alnum(c) && c != '-' && c != '.') return false;
  }
  if (b.find("..") != std::string_view::npos) return false;
  return !looks_like_ipv4(b);
}

// Unlike a bucket, a region may hold no dot, so it stays a single label of the host name.
bool valid_region(std::string_view r) {
  if (r.empty() || r.size() > 32) return false;
  if (!lower_alnum(r.front()) || !lower_alnum(r.back())) return false;
  for (char c : r) {
    if (!lower_alnum(c) && c != '-') return false;
  }
  return true;
}

// from_chars accepts a minus but no plus, hence the strip. The whole text must be used up: "07"
// gives 7, while "7Z", an empty text or a value beyond 64 bits gives none.
std::optional<std::int64_t> read_int(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Howard Hinnant's days_from_civil (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years run from March, which puts the leap day last. For 2 January 1970, y is 1969, era 4, yoe
  // 369, doy 307 and doe 135081, so 584388 + 135081 - 719468 = 1, one day after the epoch.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A present but empty element gives an empty string, a missing one gives none. The text is copied,
// so it outlives the parsed document.
std::optional<std::string> child_text(const pugi::xml_node& node, const char* name) {
  const pugi::xml_node child = node.child(name);
  if (!child) return std::nullopt;
  return std::string(child.text().get());
}

// Whitespace-only text is kept when it is the element's only content: a key may be a blank.
constexpr unsigned kXmlOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

}  // namespace

Result<std::string> storage_host(std::string_view bucket, std::string_view region) {
  // Quoted as JSON text so that whatever the service sent stays on one line of the message.
  if (!valid_bucket(bucket)) {
    return fail(fmt::format("the service named an invalid storage bucket {}", nlohmann::json(std::string(bucket)).dump()));
  }
  if (!valid_region(region)) {
    return fail(fmt::format("the service named an invalid storage region {}", nlohmann::json(std::string(region)).dump()));
  }
  return fmt::format("{}.s3.{}.amazonaws.com", bucket, region);
}

// Zero until the first correction, and positive when the server's clock is ahead of the local one.
// It is atomic because concurrent listings share it.
std::atomic<std::int64_t>& s3_skew_secs() {
  static std::atomic<std::int64_t> skew{0};
  return skew;
}

std::optional<std::int64_t> skewed_server_time(std::string_view body) {
  constexpr std::string_view open = "<ServerTime>";
  constexpr std::string_view close = "</ServerTime>";
  const auto start = body.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = body.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view text = trim_ascii(body.substr(start + open.size(), end - start - open.size()));
  // Nineteen characters reach through the seconds of YYYY-MM-DDThh:mm:ss, so the fixed offsets
  // below stay inside the text. Whatever follows, such as a fraction or "Z", is ignored.
  if (text.size() < 19) return std::nullopt;
  const auto year = read_int(text.substr(0, 4));
  const auto month = read_int(text.substr(5, 2));
  const auto day = read_int(text.substr(8, 2));
  const auto hour = read_int(text.substr(11, 2));
  const auto minute = read_int(text.substr(14, 2));
  const auto second = read_int(text.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

// Never fails: "+12" gives 12, while "-5", "1.5", an empty text and a number too large for 64 bits
// all give 0.
std::uint64_t listed_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string utf8_lossy(std::string_view bytes) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const auto cont = [&](std::size_t k) { return k < bytes.size() && (at(k) & 0xC0) == 0x80; };
  while (i < bytes.size()) {
    const unsigned char c = at(i);
    std::size_t length = 0;
    if (c < 0x80) {
      length = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // 0xC0 and 0xC1 could only begin overlong forms, so they match no branch and keep length 0,
      // as do stray continuation bytes and anything above 0xF4.
      length = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // The narrower ranges for the second byte shut out overlong forms after 0xE0 and the
      // surrogates U+D800 to U+DFFF after 0xED.
      const bool second = i + 1 < bytes.size() &&
                          (c == 0xE0   ? (at(i + 1) >= 0xA0 && at(i + 1) <= 0xBF)
                           : c == 0xED ? (at(i + 1) >= 0x80 && at(i + 1) <= 0x9F)
                                       : cont(i + 1));
      length = second && cont(i + 2) ? 3 : 0;
      if (!length) {
        // A truncated but well-begun sequence is one maximal invalid part.
        out += replacement;
        // Skips only the bytes that belonged together: E2 82 41 becomes one U+FFFD and then "A",
        // because 41 is read again as a character of its own.
        i += second ? 2 : 1;
        continue;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      const bool second = i + 1 < bytes.size() &&
                          (c == 0xF0   ? (at(i + 1) >= 0x90 && at(i + 1) <= 0xBF)
                           : c == 0xF4 ? (at(i + 1) >= 0x80 && at(i + 1) <= 0x8F)
                                       : cont(i + 1));
      if (second && cont(i + 2) && cont(i + 3)) {
        length = 4;
      } else {
        out += replacement;
        // The same rule for four-byte forms: one, two or three bytes are dropped, depending on how
        // far the sequence was valid. After 0xF4 the second byte stops at 0x8F, which keeps the
        // result within U+10FFFF.
        i += !second ? 1 : (cont(i + 2) ? 3 : 2);
        continue;
      }
    }
    if (length == 0) {
      out += replacement;
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

// The session is held by reference across the suspension, so the caller must keep it alive until
// the task completes.
Task<Result<std::string>> s3_list_page(std::shared_ptr<http::Client> http, const StsSession& session,
                                       std::string host, QueryPairs query, std::string label, std::uint64_t now,
                                       StorageEndpoint endpoint) {
  const std::string url =
      fmt::format("{}://{}/{}{}", endpoint.plain_http ? "http" : "https", host, query.empty() ? "" : "?",
                  wire_query(query));
  for (int attempt = 1;; ++attempt) {
    // Read anew on each attempt, so the second one signs with the correction that the first has
    // just stored.
    const std::int64_t t = static_cast<std::int64_t>(now) + s3_skew_secs().load();
    const SignedListRequest signed_request = sign_list_request(session, host, query, t);

    http::Request request;
    request.method = http::Method::Get;
    request.url = url;
    request.headers = {{"host", host},
                       {"x-amz-date", signed_request.amz_date},
                       {"x-amz-content-sha256", std::string(kEmptyPayloadHash)},
                       {"authorization", signed_request.authorization},
                       {"x-amz-security-token", session.session_token}};
    auto answer = co_await http->fetch(std::move(request));
    if (!answer) {
      // Tells a connection that broke while the body was being read from a request that got no
      // answer. Both carry ListingTransportCause, by which callers can tell them from a refusal.
      const bool reading = answer.error().kind == http::TransportKind::Body ||
                           answer.error().kind == http::TransportKind::Decode;
      std::string context = reading ? fmt::format("read {} body", label) : fmt::format("{} request failed", label);
      const auto kind = answer.error().kind;
      co_return tl::unexpected(Error::msg(std::move(answer.error().message))
                                   .with_cause(std::make_shared<ListingTransportCause>(kind))
                                   .context(std::move(context)));
    }
    std::string body = utf8_lossy(answer->body);
    if (answer->status >= 200 && answer->status <= 299) co_return body;

    // Only the first attempt may retry, so a second skew refusal ends in the error below instead
    // of looping. An unreadable server time ends there too.
    if (attempt == 1 && answer->status == 403 && body.find("RequestTimeTooSkewed") != std::string::npos) {
      if (const auto server_time = skewed_server_time(body)) {
        // Measured against the clock at this moment, not against `now`, which was taken before the
        // request went out. With the server at 1000 and the local clock at 400, the skew is 600.
        const std::int64_t skew = *server_time - static_cast<std::int64_t>(state::now_unix_secs());
        s3_skew_secs().store(skew);
        VLX_WARN_F(log::fields("skew_secs", skew),
                   "S3 RequestTimeTooSkewed \u2014 local clock off; re-signing with corrected time");
        continue;
      }
    }
    co_return fail(fmt::format("{} {}: {}", label, answer->status, body));
  }
}

Task<Result<ListedPage>> list_objects_recursive(std::shared_ptr<http::Client> http, const StsSession& session,
                                                std::string prefix, std::optional<std::string> token,
                                                std::uint64_t now, StorageEndpoint endpoint) {
  auto host = storage_host(session.bucket, session.region);
  if (!host) co_return tl::unexpected(std::move(host.error()));
  QueryPairs query = {{"list-type", "2"}, {"max-keys", "1000"}, {"prefix", std::move(prefix)}};
  if (token) query.emplace_back("continuation-token", std::move(*token));
  auto body = co_await s3_list_page(std::move(http), session, std::move(*host), std::move(query),
                                    "ListObjectsV2 (recursive)", now, endpoint);
  if (!body) co_return tl::unexpected(std::move(body.error()));

  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(body->data(), body->size(), kXmlOptions);
  if (!parsed) co_return tl::unexpected(Error::msg(parsed.description()).context("parse recursive ListObjectsV2 XML"));
  const pugi::xml_node root = doc.document_element();
  ListedPage page;
  for (const pugi::xml_node& contents : root.children("Contents")) {
    auto key = child_text(contents, "Key");
    // Keys ending in "/" are the folder markers. A page can therefore hold no objects and still
    // have a next token, so an empty page does not mean the end.
    if (!key || key->empty() || key->ends_with('/')) continue;
    ListedObject object;
    object.key = std::move(*key);
    // A missing size reads as 0, the same as a malformed one; the object is listed all the same.
    object.size = listed_size(child_text(contents, "Size").value_or(""));
    object.etag = child_text(contents, "ETag");
    object.last_modified = child_text(contents, "LastModified");
    page.objects.push_back(std::move(object));
  }
  page.next_token = child_text(root, "NextContinuationToken");
  co_return page;
}

}  // namespace vlx::storage
