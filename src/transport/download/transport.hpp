// The storage requests of a download run: presigned GET (whole or ranged) and HEAD, against URLs the service signs
// for the signed-in account (POST "/downloads/sign-batch"), kept per run in two caches.
//
// The requests go straight to the storage through the service client's HTTP client (same pool and proxy settings)
// but carry no bearer token and no envelope. A presigned URL is a credential: it must be https (plain http only to
// a loopback host, and only when the service itself is reached that way, as the test builds do), and it never
// appears in a log line, an error text or a ledger row: failures name the object key instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/api_client.hpp"
#include "api/async_gate.hpp"
#include "error.hpp"
#include "http_proxy/http_client.hpp"
#include "runtime.hpp"
#include "transport/download/checksum.hpp"
#include "transport/download/errors.hpp"

namespace vlx::transport::download {

// A URL is reused while more than this is left of its validity...
inline constexpr std::int64_t kUrlRenewMargin = 600;
// ...and counts as valid this long when the service names no expiry.
inline constexpr std::int64_t kUrlDefaultValidity = 900;
// The limit for response headers and, per body read, for the next body bytes.
inline constexpr std::chrono::seconds kNetworkTimeout{60};

struct SignedGetUrl {
  std::string key;
  std::string url;
  std::int64_t expires_at = 0;  // Unix seconds

  friend bool operator==(const SignedGetUrl&, const SignedGetUrl&) = default;
};

// Bytes first..last (both included), or from `first` to the end when `last` is absent.
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;

  // "bytes=first-" or "bytes=first-last"
  [[nodiscard]] std::string header() const;
};

// The bytes a 206 answer says it carries: "Content-Range: bytes first-last/total" (total "*" when not known).
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;

  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};
// None for a value of any other form (a range the other way round, a "*" range, text around it).
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view value);

// The answer of a successful GET: its head, and its body pulled read by read.
class ObjectResponse {
 public:
  ObjectResponse(std::string key, http::Stream stream);

  [[nodiscard]] std::uint16_t status() const { return stream_.status(); }
  [[nodiscard]] const std::optional<std::string>& etag() const { return etag_; }
  [[nodiscard]] const std::optional<ObjectChecksum>& checksum() const { return checksum_; }
  // The body's exact announced size; 0 when it is not exactly known.
  [[nodiscard]] std::uint64_t content_length() const { return content_length_; }
  [[nodiscard]] const std::optional<ContentRange>& content_range() const { return content_range_; }

  // The next body bytes, none at the body's end. No bytes for the network time-out end the body with a time-out
  // error ("no body bytes for 60s"); a broken body is a Transient `FetchError`.
  [[nodiscard]] Task<Result<std::optional<std::string>>> next();

 private:
  std::string key_;
  http::Stream stream_;
  std::optional<std::string> etag_;
  std::optional<ObjectChecksum> checksum_;
  std::uint64_t content_length_ = 0;
  std::optional<ContentRange> content_range_;
};

// Whether the answer to a GET of bytes `first`..`last` of an object of `object_size` bytes is that very range: a
// 206 whose Content-Range names it (and the object's size, when it names one) and whose announced length, when
// exact, is the range's. Otherwise the failed attempt, a Transient `FetchError`: its bytes belong elsewhere.
[[nodiscard]] Status check_range_answer(const ObjectResponse& response, std::string_view key, std::uint64_t first,
                                        std::uint64_t last, std::uint64_t object_size);

struct ObjectHead {
  std::uint64_t content_length = 0;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<ObjectChecksum> checksum;
};

// Whether the presigned URL's signed headers include "x-amz-checksum-mode".
[[nodiscard]] bool url_signs_checksum_mode(std::string_view url);
// A header value of visible ASCII or tab; none otherwise.
[[nodiscard]] std::optional<std::string> visible_header(const http::Headers& headers, std::string_view name);
// `text` with the URL, and anything that looks like its signed query, left out.
[[nodiscard]] std::string without_url(std::string text, std::string_view url);
// "{request} → no response headers (timed out)", carrying the time-out cause.
[[nodiscard]] Error headers_timeout_error(std::string_view request);

// The seconds clock and the limits, set by tests.
struct TransportOptions {
  std::function<std::int64_t()> now_unix_secs;
  std::chrono::seconds network_timeout = kNetworkTimeout;
  // Plain http to a loopback host; by default allowed only when the service's base URL is itself such.
  std::optional<bool> allow_loopback_http;
};

// How many keys beyond the one asked for a GET URL signing takes along: one request then serves the next files of
// the run, instead of a round trip to the service per file.
inline constexpr std::size_t kSignAhead = 63;
// The keys a batch signed in the background takes, started once fewer than half as many are left signed ahead of a
// file that asks: files that take a millisecond each then find their URLs waiting, however many are in progress.
inline constexpr std::size_t kSignInBackground = 256;

class DownloadTransport : public std::enable_shared_from_this<DownloadTransport> {
 public:
  [[nodiscard]] static std::shared_ptr<DownloadTransport> make(api::ApiClient api, TransportOptions options = {});

  // A cached URL with more than 10 minutes left, else a freshly signed one. A key that has to be signed takes the
  // next keys of the sign order without a fresh URL along into the same request (up to kSignAhead of them). Once
  // fewer than half of kSignInBackground keys are left signed ahead of the one asked for, the next
  // kSignInBackground are signed in the background, so that the files of a run do not stop to wait for them.
  [[nodiscard]] Task<Result<SignedGetUrl>> get_url(std::string key);
  // The order in which the run will ask for its keys' URLs (its plan order), for `get_url`'s look-ahead.
  void set_sign_order(std::vector<std::string> keys);
  // Signs the first keys of the sign order as the first file's `get_url` would, and starts the background batch
  // after them, so that the files of a run that start together find their URLs instead of queueing one by one
  // for the signing lock. A failure is left to the files: each asks for its own key again.
  [[nodiscard]] Task<void> sign_run_start();
  // One GET, with "if-range" and "if-match" when given. A 400 or 403 drops the key's cached URL so that the next
  // `get_url` signs it again. `stop` answering true ends the exchange, a slow or stalled body included, as cancelled.
  [[nodiscard]] Task<Result<ObjectResponse>> get(std::optional<ByteRange> range, SignedGetUrl url,
                                                 std::optional<std::string> if_range,
                                                 std::optional<std::string> if_match = std::nullopt,
                                                 std::function<bool()> stop = {});
  // Signs a HEAD URL for the key (always asking the service) and sends the HEAD.
  [[nodiscard]] Task<Result<ObjectHead>> head(std::string key);

  // Asks the service for GET URLs of the keys that have no fresh one (and HEAD URLs of every key when `heads`) and
  // files the answer into the caches; one signing at a time per transport.
  [[nodiscard]] Task<Status> sign_download_batch(std::vector<std::string> keys, bool heads);

  // Test access to the caches.
  [[nodiscard]] std::optional<SignedGetUrl> cached_get_url(const std::string& key) const;
  void put_cached_get_url(SignedGetUrl url);

  [[nodiscard]] std::int64_t now() const;

 private:
  DownloadTransport(api::ApiClient api, TransportOptions options);
  [[nodiscard]] Status check_url(std::string_view url, std::string_view request) const;
  [[nodiscard]] http::Request request_to(http::Method method, const std::string& url) const;
  // `sign_download_batch`'s body, for a caller that holds the signing lock.
  [[nodiscard]] Task<Status> sign_locked(std::vector<std::string> keys, bool heads);
  // `key` and the keys after it in the sign order that have no fresh GET URL, at most `count` in all.
  [[nodiscard]] std::vector<std::string> keys_to_sign_with(const std::string& key, std::size_t count) const;
  // The first key within half a background batch after `key` in the sign order without a fresh GET URL, if any.
  [[nodiscard]] std::optional<std::string> next_unsigned_after(const std::string& key) const;
  // Starts signing the batch from that key in the background, unless one is being signed so already.
  void sign_ahead_of(const asio::any_io_executor& ex, const std::string& key);
  static Task<void> sign_ahead(std::shared_ptr<DownloadTransport> self, std::string from);

  api::ApiClient api_;
  TransportOptions options_;
  bool allow_loopback_http_ = false;
  mutable std::mutex get_mutex_;
  std::map<std::string, SignedGetUrl, std::less<>> get_urls_;
  mutable std::mutex head_mutex_;
  std::map<std::string, std::string, std::less<>> head_urls_;
  std::shared_ptr<api::AsyncGate> signing_ = std::make_shared<api::AsyncGate>();
  std::atomic<bool> signing_ahead_{false};
  mutable std::mutex order_mutex_;
  std::vector<std::string> sign_order_;
  std::unordered_map<std::string, std::size_t> sign_position_;
};

}  // namespace vlx::transport::download
