// The browser shell of a running client as the tests reach it: where it serves (its "shell.json"), one command
// call over it the way the page makes it, and the fixture of the tests that start the client against the service
// double with DCC folders and processes of their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../api/fakefarm.hpp"
#include "../platform/loopback_client.hpp"
#include "../state/state_test_util.hpp"
#include "client_process.hpp"

namespace vlx::app_test {

struct ShellAddress {
  std::uint16_t port = 0;
  std::string token;
};

// The answer of one command: its HTTP status, its body as JSON (the body text when it is none), the body.
struct ShellCall {
  int status = 0;
  nlohmann::json value;
  std::string body;
};

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits up to 30 s for the client to write `shell_json` and reads it into `out`; a test failure (with the
// client's standard error) when the client ends first or the file never comes.
inline void wait_for_shell(Client& client, const std::filesystem::path& shell_json,
                           const std::filesystem::path& stderr_path, ShellAddress& out) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(shell_json) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_FALSE(client.wait_exit(0ms)) << file_text(stderr_path);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(shell_json)) << file_text(stderr_path);
  std::this_thread::sleep_for(50ms);  // the file is written whole, but give its writer the moment to close it
  const auto shell = nlohmann::json::parse(file_text(shell_json));
  const auto url = shell.at("url").get<std::string>();
  out.port = static_cast<std::uint16_t>(std::stoi(url.substr(url.find(':', url.find("//")) + 1)));
  out.token = shell.at("token").get<std::string>();
}

inline ShellCall call_shell(const ShellAddress& shell, const std::string& name,
                            const nlohmann::json& args = nlohmann::json::object()) {
  namespace http = boost::beast::http;
  auto reply = platform::test::send(shell.port, {http::verb::post, "/ipc/" + name, args.dump(),
                                                 {{"x-vlx-shell-token", shell.token}}});
  ShellCall out{static_cast<int>(reply.status), nlohmann::json(), reply.body};
  try {
    out.value = reply.json();
  } catch (const std::exception&) {
    out.value = reply.body;
  }
  return out;
}

// The client executable in a temporary home with the folders it expects, against a service double of its own,
// its DCC scan under a file-system root and its process table read from a folder of the test's own; commands
// called over its browser shell as the page calls them.
class DccClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto* dir : {"run", "data", "state", "config", "cache"}) {
      std::filesystem::create_directories(home() / dir);
      std::filesystem::permissions(home() / dir, std::filesystem::perms::owner_all);
    }
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(proc());
  }

  // Starts the client hidden (with `extra` variables) and waits for its shell; the shell file an earlier run left
  // goes first.
  void start(std::vector<std::string> extra = {}) {
    const auto info = data_dir() / "shell.json";
    std::filesystem::remove(info);
    extra.insert(extra.begin(), {"VLX_E2E_FARM=127.0.0.1:" + std::to_string(farm_.port()),
                                 "VLX_E2E_FS_ROOT=" + root().string(), "VLX_E2E_PROC=" + proc().string()});
    client_ = std::make_unique<Client>(client_env(home(), extra), std::vector<std::string>{"--hidden"},
                                       home() / "stderr.txt");
    ASSERT_TRUE(client_->started());
    ShellAddress shell;
    wait_for_shell(*client_, info, home() / "stderr.txt", shell);
    port_ = shell.port;
    token_ = shell.token;
  }

  using Called = ShellCall;
  Called call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return call_shell({port_, token_}, name, args);
  }

  [[nodiscard]] std::filesystem::path home() const { return dir_.path() / "home"; }
  [[nodiscard]] std::filesystem::path root() const { return dir_.path() / "root"; }
  [[nodiscard]] std::filesystem::path proc() const { return dir_.path() / "proc"; }
  [[nodiscard]] std::filesystem::path data_dir() const {
    return home() / "data/com.velmorafarm.desktop/VelmoraDesktop";
  }

  state::TempDir dir_;
  testing::FakeFarm farm_;
  std::unique_ptr<Client> client_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace vlx::app_test
