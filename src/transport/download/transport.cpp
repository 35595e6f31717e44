/*
 * Fetches stored objects by key in two steps: a key is first exchanged for a presigned URL, then
 * that URL is used for a GET or HEAD. `get_url` answers from the cache or signs a batch, and its
 * result is passed to `get`, whose `ObjectResponse` hands out the body through `next`. Signing
 * requests pass one at a time through the `signing_` gate, and the look-ahead works only for keys
 * given to `set_sign_order` beforehand. Short mutexes guard the caches and the order:
 * `order_mutex_` is taken before `get_mutex_` where both are needed, and none is held across a
 * `co_await`.
 */
#include "transport/download/transport.hpp"

#include <charconv>
#include <ctime>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "api/download_signing.hpp"
#include "api/errors.hpp"

namespace vlx::transport::download {

namespace {

std::int64_t wall_clock_secs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a negative count, which becomes 0 so that expiry arithmetic
  // starts from a non-negative time.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// Changes only A to Z, whatever the locale, so bytes outside ASCII pass through as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host of an "http://host[:port]/..." URL, without brackets for an IPv6 literal.
std::string_view url_host(std::string_view url, std::size_t after_scheme) {
  std::string_view rest = url.substr(after_scheme);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

bool loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// `substr` shortens itself for a URL under 7 characters, and `url_host` runs only once all 7 have
// matched, so its own `substr(7)` cannot throw.
bool is_loopback_http(std::string_view url) {
  const std::string lower = ascii_lower(url.substr(0, 7));
  return lower == "http://" && loopback_host(url_host(url, 7));
}

// 0 doubles as "not known": a missing header, an empty value, trailing text and a number beyond 64
// bits all end there. Callers must therefore not read 0 as proof of an empty object.
std::uint64_t exact_length(const http::Headers& headers) {
  auto value = http::find_header(headers, "content-length");
  if (!value) return 0;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), out);
  if (ec != std::errc() || end != value->data() + value->size()) return 0;
  return out;
}

// A decimal number that fills `text` exactly.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t out = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // `from_chars` stops at the first non-digit without an error, so the end pointer has to be
  // compared too: "12x" would otherwise pass as 12. An overflowing number is refused through `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

// Splits at the first '-' and the first '/'. For "bytes 100-199/1000" the rest is "100-199/1000"
// with the dash at 3 and the slash at 7, which gives first 100, last 199 and total 1000.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  ContentRange out;
  auto first = whole_number(value.substr(0, dash));
  auto last = whole_number(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  out.first = *first;
  out.last = *last;
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    out.total = whole_number(total);
    // `last` counts from 0, so an object must have at least `last + 1` bytes: "0-99/100" is
    // accepted, "0-99/99" is not.
    if (!out.total || *out.total <= out.last) return std::nullopt;
  }
  return out;
}

// The tests run from the coarsest to the finest, and the first that fails supplies the wording of
// the error. `get` accepts any 2xx, so a server that ignores the range and sends the whole object
// with 200 is caught only here. For bytes 100 to 199 of 1000, a known length must be 100.
Status check_range_answer(const ObjectResponse& response, std::string_view key, std::uint64_t first,
                          std::uint64_t last, std::uint64_t object_size) {
  const auto& range = response.content_range();
  std::string answered;
  if (response.status() != 206) {
    answered = fmt::format("status {}", response.status());
  } else if (!range) {
    // This branch must come before the next one, which dereferences `range`.
    answered = "no usable Content-Range";
  } else if (range->first != first || range->last != last || (range->total && *range->total != object_size)) {
    answered = fmt::format("bytes {}-{}/{}", range->first, range->last,
                           range->total ? std::to_string(*range->total) : std::string("*"));
  } else if (response.content_length() != 0 && response.content_length() != last - first + 1) {
    answered = fmt::format("a body of {} bytes", response.content_length());
  } else {
    return {};
  }
  return tl::unexpected(fetch_error(fmt::format("GET {} → answered {} for bytes={}-{}/{}", key, answered, first, last,
                                                object_size),
                                    std::nullopt, FetchClass::Transient));
}

std::string ByteRange::header() const {
  return last ? fmt::format("bytes={}-{}", first, *last) : fmt::format("bytes={}-", first);
}

// Cuts the URL at '?' and '&' and looks for the parameter that lists the signed headers.
// "X-Amz-SignedHeaders=host%3Bx-amz-checksum-mode" becomes "host;x-amz-checksum-mode", whose
// second name matches. Names are compared whole, so a longer name that merely contains this one
// does not count.
bool url_signs_checksum_mode(std::string_view url) {
  constexpr std::string_view kSigned = "X-Amz-SignedHeaders=";
  std::size_t start = 0;
  while (start <= url.size()) {
    const std::size_t end = std::min(url.find_first_of("?&", start), url.size());
    const std::string_view piece = url.substr(start, end - start);
    // `end` is at most the URL's size, so the last piece sets `start` to size + 1 and ends the
    // loop.
    start = end + 1;
    if (!piece.starts_with(kSigned)) continue;
    std::string names(piece.substr(kSigned.size()));
    for (std::size_t at = 0; (at = names.find("%3", at)) != std::string::npos;) {
      // An encoded ';' may be written with either case of the hex digit. Any other "%3" sequence
      // is stepped over, since searching again from the same place would find it forever.
      if (at + 2 < names.size() && (names[at + 2] == 'B' || names[at + 2] == 'b')) {
        names.replace(at, 3, ";");
      } else {
        ++at;
      }
    }
    names = ascii_lower(names);
    std::size_t from = 0;
    while (from <= names.size()) {
      const std::size_t to = std::min(names.find(';', from), names.size());
      if (std::string_view(names).substr(from, to - from) == "x-amz-checksum-mode") return true;
      from = to + 1;
    }
  }
  return false;
}

std::optional<std::string> visible_header(const http::Headers& headers, std::string_view name) {
  auto value = http::find_header(headers, name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    // The cast makes the comparison independent of whether `char` is signed. One byte out of range
    // discards the whole value rather than being dropped from it.
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return std::nullopt;
  }
  return std::string(*value);
}

std::string without_url(std::string text, std::string_view url) {
  if (!url.empty()) {
    // The whole URL is replaced before its query is looked for: with the query taken out first,
    // the full URL would no longer match.
    for (std::size_t at; (at = text.find(url)) != std::string::npos;) text.replace(at, url.size(), "<presigned URL>");
    // A client text may quote the URL without its query, or the query alone.
    if (auto q = url.find('?'); q != std::string_view::npos) {
      const std::string_view query = url.substr(q);
      for (std::size_t at; (at = text.find(query)) != std::string::npos;) text.replace(at, query.size(), "");
    }
  }
  // Catches signature parameters that match neither form above, each up to the next blank, tab or
  // quote, or to the end of the text. The replacement does not contain "X-Amz-", so every pass
  // leaves fewer matches and the loop ends.
  for (std::size_t at; (at = text.find("X-Amz-")) != std::string::npos;) {
    const std::size_t end = text.find_first_of(" \t\"'", at);
    text.replace(at, (end == std::string::npos ? text.size() : end) - at, "<signature>");
  }
  return text;
}

Error headers_timeout_error(std::string_view request) {
  return Error::timed_out(fmt::format("{} → no response headers (timed out)", request));
}

// ---- ObjectResponse ----

ObjectResponse::ObjectResponse(std::string key, http::Stream stream)
    : key_(std::move(key)), stream_(std::move(stream)) {
  // Reads from the member `stream_`, since the parameter has been moved from by now. The headers
  // are evaluated once, here; a Content-Range that is malformed or not visible ASCII leaves
  // `content_range_` empty, which `check_range_answer` then reports.
  etag_ = visible_header(stream_.headers(), "etag");
  checksum_ = read_object_checksum(stream_.headers());
  content_length_ = exact_length(stream_.headers());
  if (auto range = visible_header(stream_.headers(), "content-range")) content_range_ = parse_content_range(*range);
}

Task<Result<std::optional<std::string>>> ObjectResponse::next() {
  auto piece = co_await stream_.next();
  // The end of the body is a success holding an empty optional, not an error. Time-outs and
  // cancellations keep their own error kinds below, and every other failure becomes a Transient
  // one that names the key.
  if (piece) co_return std::move(*piece);
  const http::TransportError& failure = piece.error();
  if (failure.kind == http::TransportKind::Timeout) co_return tl::unexpected(Error::timed_out(failure.message));
  if (failure.kind == http::TransportKind::Cancelled) co_return tl::unexpected(cancelled_error());
  co_return tl::unexpected(fetch_error(fmt::format("GET {} → body: {}", key_, without_url(failure.message, "")),
                                       std::nullopt, FetchClass::Transient));
}

// ---- DownloadTransport ----

std::shared_ptr<DownloadTransport> DownloadTransport::make(api::ApiClient api, TransportOptions options) {
  // The constructor is private, so `make_shared` could not reach it. The object must be owned by a
  // `shared_ptr` because `sign_ahead_of` calls `shared_from_this`.
  return std::shared_ptr<DownloadTransport>(new DownloadTransport(std::move(api), std::move(options)));
}

DownloadTransport::DownloadTransport(api::ApiClient api, TransportOptions options)
    : api_(std::move(api)), options_(std::move(options)) {
  // Asks `api_`, not the parameter, which is already moved from. An explicit option, true or
  // false, wins over what the base URL suggests.
  allow_loopback_http_ = options_.allow_loopback_http.value_or(is_loopback_http(api_.base_url()));
}

std::int64_t DownloadTransport::now() const {
  // Every freshness test goes through this function, so an injected clock governs them all.
  return options_.now_unix_secs ? options_.now_unix_secs() : wall_clock_secs();
}

std::optional<SignedGetUrl> DownloadTransport::cached_get_url(const std::string& key) const {
  std::lock_guard lock(get_mutex_);
  auto it = get_urls_.find(key);
  if (it == get_urls_.end()) return std::nullopt;
  return it->second;
}

void DownloadTransport::put_cached_get_url(SignedGetUrl url) {
  std::lock_guard lock(get_mutex_);
  // The key is copied first because `url`, which contains it, is moved into the map in the same
  // call.
  std::string key = url.key;
  get_urls_.insert_or_assign(std::move(key), std::move(url));
}

// `get` and `head` both call this before opening the connection, so a refused URL is never sent.
Status DownloadTransport::check_url(std::string_view url, std::string_view request) const {
  if (ascii_lower(url.substr(0, 8)) == "https://") return {};
  if (allow_loopback_http_ && is_loopback_http(url)) return {};
  // Only the scheme is named: the rest of the URL is the credential.
  const std::string scheme(url.substr(0, url.find(':')));
  // Text without a colon counts as scheme in full, so at most 16 characters of it are quoted.
  return fail(fmt::format("{} → the presigned URL is not https (scheme `{}`) — refused", request,
                          scheme.size() > 16 ? scheme.substr(0, 16) : scheme));
}

http::Request DownloadTransport::request_to(http::Method method, const std::string& url) const {
  http::Request request;
  request.method = method;
  request.url = url;
  // A header that the signature lists must be sent, or the storage finds a signature mismatch;
  // hence it is added exactly when the URL names it.
  if (url_signs_checksum_mode(url)) request.headers.push_back({"x-amz-checksum-mode", "ENABLED"});
  return request;
}

// Looks in the cache, waits for the gate, looks again, then signs. The key is a by-value parameter
// living in the coroutine frame, so the lambda's reference to it stays valid across each
// suspension.
Task<Result<SignedGetUrl>> DownloadTransport::get_url(std::string key) {
  auto fresh = [this, &key]() -> std::optional<SignedGetUrl> {
    auto cached = cached_get_url(key);
    if (cached && now() < cached->expires_at - kUrlRenewMargin) return cached;
    return std::nullopt;
  };
  const auto ex = co_await asio::this_coro::executor;
  if (auto cached = fresh()) {
    // A cache hit also checks the look-ahead. This is what keeps background batches coming while
    // the files in front are served without signing anything themselves.
    sign_ahead_of(ex, key);
    co_return *cached;
  }
  bool batch_signed = false;
  {
    api::AsyncGate::Hold hold = co_await signing_->lock();
    // Another file's request, which held the lock meanwhile, may have signed this key along with its own.
    if (auto cached = fresh()) co_return *cached;
    auto keys = keys_to_sign_with(key, 1 + kSignAhead);
    const bool ahead = keys.size() > 1;
    auto signed_now = co_await sign_locked(std::move(keys), false);
    // Taken before the retry below, so a batch that was refused does not set off a background
    // batch from here.
    batch_signed = signed_now.has_value() && ahead;
    // A refusal may be the doing of a key taken along (one the service will not sign, or one that cannot go out
    // as JSON): the key asked for is then signed alone, so that it fails only for its own reasons.
    if (!signed_now && ahead) {
      std::vector<std::string> alone;
      alone.push_back(key);
      signed_now = co_await sign_locked(std::move(alone), false);
    }
    if (!signed_now) co_return tl::unexpected(std::move(signed_now.error()));
  }
  // The files after this one start at once: the batch after the one just signed goes out behind it.
  if (batch_signed) sign_ahead_of(ex, key);
  // Freshness is not asked for this time: a URL the service issued with less than
  // `kUrlRenewMargin` left is still handed out, as signing again might bring no longer one.
  // Signing can also succeed without an entry for this key, which is the error below.
  if (auto cached = cached_get_url(key)) co_return *cached;
  co_return tl::unexpected(Error::fmt("sign-batch returned no URL for {}", key));
}

// Checks the 128 positions after the key (half of 256). If positions 0 to 319 are signed, position
// 191 looks at 192 to 319 and finds nothing, while 192 also looks at 320 and returns that key. A
// key outside the sign order has no look-ahead.
std::optional<std::string> DownloadTransport::next_unsigned_after(const std::string& key) const {
  std::lock_guard order(order_mutex_);
  const auto it = sign_position_.find(key);
  if (it == sign_position_.end()) return std::nullopt;
  const std::int64_t at = now();
  std::lock_guard cache(get_mutex_);
  const std::size_t end = std::min(sign_order_.size(), it->second + 1 + kSignInBackground / 2);
  for (std::size_t i = it->second + 1; i < end; ++i) {
    const auto cached = get_urls_.find(sign_order_[i]);
    if (cached == get_urls_.end() || at >= cached->second.expires_at - kUrlRenewMargin) return sign_order_[i];
  }
  return std::nullopt;
}

void DownloadTransport::sign_ahead_of(const asio::any_io_executor& ex, const std::string& key) {
  auto from = next_unsigned_after(key);
  // The order of the two tests matters: the flag is raised only when there is something to sign,
  // as only `sign_ahead` lowers it again. The exchange lets a single caller through when several
  // arrive together.
  if (!from || signing_ahead_.exchange(true)) return;
  asio::co_spawn(ex, sign_ahead(shared_from_this(), std::move(*from)), asio::detached);
}

// Runs detached, so `self` is what keeps the transport alive until the batch is done. The flag is
// already up while this waits for the gate, so further callers do not queue more batches.
Task<void> DownloadTransport::sign_ahead(std::shared_ptr<DownloadTransport> self, std::string from) {
  struct Done {
    DownloadTransport& transport;
    // Lowers the flag on every way out, exceptions included. `done` is declared before `hold` and
    // so destroyed after it: the gate is free again before another background batch can start.
    ~Done() { transport.signing_ahead_ = false; }
  } done{*self};
  api::AsyncGate::Hold hold = co_await self->signing_->lock();
  // A file that could not wait may have signed the batch meanwhile.
  if (auto cached = self->cached_get_url(from); cached && self->now() < cached->expires_at - kUrlRenewMargin) {
    co_return;
  }
  // A refusal here is left to the files: each asks for its own key again and fails only for its own reasons.
  std::vector<std::string> keys = self->keys_to_sign_with(from, kSignInBackground);
  (void)co_await self->sign_locked(std::move(keys), false);
}

Task<void> DownloadTransport::sign_run_start() {
  std::optional<std::string> first;
  {
    // The lock ends with this block because `get_url` takes `order_mutex_` again further down, and
    // a `std::mutex` cannot be locked twice by one thread.
    std::lock_guard order(order_mutex_);
    if (!sign_order_.empty()) first = sign_order_.front();
  }
  // As the first file would ask for its URL: its batch, and the background batch behind it.
  if (first) (void)co_await get_url(std::move(*first));
}

// List and positions change under one lock, so a stored position is always a valid index into
// `sign_order_`.
void DownloadTransport::set_sign_order(std::vector<std::string> keys) {
  std::lock_guard lock(order_mutex_);
  sign_position_.clear();
  // A repeated key keeps its first position: for a, b, a the key a stays at 0. The loop has to
  // finish before `keys` is moved away.
  for (std::size_t i = 0; i < keys.size(); ++i) sign_position_.try_emplace(keys[i], i);
  sign_order_ = std::move(keys);
}

// The key itself goes first without a freshness test, as both callers have just made it. For a key
// outside the sign order the result is that key alone, which `get_url` takes as a batch with
// nothing added.
std::vector<std::string> DownloadTransport::keys_to_sign_with(const std::string& key, std::size_t count) const {
  std::vector<std::string> out{key};
  std::lock_guard order(order_mutex_);
  const auto it = sign_position_.find(key);
  if (it == sign_position_.end()) return out;
  const std::int64_t at = now();
  std::lock_guard cache(get_mutex_);
  for (std::size_t i = it->second + 1; i < sign_order_.size() && out.size() < count; ++i) {
    const auto cached = get_urls_.find(sign_order_[i]);
    // Keys that are still fresh are skipped without using up `count`, so a batch can reach beyond
    // the next `count` positions.
    if (cached == get_urls_.end() || at >= cached->second.expires_at - kUrlRenewMargin) out.push_back(sign_order_[i]);
  }
  return out;
}

// Returns once the headers are in; the body is still to be read through the `ObjectResponse`.
// Failures before any status are told apart by transport kind, later ones by the status itself.
Task<Result<ObjectResponse>> DownloadTransport::get(std::optional<ByteRange> range, SignedGetUrl url,
                                                    std::optional<std::string> if_range,
                                                    std::optional<std::string> if_match,
                                                    std::function<bool()> stop) {
  const std::string what = fmt::format("GET {}", url.key);
  if (auto ok = check_url(url.url, what); !ok) co_return tl::unexpected(std::move(ok.error()));
  http::Request request = request_to(http::Method::Get, url.url);
  if (range) request.headers.push_back({"range", range->header()});
  if (if_range) request.headers.push_back({"if-range", *if_range});
  if (if_match) request.headers.push_back({"if-match", *if_match});
  request.stop = std::move(stop);
  http::StreamOptions options;
  options.head_timeout = options_.network_timeout;
  // Applies to each wait for body bytes, not to the body as a whole, so a long download that keeps
  // moving is not cut off.
  options.idle_timeout = options_.network_timeout;
  auto opened = co_await api_.http()->open(std::move(request), options);
  if (!opened) {
    const http::TransportError& failure = opened.error();
    if (failure.kind == http::TransportKind::Timeout) co_return tl::unexpected(headers_timeout_error(what));
    if (failure.kind == http::TransportKind::Cancelled) co_return tl::unexpected(cancelled_error());
    co_return tl::unexpected(fetch_error(fmt::format("{} → {}", what, without_url(failure.message, url.url)),
                                         std::nullopt, FetchClass::Transient));
  }
  const std::uint16_t status = opened->status();
  // For a ranged request a 200 gets through as well, so the caller has to put the answer through
  // `check_range_answer` before using the bytes.
  if (status >= 200 && status <= 299) co_return ObjectResponse(url.key, std::move(*opened));
  if (status == 400 || status == 403) {
    // The key's entry goes even if its expiry is far off; otherwise `get_url` would keep returning
    // the URL just refused until the renewal margin.
    std::lock_guard lock(get_mutex_);
    get_urls_.erase(url.key);
  }
  co_return tl::unexpected(fetch_error_of_status(fmt::format("{} → {}", what, http::status_text(status)), status));
}

// Signing comes first on every call, so cached HEAD URLs need no expiry. The same request may also
// renew the key's GET URL.
Task<Result<ObjectHead>> DownloadTransport::head(std::string key) {
  std::vector<std::string> keys;
  keys.push_back(key);
  auto signed_now = co_await sign_download_batch(std::move(keys), true);
  if (!signed_now) co_return tl::unexpected(std::move(signed_now.error()));
  std::optional<std::string> url;
  {
    std::lock_guard lock(head_mutex_);
    if (auto it = head_urls_.find(key); it != head_urls_.end()) url = it->second;
  }
  if (!url) co_return tl::unexpected(Error::fmt("sign-batch returned no HEAD URL for {}", key));
  const std::string what = fmt::format("HEAD {}", key);
  if (auto ok = check_url(*url, what); !ok) co_return tl::unexpected(std::move(ok.error()));
  http::StreamOptions options;
  options.head_timeout = options_.network_timeout;
  options.idle_timeout = options_.network_timeout;
  auto opened = co_await api_.http()->open(request_to(http::Method::Head, *url), options);
  if (!opened) {
    const http::TransportError& failure = opened.error();
    if (failure.kind == http::TransportKind::Timeout) co_return tl::unexpected(headers_timeout_error(what));
    if (failure.kind == http::TransportKind::Cancelled) co_return tl::unexpected(cancelled_error());
    co_return tl::unexpected(Error::msg(without_url(failure.message, *url)).context(what));
  }
  const std::uint16_t status = opened->status();
  if (status < 200 || status > 299) {
    co_return tl::unexpected(fetch_error_of_status(fmt::format("{} → {}", what, http::status_text(status)), status));
  }
  ObjectHead head;
  // 0 here means that the answer gave no usable length, as in `exact_length`.
  head.content_length = exact_length(opened->headers());
  head.etag = visible_header(opened->headers(), "etag");
  head.last_modified = visible_header(opened->headers(), "last-modified");
  head.checksum = read_object_checksum(opened->headers());
  co_return head;
}

Task<Status> DownloadTransport::sign_download_batch(std::vector<std::string> keys, bool heads) {
  // `hold` lives in the coroutine frame until the inner call has finished. `get_url` and
  // `sign_ahead` hold the gate already and therefore call `sign_locked` directly.
  api::AsyncGate::Hold hold = co_await signing_->lock();
  co_return co_await sign_locked(std::move(keys), heads);
}

Task<Status> DownloadTransport::sign_locked(std::vector<std::string> keys, bool heads) {
  // The time is read before the request goes out, so a default validity counted from it errs on
  // the short side by the length of the round trip.
  const std::int64_t at = now();
  std::vector<std::string> selected;
  {
    std::lock_guard lock(get_mutex_);
    for (const auto& key : keys) {
      auto it = get_urls_.find(key);
      // The exact opposite of the test in `get_url`: with 600 seconds or less left, the URL counts
      // as stale in both places.
      if (it == get_urls_.end() || at >= it->second.expires_at - kUrlRenewMargin) selected.push_back(key);
    }
  }
  // With every GET URL fresh, a GET-only call ends without a request. A HEAD call still has to go
  // out, and then names all its keys under "keys" too, so that list is not empty.
  if (selected.empty()) {
    if (!heads) co_return Status{};
    selected = keys;
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["keys"] = selected;
  if (heads) body["headKeys"] = keys;
  // A key that is not valid UTF-8 cannot go out as JSON; the client would only find out while sending.
  try {
    (void)body.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return tl::unexpected(Error::msg(e.what()).context("serialize request body").context("downloads/sign-batch"));
  }
  api::ApiRequest request;
  request.method = api::ApiMethod::Post;
  request.authenticated = true;
  request.path = "/downloads/sign-batch";
  request.body = std::move(body);
  auto sent = co_await api_.send(std::move(request));
  if (!sent) co_return tl::unexpected(std::move(sent.error()).error().context("downloads/sign-batch"));
  auto answer = api::decode_data_answer<api::DownloadSignBatchResp>(*sent);
  if (!answer) co_return tl::unexpected(std::move(answer.error()).error().context("downloads/sign-batch"));
  // One expiry covers the whole batch. Without one from the service, URLs count as valid for 900
  // seconds and, given the margin of 600, are reused for the first 300.
  const std::int64_t expiry = answer->expires_at > 0 ? answer->expires_at : at + kUrlDefaultValidity;
  {
    std::lock_guard lock(get_mutex_);
    // Only keys present in the answer are stored, replacing older entries. Success therefore does
    // not promise a URL for each key asked for, and `get_url` and `head` look theirs up
    // afterwards.
    for (auto& [key, url] : answer->urls) get_urls_.insert_or_assign(key, SignedGetUrl{key, url, expiry});
  }
  if (heads) {
    std::lock_guard lock(head_mutex_);
    for (auto& [key, url] : answer->heads) head_urls_.insert_or_assign(key, url);
  }
  co_return Status{};
}

}  // namespace vlx::transport::download
