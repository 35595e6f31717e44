// The bridge on its real port range. These tests hold ports of 2546..2556, as does every start of the client
// executable; CTest runs them under one resource lock ("bridge_ports") so they never overlap.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge_fixture.hpp"

namespace vlx::local_http::test {
namespace {

// A listener on 127.0.0.1:port, or -1 when the port is taken by someone else.
int hold_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

class BridgePorts : public BridgeFixture {
 protected:
  ~BridgePorts() override {
    for (int fd : held_) ::close(fd);
  }
  // Holds [first, last]; false when one of them is taken by another program.
  bool hold(std::uint16_t first, std::uint16_t last) {
    for (std::uint32_t p = first; p <= last; ++p) {
      const int fd = hold_port(static_cast<std::uint16_t>(p));
      if (fd < 0) return false;
      held_.push_back(fd);
    }
    return true;
  }
  std::vector<int> held_;
};

TEST_F(BridgePorts, TakesTheFirstFreePortOfTheRange) {
  if (!hold(kFirstPort, kLastPort - 1)) GTEST_SKIP() << "a port of the range is in use by another program";
  start({}, true, kFirstPort, kLastPort);
  EXPECT_EQ(port(), kLastPort);
  EXPECT_EQ(json::parse(read_file(state_dir() / "bridge.json"))["port"], kLastPort);
  EXPECT_EQ(request("GET", "/capabilities").status, 200);
}

TEST_F(BridgePorts, AllPortsTakenFailsAndLeavesTheOldDiscoveryFile) {
  if (!hold(kFirstPort, kLastPort)) GTEST_SKIP() << "a port of the range is in use by another program";
  fs::create_directories(state_dir());
  std::ofstream(state_dir() / "bridge.json") << "old";
  BridgeOptions options;
  options.state_dir = state_dir();
  options.autopack_dir = autopack();
  options.ctx = ctx_;
  options.blocking = &runtime_.blocking_pool();
  auto started = block_on(runtime_.executor(), start_plugin_bridge(std::move(options)));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(),
            "bridge: no free port in 2546..=2556 on 127.0.0.1: Address already in use (os error 98)");
  EXPECT_EQ(read_file(state_dir() / "bridge.json"), "old");
}

}  // namespace
}  // namespace vlx::local_http::test
