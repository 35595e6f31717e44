// Listing the bucket directly: the signed ListObjectsV2 request with its one clock-skew correction, and the
// recursive page lister the download engines use to enumerate everything under a prefix.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "http_proxy/http_client.hpp"
#include "runtime.hpp"
#include "storage/sigv4.hpp"
#include "storage/sts.hpp"

namespace vlx::storage {

// Release builds always list over https. Tests and the e2e executable set `plain_http` to reach the service
// double, whose storage speaks plain HTTP, through the HTTP client's connect_to redirection.
struct StorageEndpoint {
  bool plain_http = false;
};

// The bucket's virtual-hosted regional host. The bucket and region come from the service; both are checked
// against the naming rules first, so neither can turn into another host, a port or a path.
[[nodiscard]] Result<std::string> storage_host(std::string_view bucket, std::string_view region);

// Seconds added to the local clock whenever a listing is signed: process-wide, replaced by each correction.
[[nodiscard]] std::atomic<std::int64_t>& s3_skew_secs();

// The server's clock of a RequestTimeTooSkewed answer (its ServerTime element), in Unix seconds; none when the
// element is missing or does not read.
[[nodiscard]] std::optional<std::int64_t> skewed_server_time(std::string_view body);

// One signed GET; the body of a 2xx answer. `now` is the local Unix time the caller took when it began.
[[nodiscard]] Task<Result<std::string>> s3_list_page(std::shared_ptr<http::Client> http, const StsSession& session,
                                                     std::string host, QueryPairs query, std::string label,
                                                     std::uint64_t now, StorageEndpoint endpoint = {});

// Marks a listing that failed because no answer came (as opposed to a refusal or an unreadable answer).
class ListingTransportCause : public ErrorCause {
 public:
  explicit ListingTransportCause(http::TransportKind kind) : kind(kind) {}
  http::TransportKind kind;
};

struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;

  friend bool operator==(const ListedObject&, const ListedObject&) = default;
};

struct ListedPage {
  std::vector<ListedObject> objects;
  std::optional<std::string> next_token;
};

// One page of everything under `prefix` (no delimiter); folder markers are left out. Callers pass the page's
// next token back until a page comes without one.
[[nodiscard]] Task<Result<ListedPage>> list_objects_recursive(std::shared_ptr<http::Client> http,
                                                              const StsSession& session, std::string prefix,
                                                              std::optional<std::string> token, std::uint64_t now,
                                                              StorageEndpoint endpoint = {});

// An object size as the listing writes it: decimal digits with an optional "+"; anything else reads as 0.
[[nodiscard]] std::uint64_t listed_size(std::string_view text);

// The body as UTF-8, every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace vlx::storage
