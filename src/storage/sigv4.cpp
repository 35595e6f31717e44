/*
 * Computes the SigV4 signature of one storage listing without sending anything. sign_list_request
 * dates the request, writes the canonical request, hashes it into the string to sign and runs a
 * chain of HMACs whose last digest is the signature. Both query forms pass through the same
 * encoding and joining helpers, so they differ only in the order of the pairs. The signature holds
 * only if the request carries the same host, query, date and token that went into it.
 */
#include "storage/sigv4.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "text.hpp"

namespace vlx::storage {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string hex_lower(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHexLower[data[i] >> 4]);
    out.push_back(kHexLower[data[i] & 0x0F]);
  }
  return out;
}

using Digest = std::array<unsigned char, 32>;

// The length HMAC reports is not needed, because a SHA-256 digest is 32 bytes, the size of Digest.
// Sizes are passed explicitly, so key and data may contain zero bytes, as a raw digest can.
Digest hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &length);
  return out;
}

// The view borrows the digest's bytes, so the Digest must outlive it; sign_list_request keeps each
// link of its chain in a named local.
std::string_view as_text(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

std::vector<std::pair<std::string, std::string>> encoded(const QueryPairs& pairs) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(pairs.size());
  for (const auto& [name, value] : pairs) out.emplace_back(aws_uri_encode(name), aws_uri_encode(value));
  return out;
}

std::string joined(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

}  // namespace

std::string aws_uri_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The byte is taken as unsigned so that c >> 4 stays within 0 to 15 for bytes above 0x7F. A "/"
  // is 0x2F, which picks digits 2 and 15 and gives "%2F".
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0x0F]);
    }
  }
  return out;
}

std::string amz_date(std::int64_t unix_secs) {
  using namespace std::chrono;
  const sys_seconds at{seconds{unix_secs}};
  // floor, not a cast: a second before 1970 belongs to 1969-12-31.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::string canonical_query(const QueryPairs& pairs) {
  auto list = encoded(pairs);
  // Sorting has to follow the encoding, since the two orders can differ: raw "a-" comes before
  // "a/", but encoded "a%2F" comes before "a-".
  std::sort(list.begin(), list.end());
  return joined(list);
}

std::string wire_query(const QueryPairs& pairs) { return joined(encoded(pairs)); }

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return hex_lower(digest.data(), digest.size());
}

SignedListRequest sign_list_request(const StsSession& session, std::string_view host, const QueryPairs& query,
                                    std::int64_t unix_secs) {
  SignedListRequest out;
  out.amz_date = amz_date(unix_secs);
  const std::string date_stamp = out.amz_date.substr(0, 8);

  // The lines keep the order of the names in kSignedHeaders and each ends in a line feed. The feed
  // after this block in the canonical request therefore makes the blank line SigV4 expects before
  // the signed names.
  const std::string canonical_headers = fmt::format("host:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\nx-amz-security-token:{}\n",
                                                    trim_ascii(host), kEmptyPayloadHash, out.amz_date,
                                                    trim_ascii(session.session_token));
  out.canonical_request = fmt::format("GET\n{}\n{}\n{}\n{}\n{}", "/", canonical_query(query), canonical_headers,
                                      kSignedHeaders, kEmptyPayloadHash);
  out.scope = fmt::format("{}/{}/{}/aws4_request", date_stamp, session.region, "s3");
  out.string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", out.amz_date, out.scope, sha256_hex(out.canonical_request));

  // Each digest is the key of the next step, and date, region, service and terminator come in the
  // same order as in the scope. The secret key enters only here, at the first step.
  const Digest k_date = hmac("AWS4" + session.secret_access_key, date_stamp);
  const Digest k_region = hmac(as_text(k_date), session.region);
  const Digest k_service = hmac(as_text(k_region), "s3");
  const Digest k_signing = hmac(as_text(k_service), "aws4_request");
  const Digest signature = hmac(as_text(k_signing), out.string_to_sign);
  out.signature = hex_lower(signature.data(), signature.size());
  out.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                  session.access_key_id, out.scope, kSignedHeaders, out.signature);
  return out;
}

}  // namespace vlx::storage
