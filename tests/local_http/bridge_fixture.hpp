// The plug-in bridge started in the test process against the service double, with a stand-in for the submission
// pipeline's run (counted, and held at a gate until the test lets it end), and a raw HTTP client that sends exactly
// the bytes a test gives.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "../api/fakefarm.hpp"
#include "auth/sign_in.hpp"
#include "auth/token_store.hpp"
#include "context/app_context.hpp"
#include "local_http/server.hpp"
#include "runtime.hpp"

namespace vlx::local_http::test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Raw request text goes in and a parsed Answer comes out. A test builds a BridgeFixture, may
// prepare disk or sign-in state, then calls start(), which hands the bridge recording callbacks
// for events and submissions. request() writes the HTTP text with the current port and token and
// passes it to exchange(), which opens a new connection per call. A submission is counted in
// runs_, stored, then parked on gate_ until open_gate() sends it a message. The bridge's callbacks
// and the test thread share the recorded lists under events_mu_.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool closed = false;  // the server closed without an answer

  [[nodiscard]] json json_body() const { return json::parse(body); }
  // Looks up the lower-cased name. A missing header gives an empty string, so a test cannot tell
  // it from one sent empty.
  [[nodiscard]] std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends `raw` as it is and reads one answer (no body for HEAD).
inline Answer exchange(std::uint16_t port, const std::string& raw, bool head = false) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::address_v4::loopback(), port});
  boost::system::error_code ec;
  // A write error is not final: the server may answer and close before it has read the whole
  // request, as for a body over its limit. The read below reuses ec and decides.
  boost::asio::write(socket, boost::asio::buffer(raw), ec);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD answer carries a content-length but no bytes after it. Without skip the parser would
  // wait for that body.
  parser.skip(head);
  http::read(socket, buffer, parser, ec);
  Answer out;
  // An error after the header is complete still yields the status, with whatever body arrived.
  if (ec && !parser.is_header_done()) {
    out.closed = true;
    return out;
  }
  const auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header sent twice keeps its last value.
    out.headers[name] = std::string(field.value());
  }
  out.body = res.body();
  return out;
}

// A file that cannot be opened reads as an empty string, with no error.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A seed whose first account also carries the profile members the plug-ins read.
inline json bridge_seed() {
  json seed = testing::two_user_seed();
  auto& first = seed["users"][0];
  first["uwf_id"] = 9001;
  first["full_name"] = "Ann Artist";
  first["working_folder_name"] = "0";
  seed["software"] = {{"maya",
                       {{"data",
                         {{{"software_version_value", "maya_2025"},
                           {"farm_renderers",
                            {{{"renderer_key", "arnold"}, {"addon_name", "mtoa"}, {"status", "supported"}, {"version", "5.4.5"}}}}}}}}},
                      {"max", {{"data", json::array()}}}};
  return seed;
}

// The constructor leaves the bridge unstarted, so port() and token() have useful values only after
// start().
class BridgeFixture : public ::testing::Test {
 protected:
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  BridgeFixture() {
    auto ctx = block_on(runtime_.executor(),
                        AppContext::create(runtime_.blocking_pool(), farm_.api_base(), dir_.path() / "resume.sqlite3",
                                           ContextOptions{.token_store = store_}));
    // Throws because GoogleTest's fatal assertions cannot be used in a constructor.
    if (!ctx) throw std::runtime_error(ctx.error().chain());
    ctx_ = *ctx;
    // The channel buffers up to 1024 messages, so open_gate() may come before a run has reached
    // its wait.
    gate_ = std::make_shared<Gate>(runtime_.executor(), 1024);
  }

  // With both ports 0 the system picks a free port, and port() reads back the one bound. The ports
  // tests pass the real range instead.
  void start(BridgeLimits limits = {}, bool with_submit = true, std::uint16_t first = 0, std::uint16_t last = 0) {
    BridgeOptions options;
    options.state_dir = state_dir();
    options.autopack_dir = autopack();
    options.ctx = ctx_;
    options.blocking = &runtime_.blocking_pool();
    options.first_port = first;
    options.last_port = last;
    options.limits = limits;
    options.emit = [this](std::string_view name, const json& payload) {
      std::lock_guard lock(events_mu_);
      events_.emplace_back(std::string(name), payload);
    };
    if (with_submit) {
      options.submit = [this](SubmitArgs args) -> Task<StatusMsg> {
        // The count goes up before the arguments are stored, so seeing runs_ rise does not yet
        // mean submitted() holds them.
        runs_.fetch_add(1);
        {
          std::lock_guard lock(events_mu_);
          submitted_.push_back(args);
        }
        auto gate = gate_;
        // As a tuple, the error comes back as a value instead of an exception, so a closed channel
        // also lets the run end.
        auto [ec] = co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        co_return answer_for(args);
      };
    }
    auto started = block_on(runtime_.executor(), start_plugin_bridge(std::move(options)));
    if (!started) throw std::runtime_error(started.error().chain());
    bridge_ = *started;
  }

  // What the stand-in run answers: "ok" with the scene's stem as id, "failed" for scenes named "fail...".
  static StatusMsg answer_for(const SubmitArgs& args) {
    // Searches the whole scene_name, so "/p/fail.ma" fails, and so would a folder with "fail" in
    // its name.
    if (args.scene_name.find("fail") != std::string::npos) return failed_status("the farm refused the scene");
    return StatusMsg{"ok", "submitted " + args.scene_name};
  }

  // Lets `n` held runs end.
  void open_gate(int n = 1) {
    // Messages beyond the runs now waiting stay in the buffer and let later runs end at once.
    for (int i = 0; i < n; ++i) gate_->try_send(boost::system::error_code{});
  }

  template <typename Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last check after the deadline, for a condition that came true during the final sleep.
    return pred();
  }

  void sign_in(std::string email = std::string(testing::kEmail), std::string password = std::string(testing::kPassword)) {
    auto answer = block_on(runtime_.executor(), auth::auth_login(*ctx_, std::move(email), std::move(password), false));
    // ASSERT_TRUE returns from this helper alone; the calling test goes on.
    ASSERT_TRUE(answer) << answer.error().debug();
  }
  void sign_out() {
    auto answer = block_on(runtime_.executor(), auth::auth_logout(*ctx_));
    ASSERT_TRUE(answer) << answer.error().debug();
  }

  [[nodiscard]] std::uint16_t port() const { return bridge_.address.port(); }
  [[nodiscard]] const std::string& token() const { return bridge_.token; }
  [[nodiscard]] fs::path state_dir() const { return dir_.path() / "VelmoraDesktop"; }
  [[nodiscard]] fs::path autopack() const { return state_dir() / "autopack"; }

  // A request with the right Host and, unless `token` says otherwise, the session token.
  Answer request(const std::string& method, const std::string& target, const std::optional<std::string>& body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 std::optional<std::string> token_value = std::nullopt) {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    raw += "x-vlx-bridge-token: " + token_value.value_or(token()) + "\r\n";
    bool has_type = false;
    for (const auto& [name, value] : headers) {
      raw += name + ": " + value + "\r\n";
      // The match is exact, so a test must write content-type in lower case to replace the JSON
      // default.
      has_type = has_type || name == "content-type";
    }
    if (body) {
      if (!has_type) raw += "content-type: application/json\r\n";
      raw += "content-length: " + std::to_string(body->size()) + "\r\n";
    }
    raw += "connection: close\r\n\r\n";
    if (body) raw += *body;
    return exchange(port(), raw, method == "HEAD");
  }

  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  std::vector<SubmitArgs> submitted() {
    std::lock_guard lock(events_mu_);
    return submitted_;
  }

  // Declared first and so destroyed last, after the gate, context and bridge that use its
  // executor.
  Runtime runtime_{6, 4};
  testing::ScratchDir dir_;
  testing::FakeFarm farm_{bridge_seed()};
  std::shared_ptr<auth::MemoryTokenStore> store_ = std::make_shared<auth::MemoryTokenStore>();
  std::shared_ptr<AppContext> ctx_;
  std::shared_ptr<Gate> gate_;
  std::atomic<int> runs_{0};
  std::mutex events_mu_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<SubmitArgs> submitted_;
  BridgeStarted bridge_;
};

}  // namespace vlx::local_http::test
