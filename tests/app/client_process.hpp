// One run of the real executable (the e2e build) as a child process, for the tests that watch it from
// outside.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vlx::app_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The exit status of a client run as another user whose switch of user failed, and of one that could not be
// started as that user (the executable out of its reach).
constexpr int kCannotSwitchUser = 96;
constexpr int kCannotExecAsUser = 97;

// One run of the client. Killed (SIGTERM, then SIGKILL) when the test lets go of it.
class Client {
 public:
  // With `uid`, the client runs as that user (and group of the same number): the test runs as root, whom file
  // modes do not stop.
  Client(const std::vector<std::string>& env, std::vector<std::string> args, const fs::path& stderr_path,
         std::optional<uid_t> uid = std::nullopt) {
    args.insert(args.begin(), VLX_E2E_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (uid) {
      // Everything the child does before exec is async-signal-safe: the test process has threads.
      pid_ = ::fork();
      if (pid_ == 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY);
        const int err_fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null_fd < 0 || err_fd < 0) ::_exit(kCannotSwitchUser);
        ::dup2(null_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        if (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)
          ::_exit(kCannotSwitchUser);
        ::execve(VLX_E2E_EXE, argv.data(), envp.data());
        ::_exit(kCannotExecAsUser);
      }
      return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawn(&pid_, VLX_E2E_EXE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
  }
  ~Client() {
    if (pid_ <= 0 || exit_status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(5s)) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit(5s);
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // The exit status once the process has ended by itself within `timeout` (-1 for a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_status_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return exit_status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// The environment of a client kept to `home`: its folders there, the browser shell, no display, no session bus,
// plus the sanitizers' settings; `extra` entries follow.
inline std::vector<std::string> client_env(const fs::path& home, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> out = {
      "HOME=" + home.string(),
      "PATH=/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_STATE_HOME=" + (home / "state").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "VLX_SHELL=browser",
      "NO_COLOR=1",
  };
  out.insert(out.end(), extra.begin(), extra.end());
  for (const auto* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

}  // namespace vlx::app_test
