// A plain HTTP/1.1 client over a real loopback socket, for talking to the browser shell the way a browser would.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace vlx::platform::test {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct Reply {
  int status = 0;
  std::string content_type;
  std::string csp;
  std::string body;
  std::string cache_control;

  [[nodiscard]] nlohmann::json json() const { return nlohmann::json::parse(body); }
};

struct Outgoing {
  http::verb method = http::verb::post;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // a "Host" here replaces the right one
};

inline Reply send(std::uint16_t port, const Outgoing& out) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  http::request<http::string_body> req{out.method, out.target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : out.headers) req.set(name, value);
  req.body() = out.body;
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
          std::string(res["Content-Security-Policy"]), res.body(), std::string(res[http::field::cache_control])};
}

// Sends `request` byte for byte, as no well-behaved client would write it, and reads the answer. A server that
// closes the connection without answering gives status 0.
inline Reply send_raw(std::uint16_t port, std::string_view request) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  boost::asio::write(socket, boost::asio::buffer(request));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(socket, buffer, res, ec);
  if (ec) return {};
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
          std::string(res["Content-Security-Policy"]), res.body(), std::string(res[http::field::cache_control])};
}

// One record of a server-sent event stream.
struct SseRecord {
  std::string type;
  nlohmann::json data;
  std::string raw;  // the data line as sent
};

// Reads /ipc/events as a page does: the status line and headers first, then records as they come.
class SseStream {
 public:
  SseStream(std::uint16_t port, std::string token, std::string host = {}, std::string page = {}) : socket_(io_) {
    socket_.connect({boost::asio::ip::address_v4::loopback(), port});
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    std::string request = "GET /ipc/events HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!token.empty()) request += "x-vlx-shell-token: " + token + "\r\n";
    if (!page.empty()) request += "x-vlx-page: " + page + "\r\n";
    request += "\r\n";
    boost::asio::write(socket_, boost::asio::buffer(request));
    boost::asio::read_until(socket_, boost::asio::dynamic_buffer(buffer_), "\r\n\r\n");
    const auto end = buffer_.find("\r\n\r\n");
    head_ = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
  }

  [[nodiscard]] int status() const { return std::stoi(head_.substr(9, 3)); }
  [[nodiscard]] const std::string& head() const { return head_; }

  // The next record; nothing once the server closed the stream.
  std::optional<SseRecord> next() {
    for (;;) {
      if (auto end = buffer_.find("\n\n"); end != std::string::npos) {
        std::string record = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        SseRecord out;
        std::size_t pos = 0;
        while (pos < record.size()) {
          auto eol = record.find('\n', pos);
          if (eol == std::string::npos) eol = record.size();
          std::string_view line(record.data() + pos, eol - pos);
          if (line.starts_with("event: ")) out.type = std::string(line.substr(7));
          if (line.starts_with("data: ")) {
            out.raw = std::string(line.substr(6));
            out.data = nlohmann::json::parse(out.raw);
          }
          pos = eol + 1;
        }
        return out;
      }
      char chunk[4096];
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(boost::asio::buffer(chunk), ec);
      if (ec) return std::nullopt;
      buffer_.append(chunk, n);
    }
  }

 private:
  boost::asio::io_context io_;
  tcp::socket socket_;
  std::string buffer_;
  std::string head_;
};

}  // namespace vlx::platform::test
