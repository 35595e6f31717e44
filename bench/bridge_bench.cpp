// The plug-in bridge under load from wrk, each figure beside a baseline measured in the same run (bench/setup-deps
// installs wrk and nginx-light):
//
//   GET /jobs/{id}, 64 connections, while 20 waited POST /autopackage are held open, against the same load on the
//   idle bridge. Goal: p99 at most 1.5x idle, requests/s at least 0.8x idle.
//   GET /capabilities against nginx serving the same bytes as a static file on loopback. Goal: at least 0.5x
//   nginx's requests/s.
//
//   bridge_bench [--seconds N]   N seconds per wrk run (5 by default)
//
// The bridge runs in this process on a runtime of kWorkers threads and nginx with as many workers; wrk gets
// kWorkers threads too. The submission runs behind the held POSTs are a stand-in that waits until it is let go:
// what is measured is the server's cost of keeping them open, not a pipeline's.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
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

#include "../tests/api/fakefarm.hpp"
#include "local_nginx.hpp"
#include "auth/sign_in.hpp"
#include "auth/token_store.hpp"
#include "context/app_context.hpp"
#include "local_http/server.hpp"
#include "runtime.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vlx;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr unsigned kWorkers = 4;
constexpr int kConnections = 64;
constexpr int kHeldPosts = 20;

// One request and its answer over a fresh connection; status 0 when the server closed without one.
struct Answer {
  int status = 0;
  std::string body;
};
Answer send_raw(std::uint16_t port, const std::string& raw) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return {};
  boost::asio::write(socket, boost::asio::buffer(raw), ec);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  if (ec) return {};
  return {static_cast<int>(res.result_int()), res.body()};
}

std::string request(std::uint16_t port, const std::string& token, const std::string& method,
                    const std::string& target, const std::string& body = "", const std::string& extra = "") {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nx-vlx-bridge-token: " + token + "\r\nconnection: close\r\n" + extra;
  if (!body.empty()) {
    raw += "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  }
  return raw + "\r\n" + body;
}

// What one wrk run measured.
struct Load {
  double p99_ms = 0;
  double rps = 0;
  std::string failure;  // non-empty when the run errored or got answers other than 2xx/3xx
};

double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  if (unit == "m") return value * 60'000;
  return value;
}

Load run_wrk(std::uint16_t port, const std::string& path, const std::string& token, int seconds) {
  const std::string command = "wrk -t" + std::to_string(kWorkers) + " -c" + std::to_string(kConnections) + " -d" +
                              std::to_string(seconds) + "s --latency" +
                              (token.empty() ? "" : " -H 'x-vlx-bridge-token: " + token + "'") +
                              " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    if (::pclose(pipe) != 0) return {0, 0, "wrk failed:\n" + out};
  }
  Load load;
  std::smatch m;
  static const std::regex p99(R"(\n\s*99%\s+([0-9.]+)(us|ms|s|m)\b)");
  static const std::regex rps(R"(Requests/sec:\s+([0-9.]+))");
  if (!std::regex_search(out, m, p99)) return {0, 0, "no p99 in wrk's output:\n" + out};
  load.p99_ms = to_ms(std::stod(m[1]), m[2]);
  if (!std::regex_search(out, m, rps)) return {0, 0, "no requests/s in wrk's output:\n" + out};
  load.rps = std::stod(m[1]);
  if (out.find("Non-2xx or 3xx responses") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    load.failure = "wrk saw failed requests:\n" + out;
  }
  return load;
}

std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// nginx serving `dir`/www on 127.0.0.1 with kWorkers workers, in the foreground of a child of ours; stopped with
// the object.
class Nginx : public vlx::bench::LocalNginx {
 public:
  Nginx(const std::string& exe, const fs::path& dir)
      : LocalNginx(exe, dir, kWorkers, "  default_type application/json;\n",
                   "    root " + (dir / "www").string() + ";\n") {}

  // True once it answers the path with 200.
  bool ready(const std::string& path) const {
    for (int i = 0; i < 500 && running(); ++i) {
      if (send_raw(port(), request(port(), "", "GET", path)).status == 200) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A submission run that ends when the gate lets it go.
Task<local_http::StatusMsg> held_run(std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> started,
                                     local_http::SubmitArgs args) {
  started->fetch_add(1);
  auto [ec] = co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  co_return local_http::StatusMsg{"ok", fs::path(args.scene_name).stem().string()};
}

void print_load(const char* label, const Load& load) {
  std::printf("  %-26s p99 %8.3f ms  %10.0f req/s\n", label, load.p99_ms, load.rps);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

int run(int seconds) {
  const auto wrk = find_program("wrk");
  const auto nginx = find_program("nginx");
  if (!wrk || !nginx) {
    std::fprintf(stderr, "bridge_bench needs wrk and nginx: run bench/setup-deps\n");
    return 2;
  }

  vlx::testing::FakeFarm farm(vlx::testing::two_user_seed());
  vlx::testing::ScratchDir dir;
  Runtime runtime{kWorkers, 4};
  auto store = std::make_shared<auth::MemoryTokenStore>();
  auto ctx = block_on(runtime.executor(), AppContext::create(runtime.blocking_pool(), farm.api_base(),
                                                             dir.path() / "resume.sqlite3",
                                                             ContextOptions{.token_store = store}));
  if (!ctx) {
    std::fprintf(stderr, "context: %s\n", ctx.error().chain().c_str());
    return 1;
  }
  // Signed in, as a plug-in's user is: every request then looks up the account, as it does in use.
  auto signed_in = block_on(runtime.executor(), auth::auth_login(**ctx, std::string(vlx::testing::kEmail),
                                                                 std::string(vlx::testing::kPassword), false));
  if (!signed_in) {
    std::fprintf(stderr, "sign-in: %s\n", signed_in.error().message.c_str());
    return 1;
  }

  auto gate = std::make_shared<Gate>(runtime.executor(), 1024);
  auto started_runs = std::make_shared<std::atomic<int>>(0);
  local_http::BridgeOptions options;
  options.state_dir = dir.path() / "VelmoraDesktop";
  options.autopack_dir = options.state_dir / "autopack";
  options.ctx = *ctx;
  options.blocking = &runtime.blocking_pool();
  options.first_port = 0;  // any free port: the bench must not take the real range from a running client
  options.last_port = 0;
  options.submit = [gate, started_runs](local_http::SubmitArgs args) {
    return held_run(gate, started_runs, std::move(args));
  };
  fs::create_directories(options.autopack_dir);
  auto bridge = block_on(runtime.executor(), local_http::start_plugin_bridge(std::move(options)));
  if (!bridge) {
    std::fprintf(stderr, "bridge: %s\n", bridge.error().chain().c_str());
    return 1;
  }
  const std::uint16_t port = bridge->address.port();
  const std::string& token = bridge->token;

  // The job that wrk asks about: a respond-async submission that has ended.
  const fs::path scenes = dir.path() / "scenes";
  fs::create_directories(scenes);
  auto scene = [&](const std::string& name) {
    const fs::path path = scenes / (name + ".ma");
    std::ofstream(path) << "//Maya ASCII";
    return json{{"scene_name", path.string()}, {"client_id", "maya"}}.dump();
  };
  const Answer accepted =
      send_raw(port, request(port, token, "POST", "/autopackage", scene("polled"), "prefer: respond-async\r\n"));
  if (accepted.status != 202) {
    std::fprintf(stderr, "respond-async POST: %d %s\n", accepted.status, accepted.body.c_str());
    return 1;
  }
  const std::string job_path = "/jobs/" + json::parse(accepted.body).at("submission_id").get<std::string>();
  gate->try_send(boost::system::error_code{});
  for (int i = 0; i < 500 && send_raw(port, request(port, token, "GET", job_path)).body.find("submitted") ==
                                 std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }

  int failures = 0;
  auto report_failure = [&](const Load& load) {
    if (load.failure.empty()) return;
    std::fprintf(stderr, "%s\n", load.failure.c_str());
    ++failures;
  };

  // 1. GET /jobs/{id}: idle, then beside the held POSTs.
  const Load idle = run_wrk(port, job_path, token, seconds);
  report_failure(idle);

  std::vector<std::thread> posts;
  std::vector<Answer> answers(kHeldPosts);
  const int runs_before = started_runs->load();
  for (int i = 0; i < kHeldPosts; ++i) {
    const std::string raw = request(port, token, "POST", "/autopackage", scene("held" + std::to_string(i)));
    posts.emplace_back([&answers, i, port, raw] { answers[static_cast<std::size_t>(i)] = send_raw(port, raw); });
  }
  for (int i = 0; i < 1000 && started_runs->load() < runs_before + kHeldPosts; ++i) std::this_thread::sleep_for(10ms);
  const bool all_held = started_runs->load() == runs_before + kHeldPosts;
  const Load loaded = run_wrk(port, job_path, token, seconds);
  report_failure(loaded);
  for (int i = 0; i < kHeldPosts; ++i) gate->try_send(boost::system::error_code{});
  for (auto& t : posts) t.join();
  int answered = 0;
  for (const auto& a : answers) answered += a.status == 200 && a.body.find("\"ok\"") != std::string::npos;

  // 2. GET /capabilities beside nginx serving its bytes.
  const Answer capabilities = send_raw(port, request(port, token, "GET", "/capabilities"));
  if (capabilities.status != 200) {
    std::fprintf(stderr, "GET /capabilities: %d\n", capabilities.status);
    return 1;
  }
  vlx::testing::ScratchDir nginx_dir;
  fs::create_directories(nginx_dir.path() / "www");
  std::ofstream(nginx_dir.path() / "www" / "capabilities", std::ios::binary) << capabilities.body;
  Load static_file;
  {
    Nginx server(*nginx, nginx_dir.path());
    if (!server.ready("/capabilities")) {
      std::fprintf(stderr, "nginx did not start: %s/error.log\n", nginx_dir.path().c_str());
      return 1;
    }
    static_file = run_wrk(server.port(), "/capabilities", "", seconds);
    report_failure(static_file);
  }
  const Load caps = run_wrk(port, "/capabilities", token, seconds);
  report_failure(caps);

  const double p99_ratio = loaded.p99_ms / idle.p99_ms;
  const double rps_ratio = loaded.rps / idle.rps;
  const double caps_ratio = caps.rps / static_file.rps;
  std::printf("GET /jobs/{id}, %d connections, %d s per run, %u threads each side\n", kConnections, seconds, kWorkers);
  print_load("idle bridge", idle);
  print_load("20 waited POSTs held open", loaded);
  std::printf("  p99 %.2fx idle (goal <= 1.5x: %s), requests/s %.2fx idle (goal >= 0.8x: %s)\n", p99_ratio,
              verdict(p99_ratio <= 1.5), rps_ratio, verdict(rps_ratio >= 0.8));
  std::printf("  held POSTs: %s, %d of %d answered ok once let go\n", all_held ? "all open during the run" : "NOT ALL OPEN",
              answered, kHeldPosts);
  std::printf("GET /capabilities (%zu bytes), %d connections\n", capabilities.body.size(), kConnections);
  print_load("nginx, static file", static_file);
  print_load("bridge", caps);
  std::printf("  requests/s %.2fx nginx (goal >= 0.5x: %s)\n", caps_ratio, verdict(caps_ratio >= 0.5));

  if (!all_held || answered != kHeldPosts) ++failures;
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("VLX_SOURCE_DIR", VLX_BENCH_SOURCE_DIR, 0);
  ::signal(SIGPIPE, SIG_IGN);
  int seconds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::stoi(argv[++i]);
  }
  return run(seconds);
}
