// Listeners that hold ports of the bridge's range, so that a test decides which port the bridge gets. Tests that
// use them hold the real range 2546..2556 and run under CTest's "bridge_ports" resource lock.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace vlx::local_http::test {

// A listener on 127.0.0.1:port, or -1 when the port is taken by someone else. SO_REUSEADDR as the bridge sets it:
// without it the connections of an earlier test, left in TIME_WAIT on the port, would count as someone else (on
// Linux it never lets a second socket bind beside a listening one).
inline int hold_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class HeldPorts {
 public:
  HeldPorts() = default;
  ~HeldPorts() { release(); }
  HeldPorts(const HeldPorts&) = delete;
  HeldPorts& operator=(const HeldPorts&) = delete;

  // Holds [first, last]; false when one of them is taken by another program.
  bool hold(std::uint16_t first, std::uint16_t last) {
    for (std::uint32_t p = first; p <= last; ++p) {
      const int fd = hold_port(static_cast<std::uint16_t>(p));
      if (fd < 0) return false;
      fds_.push_back(fd);
    }
    return true;
  }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

}  // namespace vlx::local_http::test
