// The back end's HTTP client: libcurl's multi interface driven by one dedicated thread per client, completing
// awaitables on the asynchronous runtime.
//
// A `Client` owns its connection pool and its settings (user agent, time-outs, keep-alive). One verb, `fetch`,
// takes a request by value and answers the final response (status, headers, body) or a transport error. Proxies
// come from the environment as libcurl reads them; TLS is always verified against the system trust store. Redirects
// are followed by the client itself, one hop at a time under `redirect_method`'s rule (at most 10): a body never goes
// to another origin, https never goes down to http, and the Authorization header never leaves the origin it was
// meant for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent in order. The values are never logged (they carry bearer tokens).
  Headers headers;
  // Sent for POST, PUT and DELETE (also when empty); ignored for GET and HEAD.
  std::string body;
  // The whole exchange, connect included; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // When set, the response body goes here instead of into `Response::body`.
  BodySink on_body;
  // No byte received or sent for this long ends the exchange (`TransportKind::Timeout`); zero means no limit. Unlike
  // `timeout` it never cuts a slow answer that still moves, only one that stalled.
  std::chrono::seconds stall_timeout{0};
  // Sent on a new connection that is closed afterwards. A request sent on a pooled connection that the server
  // closes before answering is sent once more on a new one; for a request the server must see at most once
  // (a token rotation) that replay is worse than the failure.
  bool fresh_connection = false;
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
  Body,       // the response head arrived but its body could not be received, or its receiver stopped it
  Decode,     // the response could not be decoded (content encoding)
  Cancelled,  // the awaiting task was cancelled, or the client is shutting down
};

[[nodiscard]] std::string_view transport_kind_name(TransportKind kind);

struct TransportError {
  TransportKind kind = TransportKind::Request;
  std::string message;
};

using FetchResult = tl::expected<Response, TransportError>;

struct ClientConfig {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{30'000};
  // A pooled connection idle longer than this is not reused.
  std::chrono::seconds idle_timeout{90};
  std::chrono::seconds tcp_keepalive{60};
  // Connections kept open for reuse once idle.
  long max_idle_connections = 64;
  // Endpoint redirection for test builds only ("HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT", as CURLOPT_CONNECT_TO):
  // requests for HOST:PORT connect to the other endpoint while keeping their URL, Host header and TLS name.
  std::vector<std::string> connect_to;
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

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Starts the client's thread. Fails only when libcurl cannot set up its multi handle.
  [[nodiscard]] static tl::expected<std::shared_ptr<Client>, std::string> create(ClientConfig config);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Stops the thread; transfers still running fail with `TransportKind::Cancelled`.
  ~Client();

  // One exchange. Cancelling the awaiting task (for example through a deadline) stops the transfer and answers
  // `TransportKind::Cancelled`.
  [[nodiscard]] Task<FetchResult> fetch(Request request);

  [[nodiscard]] const ClientConfig& config() const { return config_; }

 private:
  struct Job;
  struct Engine;
  Client(ClientConfig config, std::unique_ptr<Engine> engine);

  ClientConfig config_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace vlx::http
