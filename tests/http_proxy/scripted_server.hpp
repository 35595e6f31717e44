// A loopback HTTP/1.1 server on its own thread whose answers the test writes by hand, so that it can stall a body,
// hold back a head, drop a kept-alive connection after reading a request, or see when the client hung up: the
// faults a well-behaved service double does not make on purpose. Connections are served one after another.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vlx::testing {

class ScriptedServer {
 public:
  struct Exchange {
    int connection = 0;  // 1-based, in order of acceptance
    int index = 0;       // 1-based, the request's place on its connection
    std::string head;    // request line and header lines
    std::string body;    // as much of the Content-Length body as arrived
  };
  // Writes the answer to `fd` (or none); answers whether the connection stays open for another request.
  using Script = std::function<bool(int fd, const Exchange& exchange)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0) {
      throw std::runtime_error("scripted server: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  [[nodiscard]] std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] std::vector<Exchange> exchanges() {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }
  // Connections the client closed while the script waited for that (`wait_for_hang_up`).
  [[nodiscard]] int hang_ups() const { return hang_ups_; }

  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Blocks until the client closes the connection (reading and dropping whatever it still sends), at most 30 s.
  // Counts a hang-up when it came.
  bool wait_for_hang_up(int fd) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[4096];
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (recv(fd, buffer, sizeof buffer, 0) <= 0) {
        ++hang_ups_;
        return true;
      }
    }
    return false;
  }

 private:
  void serve() {
    int connection = 0;
    for (;;) {
      const int conn = accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      ++connection;
      std::string pending;
      for (int index = 1;; ++index) {
        Exchange exchange{connection, index, {}, {}};
        if (!read_request(conn, pending, exchange)) break;
        {
          std::lock_guard lock(mutex_);
          exchanges_.push_back(exchange);
        }
        if (!script_(conn, exchange)) break;
      }
      close(conn);
    }
  }

  // recv that gives up when the server is being destroyed (a client may keep an idle connection open for ever).
  ssize_t receive(int conn, char* buffer, std::size_t size) {
    while (!stopping_) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) return recv(conn, buffer, size, 0);
    }
    return -1;
  }

  // One request from the connection: false when the client closed it before a whole head arrived.
  bool read_request(int conn, std::string& pending, Exchange& exchange) {
    char buffer[65536];
    while (pending.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = receive(conn, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = pending.find("\r\n\r\n");
    exchange.head = pending.substr(0, end);
    pending.erase(0, end + 4);
    std::size_t length = 0;
    std::string lower = exchange.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    }
    while (pending.size() < length) {
      const ssize_t n = receive(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t taken = std::min(length, pending.size());
    exchange.body = pending.substr(0, taken);
    pending.erase(0, taken);
    return true;
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> hang_ups_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Exchange> exchanges_;
};

}  // namespace vlx::testing
