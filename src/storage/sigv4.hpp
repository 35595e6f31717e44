// AWS Signature Version 4 for the storage listing: a GET of "/" on the bucket's host with an empty body, signing
// host, x-amz-content-sha256, x-amz-date and x-amz-security-token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/sts.hpp"

namespace vlx::storage {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Every byte but A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%XX" (upper-case hex); "/" too.
[[nodiscard]] std::string aws_uri_encode(std::string_view text);

// Unix seconds (negative allowed) as YYYYMMDDTHHMMSSZ in UTC.
[[nodiscard]] std::string amz_date(std::int64_t unix_secs);

// The pairs encoded, sorted by encoded name then encoded value, joined with "&".
[[nodiscard]] std::string canonical_query(const QueryPairs& pairs);

// The same encoding in the caller's order: the query the request carries, byte for byte what was signed, so that
// no second encoder (whose "+" for a blank or raw "*" would differ) ever stands between signature and wire.
[[nodiscard]] std::string wire_query(const QueryPairs& pairs);

[[nodiscard]] std::string sha256_hex(std::string_view data);

inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kSignedHeaders = "host;x-amz-content-sha256;x-amz-date;x-amz-security-token";

struct SignedListRequest {
  std::string amz_date;
  std::string scope;
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  std::string authorization;
};

// Signs GET "/" on `host` with `query` at `unix_secs`.
[[nodiscard]] SignedListRequest sign_list_request(const StsSession& session, std::string_view host,
                                                  const QueryPairs& query, std::int64_t unix_secs);

}  // namespace vlx::storage
