// s3_sink as a child process on a free port, stopped with SIGINT (it then prints its counters), for the benchmarks
// that send their bytes to it or take its signing.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/api/fakefarm.hpp"
#include "local_nginx.hpp"

namespace vlx::bench {

class SinkProcess {
 public:
  // `args`: the sink's options beyond its port.
  explicit SinkProcess(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {VLX_SINK_EXE, "--port", "0"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execv(VLX_SINK_EXE, argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
    char line[256] = {};
    if (!stdout_ || !fgets(line, sizeof line, stdout_)) throw std::runtime_error("s3_sink did not start");
    const std::string text = line;
    const auto colon = text.rfind(':');
    if (text.rfind("listening on 127.0.0.1:", 0) != 0 || colon == std::string::npos) {
      throw std::runtime_error("s3_sink said " + text);
    }
    port_ = std::stoi(text.substr(colon + 1));
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  ~SinkProcess() {
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
    if (stdout_) fclose(stdout_);
  }
  SinkProcess(const SinkProcess&) = delete;
  SinkProcess& operator=(const SinkProcess&) = delete;

  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] nlohmann::json stats() const {
    return vlx::testing::raw_request("GET", base_ + "/__stats").json_body();
  }

 private:
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
  int port_ = 0;
  std::string base_;
};

// nginx in front of the service double that hands the requests for `sink_paths` (its signing) to the sink and
// everything else to the double: the double's Python signing would otherwise be what a benchmark measures.
class SigningFront {
 public:
  SigningFront(const std::string& exe, const std::filesystem::path& dir, std::uint16_t farm_port,
               std::uint16_t sink_port, const std::vector<std::string>& sink_paths)
      : nginx_(exe, dir, 2,
               // Signing request bodies stay in memory. A body nginx buffered to a file went to the sink after its
               // head in a second small write, on an upstream connection without TCP_NODELAY, and waited out the
               // sink's delayed acknowledgement (some 40 ms a request).
               "  keepalive_requests 1000000;\n  keepalive_timeout 120s;\n  client_max_body_size 0;\n"
               "  client_body_buffer_size 1m;\n"
               "  upstream farm { server 127.0.0.1:" + std::to_string(farm_port) + "; keepalive 32; }\n"
               "  upstream sink { server 127.0.0.1:" + std::to_string(sink_port) + "; keepalive 32; }\n",
               locations(sink_paths)) {
    if (!nginx_.running()) throw std::runtime_error("nginx did not start");
    // Ready once it answers.
    for (int i = 0; i < 200; ++i) {
      try {
        vlx::testing::raw_request("GET", base() + "/__nginx-ready");
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    throw std::runtime_error("nginx did not answer");
  }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(nginx_.port()); }

 private:
  static std::string locations(const std::vector<std::string>& sink_paths) {
    std::string out =
        "    proxy_http_version 1.1;\n    proxy_set_header Connection \"\";\n"
        "    proxy_set_header Host $http_host;\n";
    for (const auto& path : sink_paths) out += "    location = " + path + " { proxy_pass http://sink; }\n";
    return out + "    location / { proxy_pass http://farm; }\n";
  }

  LocalNginx nginx_;
};

}  // namespace vlx::bench
