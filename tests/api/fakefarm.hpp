// The service double as a child process on a free loopback port, and a plain blocking HTTP helper to read and steer
// it through its control API (kept apart from the client under test on purpose).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace vlx::testing {

using nlohmann::json;

inline std::filesystem::path source_dir() {
  if (const char* root = std::getenv("VLX_SOURCE_DIR")) return root;
  // tests/api/fakefarm.hpp -> the repository root
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// A folder removed with everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vlx-api-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RawAnswer {
  long status = 0;
  std::string body;
  [[nodiscard]] json json_body() const { return body.empty() ? json() : json::parse(body); }
};

// One blocking request with libcurl's easy interface; never goes through a proxy.
inline RawAnswer raw_request(const std::string& method, const std::string& url, const std::optional<json>& body = {},
                             const std::string& bearer = {}) {
  CURL* easy = curl_easy_init();
  if (!easy) throw std::runtime_error("curl_easy_init failed");
  RawAnswer answer;
  std::string payload = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!bearer.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer).c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) throw std::runtime_error(std::string("control request failed: ") + curl_easy_strerror(code));
  return answer;
}

// The test authority that issued the double's TLS certificate.
inline std::filesystem::path test_ca_file() { return source_dir() / "tools/fakefarm/tls/ca.pem"; }

inline constexpr std::string_view kEmail = "artist@example.com";
inline constexpr std::string_view kPassword = "render-farm-test";

class FakeFarm {
 public:
  // `seed`, when given, replaces the double's default seed.
  explicit FakeFarm(std::optional<json> seed = std::nullopt) {
    std::vector<std::string> args = {"python3", "-B", (source_dir() / "tools/fakefarm/fakefarm.py").string(),
                                     "--port", "0", "--tls-port", "0", "--data", (dir_.path() / "data").string()};
    if (seed) {
      const auto seed_path = dir_.path() / "seed.json";
      std::ofstream(seed_path) << seed->dump();
      args.push_back("--seed");
      args.push_back(seed_path.string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    const pid_t test_process = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec: the test process runs other threads.
      // The double ends with the test process: one that dies (a sanitizer's abort) must not leave it holding the
      // shared output pipe, which keeps the test runner waiting for the whole time limit and hides the crash.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != test_process) _exit(127);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
    char line[256] = {};
    if (!stdout_ || !fgets(line, sizeof line, stdout_)) {
      stop();
      throw std::runtime_error("fakefarm did not start");
    }
    base_ = line;
    while (!base_.empty() && (base_.back() == '\n' || base_.back() == '\r')) base_.pop_back();
    port_ = std::stoi(base_.substr(base_.rfind(':') + 1));
  }
  ~FakeFarm() { stop(); }
  FakeFarm(const FakeFarm&) = delete;
  FakeFarm& operator=(const FakeFarm&) = delete;

  [[nodiscard]] const std::string& base() const { return base_; }
  [[nodiscard]] std::string api_base() const { return base_ + "/api/v2"; }
  [[nodiscard]] int port() const { return port_; }
  // "https://127.0.0.1:<port>": the double's TLS listener, whose certificate only `test_ca_file()` vouches for.
  [[nodiscard]] std::string tls_base() { return control("tls")["base_url"].get<std::string>(); }

  json control(const std::string& name, const std::optional<json>& body = std::nullopt) {
    auto answer = raw_request(body ? "POST" : "GET", base_ + "/__control/" + name, body);
    if (answer.status != 200) throw std::runtime_error("control " + name + " answered " + answer.body);
    return answer.json_body();
  }
  // The number of requests the double received for "METHOD /api/v2/path".
  int calls(const std::string& method, const std::string& api_path) {
    json all = control("calls");
    auto it = all.find(method + " /api/v2" + api_path);
    return it == all.end() ? 0 : it->get<int>();
  }
  json all_calls() { return control("calls"); }
  // The next `count` answers of the endpoint: `status` plus any extra members of the control call.
  void fail(const std::string& method, const std::string& api_path, int status, int count = 1, json extra = json::object()) {
    extra["method"] = method;
    extra["path"] = "/api/v2" + api_path;
    extra["status"] = status;
    extra["count"] = count;
    control("fail", extra);
  }
  // The next `count` requests of the endpoint wait in the double until `release`.
  void hold(const std::string& method, const std::string& api_path, int count = 1) {
    control("hold", json{{"method", method}, {"path", "/api/v2" + api_path}, {"count", count}});
  }
  void release(const std::string& method, const std::string& api_path) {
    control("release", json{{"method", method}, {"path", "/api/v2" + api_path}});
  }
  // Waits (at most about 20 s) until `count` requests of the endpoint are held; whether they are.
  bool wait_held(const std::string& method, const std::string& api_path, int count = 1) {
    const std::string endpoint = method + " /api/v2" + api_path;
    for (int i = 0; i < 400; ++i) {
      json held = control("held");
      if (held.value(endpoint, 0) == count) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  // Every sign-in since the last reset, oldest first: [{user_id, revoked, refresh_tokens}].
  json sign_ins() { return control("sign-ins"); }
  // A fresh sign-in straight at the double: (access, refresh).
  std::pair<std::string, std::string> sign_in(std::string_view email = kEmail, std::string_view password = kPassword) {
    auto answer = raw_request("POST", api_base() + "/auth/credentials",
                              json{{"username", std::string(email)}, {"password", std::string(password)}});
    if (answer.status != 200) throw std::runtime_error("sign-in answered " + answer.body);
    json data = answer.json_body()["data"];
    return {data["access_token"].get<std::string>(), data["refresh_token"].get<std::string>()};
  }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (stdout_) {
      fclose(stdout_);
      stdout_ = nullptr;
    }
  }

  ScratchDir dir_;
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
  std::string base_;
  int port_ = 0;
};

// A seed with the default user (42) and a second account (7).
inline json two_user_seed() {
  return json{{"users",
               {{{"id", 42},
                 {"email", std::string(kEmail)},
                 {"password", std::string(kPassword)},
                 {"username", "artist"},
                 {"space_prefix", "users/42/"},
                 {"credits", 250.5},
                 {"features", {{"ui_v2", true}}}},
                {{"id", 7},
                 {"email", "second@example.com"},
                 {"password", "second-password"},
                 {"username", "second"},
                 {"space_prefix", "users/7/"},
                 {"features", {{"ui_v2", true}}}}}},
              {"plugins", json::object()},
              {"software", json::object()}};
}

}  // namespace vlx::testing
