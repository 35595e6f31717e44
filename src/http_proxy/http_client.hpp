// The back end's HTTP client: libcurl's multi interface driven by dedicated threads of the client (one unless its
// configuration asks for more), completing awaitables on the asynchronous runtime.
//
// A `Client` owns its connection pool and its settings (user agent, time-outs, keep-alive). Two verbs take a request
// by value: `fetch` answers the final response (status, headers, body) or a transport error; `open` answers the
// final response's head as soon as it arrives and hands its body out buffer by buffer through a `Stream`, pausing the
// transfer while the reader is behind (downloads, the realtime feed). A request body is either held in memory or
// read from a `BodySource` as it goes out (uploads of files and file ranges). Proxies
// come from the environment as libcurl reads them; TLS is always verified against the system trust store. Redirects
// are followed by the client itself, one hop at a time under `redirect_method`'s rule (at most 10): a body never goes
// to another origin, https never goes down to http, and the Authorization header never leaves the origin it was
// meant for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "runtime.hpp"

namespace vlx::http {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete };

[[nodiscard]] constexpr std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The first header of that name (names compare without regard to ASCII case).
[[nodiscard]] std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Receives the response body as it arrives, in order; answering false stops the transfer (the fetch then fails
// with `TransportKind::Body`). Called on the client's thread: keep it short and never block in it.
using BodySink = std::function<bool(std::string_view chunk)>;

// A request body read as it goes out instead of being held in memory: `length()` bytes, read by position so that
// the body can be sent again from its start (a redirect hop, a request replayed on a new connection). A source that
// has fewer bytes than it promised fails the exchange with `TransportKind::Body`: the request never goes out short or
// padded. Copies share the same underlying file or reader.
class BodySource {
 public:
  // Reads up to `size` bytes of the body at `position` (below `length()`) into `into`: the count read (0 only when
  // the source has no more bytes), or why it could not read. Called on the client's thread, one call at a time.
  using Reader = std::function<tl::expected<std::size_t, std::string>(std::uint64_t position, char* into,
                                                                      std::size_t size)>;

  // `length` bytes of the file at `path` from `offset`. The file is opened when the request starts; a file that
  // cannot be opened fails the exchange with `TransportKind::Build`.
  [[nodiscard]] static BodySource file(std::filesystem::path path, std::uint64_t offset, std::uint64_t length);
  // The same from an open descriptor, which is duplicated: the caller may close its own at once.
  [[nodiscard]] static BodySource file(int fd, std::uint64_t offset, std::uint64_t length);
  [[nodiscard]] static BodySource callback(std::uint64_t length, Reader read);

  [[nodiscard]] std::uint64_t length() const { return length_; }

 private:
  friend class Client;
  struct File;
  static Reader file_reader(const std::shared_ptr<File>& file);
  BodySource(std::uint64_t length, Reader read, std::shared_ptr<File> file)
      : length_(length), read_(std::move(read)), file_(std::move(file)) {}

  std::uint64_t length_ = 0;
  Reader read_;
  // For the file forms: the path to open (when not yet open) and the descriptor.
  std::shared_ptr<File> file_;
};

// Reports the bytes of the request body sent so far (of `total`). Called on the client's thread whenever the count
// moved: keep it short and never block in it. When the body is sent again (a redirect hop, a replay on a new
// connection) the count starts over from 0.
using UploadProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// A lane of a client (`Client::make_lane`): the exchanges given to it go out one at a time, in the order given, on
// one of the client's threads, which starts the next one the moment the one before it ended, without waiting for its
// caller to hear the answer. A caller that keeps one exchange queued behind the one on the wire keeps the lane busy
// while it handles each answer. A lane can be held (`Client::hold`): holds wait their turn like exchanges, and an
// exchange that would wait behind a hold whose turn came ends unsent at once (`refused_by_a_held_lane`), so that
// nothing a caller holds for it, such as a share of a budget, waits on a lane that another caller keeps.
struct Lane;

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent in order. The values are never logged (they carry bearer tokens).
  Headers headers{};
  // Sent for POST, PUT and DELETE (also when empty); ignored for GET and HEAD.
  std::string body{};
  // When set, the body is read from here instead of `body` (same methods).
  std::optional<BodySource> body_source{};
  // When set, told how much of the body went out.
  UploadProgress on_upload_progress{};
  // The whole exchange, connect included; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // When set, the response body goes here instead of into `Response::body`.
  BodySink on_body{};
  // No byte received or sent for this long ends the exchange (`TransportKind::Timeout`); zero means no limit. Unlike
  // `timeout` it never cuts a slow answer that still moves, only one that stalled.
  std::chrono::seconds stall_timeout{0};
  // Sent on a new connection that is closed afterwards. A request sent on a pooled connection that the server
  // closes before answering is sent once more on a new one; for a request the server must see at most once
  // (a token rotation) that replay is worse than the failure.
  bool fresh_connection = false;
  // Off: a redirect answer ends the exchange as a `TransportKind::Redirect` error instead of being followed, for
  // requests that must reach the URL they were given or nothing (a presigned PUT carries its body and credentials).
  bool follow_redirects = true;
  // When set, asked about once a second and whenever bytes move, a stalled or paused exchange included; answering
  // true ends the exchange as `TransportKind::Cancelled`, so a cancelled transfer does not wait for a slow body to
  // finish. Called on the client's thread: keep it short and never block in it.
  std::function<bool()> stop{};
  // When set, the exchange waits its turn on this lane (a lane of the client it is given to).
  std::shared_ptr<Lane> lane{};
  // When set, asked on the client's thread as the exchange's turn comes on its lane; answering false ends it
  // unsent as `TransportKind::Cancelled` (the caller holds its work back, a paused transfer) and the lane goes on
  // with the next one. Keep it short and never block in it.
  std::function<bool()> may_start{};
  // When set, asked about each redirect that would be followed, with the URL it leads to: a reason refuses the hop
  // as `TransportKind::Redirect`, for requests whose every hop must pass the rule their first URL passed. Called on
  // the client's thread: keep it short and never block in it.
  std::function<std::optional<std::string>(std::string_view url)> redirect_check{};
};

struct Response {
  std::uint16_t status = 0;
  // The final response's headers, in the order received (those of redirect answers are dropped).
  Headers headers;
  std::string body;

  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

enum class TransportKind : std::uint8_t {
  Build,      // the request could not be built (bad URL, unsupported scheme, bad option)
  Connect,    // name resolution or connection failed
  Tls,        // handshake or certificate verification failed
  Timeout,    // the connect time-out or the request's own limit passed
  Redirect,   // too many redirects, or a redirect refused by `redirect_method`
  Request,    // the exchange failed after connecting (reset, nothing answered, send failure)
  Body,       // the response head arrived but its body could not be received, or its receiver stopped it; or the
              // request body could not be read from its source (a file shorter than promised)
  Decode,     // the response could not be decoded (content encoding)
  Cancelled,  // the awaiting task was cancelled, or the client is shutting down
};

[[nodiscard]] std::string_view transport_kind_name(TransportKind kind);

struct TransportError;
// The error of an exchange refused because its lane is held (see `Lane`).
[[nodiscard]] bool refused_by_a_held_lane(const TransportError& error);

struct TransportError {
  TransportKind kind = TransportKind::Request;
  std::string message;
};

using FetchResult = tl::expected<Response, TransportError>;

// The limits of one streamed exchange (`Client::open`), on top of the request's own `timeout` and `stall_timeout`.
struct StreamOptions {
  // From the start until the final response's head arrived; zero means no limit (`TransportKind::Timeout`,
  // "no response headers within 60s").
  std::chrono::seconds head_timeout{60};
  // The longest `Stream::next` waits for the next body bytes; zero means no limit (`TransportKind::Timeout`,
  // "no body bytes for 60s", after which the transfer is stopped).
  std::chrono::seconds idle_timeout{60};
  // Body bytes held for the reader before the transfer is paused; held bytes stay below this plus one network read.
  std::size_t max_buffered = std::size_t{1} << 20;
};

class Client;
class CompletionRegistry;

// The body of a response being received, pulled buffer by buffer. While the reader is behind (more than
// `StreamOptions::max_buffered` bytes held) the transfer is paused, so memory stays bounded whatever the server's
// speed. Destroying the stream before its end stops the transfer, as does cancelling a task awaiting `next`.
class Stream {
 public:
  // An empty stream, as a moved-from one: no transfer behind it.
  Stream() = default;
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  [[nodiscard]] std::uint16_t status() const { return status_; }
  // The final response's headers, in the order received.
  [[nodiscard]] const Headers& headers() const { return headers_; }
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers_, name);
  }

  // The next body bytes as they arrived (never empty), `std::nullopt` at the body's end, or why the body could not
  // be received. After a failure every later call answers it again.
  [[nodiscard]] Task<tl::expected<std::optional<std::string>, TransportError>> next();

  // Body bytes held for the reader now, and the most ever held; how often the transfer was paused for the reader.
  [[nodiscard]] std::size_t buffered() const;
  [[nodiscard]] std::size_t peak_buffered() const;
  [[nodiscard]] std::uint64_t pauses() const;

 private:
  friend class Client;
  struct Shared;
  Stream(std::shared_ptr<Client> client, std::shared_ptr<Shared> shared, std::uint16_t status, Headers headers,
         std::chrono::seconds idle_timeout);
  void stop();
  // Ends the stream with `error` unless it ended already, and stops the transfer.
  void abandon(TransportError error);

  std::shared_ptr<Client> client_;
  std::shared_ptr<Shared> shared_;
  std::uint16_t status_ = 0;
  Headers headers_;
  std::chrono::seconds idle_timeout_{0};
};

using OpenResult = tl::expected<Stream, TransportError>;

struct ClientConfig {
  std::string user_agent{};
  std::chrono::milliseconds connect_timeout{30'000};
  // A pooled connection idle longer than this is not reused.
  std::chrono::seconds idle_timeout{90};
  std::chrono::seconds tcp_keepalive{60};
  // Connections kept open for reuse once idle.
  long max_idle_connections = 64;
  // Endpoint redirection for test builds only ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT", as CURLOPT_CONNECT_TO):
  // requests for HOST:PORT connect to the other endpoint while keeping their URL, Host header and TLS name.
  std::vector<std::string> connect_to{};
  // A file of certificate authorities trusted in place of the system's (tests and the e2e build trust the service
  // double's test authority this way); empty for the system store. Verification stays on either way.
  std::string ca_file{};
  // Transfer threads, each with its own libcurl multi handle and connection pool; a new exchange goes to the one
  // with the fewest exchanges in progress, the first of equals (so exchanges one after another share connections). One thread copies and pushes into sockets about one core's worth of
  // bytes (well under 2 GB/s over loopback), so a client that sends many large bodies at once spreads them over
  // several. Values below 1 count as 1.
  unsigned threads = 1;
};

// The rule for one redirect answer (`status` 301, 302, 303, 307 or 308 with `to_url` resolved from its Location) of a
// request sent with `method` to `from_url`: the method of the next request, or why it is refused. 307 and 308 keep
// the method and its body; 303, and 301 or 302 of a POST, go on as a GET without a body, as browsers do. Refused:
// a scheme other than http and https, https down to http, and a request body bound for another origin (scheme,
// host and port). The refusal names the target's origin only: its path and query may carry anything.
[[nodiscard]] tl::expected<Method, std::string> redirect_method(std::string_view from_url, std::string_view to_url,
                                                                std::uint16_t status, Method method);

// The canonical reason phrase of a status ("Not Found"), or the empty text for an unknown status.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);
// "404 Not Found"; just the number when the status has no known phrase.
[[nodiscard]] std::string status_text(std::uint16_t status);

class Client;

// A lane held (`Client::hold`) until this is released or goes.
class LaneHold {
 public:
  LaneHold() = default;
  LaneHold(LaneHold&& other) noexcept : lane_(std::move(other.lane_)) {}
  LaneHold& operator=(LaneHold&& other) noexcept;
  LaneHold(const LaneHold&) = delete;
  LaneHold& operator=(const LaneHold&) = delete;
  ~LaneHold() { release(); }

  // Lets the lane go on with the exchanges queued behind the hold.
  void release();

 private:
  friend class Client;
  explicit LaneHold(std::shared_ptr<Lane> lane) : lane_(std::move(lane)) {}
  std::shared_ptr<Lane> lane_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Starts the client's threads. Fails only when libcurl cannot set up a multi handle.
  [[nodiscard]] static tl::expected<std::shared_ptr<Client>, std::string> create(ClientConfig config);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops the threads; transfers still running fail with `TransportKind::Cancelled`.
  ~Client();

  // One exchange. Cancelling the awaiting task (for example through a deadline) stops the transfer and answers
  // `TransportKind::Cancelled`.
  [[nodiscard]] Task<FetchResult> fetch(Request request);

  // One exchange whose answer is read as a stream: answers once the final response's head arrived (any status; the
  // body of a non-2xx answer is readable too). `Request::on_body` is not used. Cancelling the awaiting task stops
  // the transfer and answers `TransportKind::Cancelled`.
  [[nodiscard]] Task<OpenResult> open(Request request, StreamOptions options = {});

  // A new lane on the least busy of the client's threads.
  [[nodiscard]] std::shared_ptr<Lane> make_lane();
  // Answers once everything given to `lane` before the hold ended: the lane is then the caller's until the hold is
  // released (`TransportKind::Cancelled` when the awaiting task gives up first, or the client is shutting down).
  [[nodiscard]] Task<tl::expected<LaneHold, TransportError>> hold(std::shared_ptr<Lane> lane);

  [[nodiscard]] const ClientConfig& config() const { return config_; }

 private:
  friend class Stream;
  friend class CompletionRegistry;
  friend class LaneHold;
  friend struct Lane;
  struct Job;
  struct Engine;
  Client(ClientConfig config, std::vector<std::unique_ptr<Engine>> engines);
  // The thread a new exchange goes to.
  [[nodiscard]] Engine& pick_engine();
  // The thread of an exchange on `lane` (any thread when there is none); null for a lane of another client.
  [[nodiscard]] Engine* engine_of(const std::shared_ptr<Lane>& lane);
  // Hands the job to its thread and answers how it ended; a task that gives up first stops it there.
  [[nodiscard]] Task<FetchResult> exchange(Engine& engine, std::shared_ptr<Job> job, asio::any_io_executor ex);

  ClientConfig config_;
  std::vector<std::unique_ptr<Engine>> engines_;
};

}  // namespace vlx::http
