// The browser shell of a running client as the tests reach it: where it serves (its "shell.json"), and one command
// call over it the way the page makes it.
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

#include "../platform/loopback_client.hpp"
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

// Starts the client hidden in `home`, against the service double at `farm_port`, its DCC scan under `root` and its
// process table read from `proc` (plus `extra` variables), and waits for its shell; the shell file an earlier run
// left goes first.
inline void start_dcc_client(const std::filesystem::path& home, std::uint16_t farm_port,
                             const std::filesystem::path& root, const std::filesystem::path& proc,
                             std::vector<std::string> extra, std::unique_ptr<Client>& client, ShellAddress& shell) {
  const auto info = home / "data/com.velmorafarm.desktop/VelmoraDesktop/shell.json";
  std::filesystem::remove(info);
  extra.insert(extra.begin(), {"VLX_E2E_FARM=127.0.0.1:" + std::to_string(farm_port),
                               "VLX_E2E_FS_ROOT=" + root.string(), "VLX_E2E_PROC=" + proc.string()});
  client = std::make_unique<Client>(client_env(home, extra), std::vector<std::string>{"--hidden"}, home / "stderr.txt");
  ASSERT_TRUE(client->started());
  wait_for_shell(*client, info, home / "stderr.txt", shell);
}

}  // namespace vlx::app_test
