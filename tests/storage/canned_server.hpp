// A loopback HTTP/1.1 server on its own thread that answers every request with one fixed response and keeps each
// request's head (request line and header lines) and body, so a test sees exactly what reached the wire.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vlx::testing {

// The listener is bound before the constructor returns, so the port can be used at once. The
// recorded heads and bodies are written by the server thread and read by the test, and mutex_
// guards both.
class CannedServer {
 public:
  CannedServer(int status, std::string body) : status_(status), body_(std::move(body)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the kernel picks a free one; getsockname below reads back
    // which. Tests running side by side do not clash over a number.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 16) != 0) {
      throw std::runtime_error("canned server: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, in the constructor body, when the mutex and the vectors declared after thread_
    // already exist.
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    // On Linux this wakes an accept that is blocking, so serve() returns and the join below can
    // end.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  // The bodies, in the order of `heads()` (empty for a request without one).
  [[nodiscard]] std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  // The value of a header in a recorded head (names compared case-insensitively), or "".
  [[nodiscard]] static std::string header(const std::string& head, std::string name) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Starting at the first line break skips the request line, which has no header name.
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos && start + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", start + 2);
      // For the last header line end is npos; the length is then huge and substr cuts it at the
      // end of the text.
      const std::string line = head.substr(start + 2, end - start - 2);
      const auto colon = line.find(':');
      std::string key = line.substr(0, colon);
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (colon != std::string::npos && key == name) {
        const auto value = line.find_first_not_of(' ', colon + 1);
        return value == std::string::npos ? "" : line.substr(value);
      }
      start = end;
    }
    return "";
  }

 private:
  void serve() {
    for (;;) {
      const int conn = accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      // One request per connection: the answer closes it.
      std::string head;
      char buffer[4096];
      // TCP may deliver the head in pieces, so reading goes on until the blank line or the end of
      // the stream.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      const std::size_t head_end = head.find("\r\n\r\n");
      // The last read may already hold the start of the body; it begins after the four characters
      // of the blank line.
      std::string body = head_end == std::string::npos ? std::string() : head.substr(head_end + 4);
      head = head.substr(0, head_end);
      const std::string length = header(head, "Content-Length");
      const std::size_t wanted = length.empty() ? 0 : std::stoul(length);
      while (body.size() < wanted) {
        const ssize_t n = recv(conn, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        body.append(buffer, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the answer is sent, so a client that has its response will find its
        // request in heads().
        std::lock_guard lock(mutex_);
        heads_.push_back(std::move(head));
        bodies_.push_back(std::move(body));
      }
      const std::string answer = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/xml\r\n" +
                                 "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body_;
      // MSG_NOSIGNAL turns a closed peer into a failed send; a SIGPIPE would end the whole test
      // process.
      send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(conn);
    }
  }

  int status_;
  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::vector<std::string> bodies_;
};

}  // namespace vlx::testing
