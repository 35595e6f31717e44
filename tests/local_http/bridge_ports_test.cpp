// The bridge on its real port range. These tests hold ports of 2546..2556, as does every start of the client
// executable; CTest runs them under one resource lock ("bridge_ports") so they never overlap.
#include "bridge_fixture.hpp"
#include "held_ports.hpp"

namespace vlx::local_http::test {
namespace {

class BridgePorts : public BridgeFixture {
 protected:
  bool hold(std::uint16_t first, std::uint16_t last) { return held_.hold(first, last); }
  HeldPorts held_;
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
