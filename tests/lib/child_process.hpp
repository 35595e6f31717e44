// Child processes for tests: a test body run in a forked child, so process-wide state (the installed log,
// resource limits, the environment) stays out of the test process; and a fresh copy of the test binary, for
// tests that kill a process part-way and check what the next one finds.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vlx::testing {

// Pointers into `texts` ended by a null one, as exec takes them; valid while `texts` is.
inline std::vector<char*> exec_array(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The program's path on PATH, when some folder of PATH holds it executable.
inline std::optional<std::string> on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path candidate = std::filesystem::path(std::string(rest.substr(0, colon))) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

struct ChildRun {
  int exit_code = -1;
  std::string output;
};

// Runs argv with exactly `env` as its environment and waits for it; stdout and stderr together.
inline ChildRun run_child(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> argv = exec_array(args);
  std::vector<char*> envp = exec_array(env);
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ChildRun run;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// This test binary's own path, to run it again in another environment.
inline std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The child's exit status (-1 when it did not exit normally). Its standard error goes to `stderr_path` when
// given.
inline int run_in_child(const std::function<int()>& body, const std::filesystem::path& stderr_path = {}) {
  // Buffered output would otherwise be written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!stderr_path.empty()) {
      const int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    }
    int code = 100;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a fresh copy of this test binary that runs only the tests `gtest_filter` selects, with this
// process's environment (less the GTEST_ settings, which would override the filter) and `extra_env`
// ("NAME=value" each). Its standard output goes to /dev/null; `inherit_fd`, when given, stays open in it
// across the exec. It execs at once after the fork: nothing runs between the two that could wait on a lock
// another thread of ours held at the fork. Throws when there is no child.
inline pid_t start_self_child(const std::string& gtest_filter, const std::vector<std::string>& extra_env,
                              int inherit_fd = -1) {
  // Everything the child needs is built before the fork: between fork and exec it only calls what is safe there.
  std::vector<std::string> args = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=" + gtest_filter};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv = exec_array(args);
  std::vector<char*> envp = exec_array(env);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  const pid_t pid = ::fork();
  if (pid < 0) {
    if (null_fd >= 0) ::close(null_fd);
    throw std::runtime_error("fork");
  }
  if (pid == 0) {
    if (inherit_fd >= 0) ::fcntl(inherit_fd, F_SETFD, 0);
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (null_fd >= 0) ::close(null_fd);
  return pid;
}

// Waits for the child to end; its wait status (-1 when it cannot be waited for).
inline int wait_for_child(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

// Kills the child with SIGKILL and waits for it; its wait status.
inline int kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  return wait_for_child(pid);
}

// Whether the wait status says SIGKILL ended the child (rather than an end of its own before the kill).
inline bool killed_by_sigkill(int status) {
  return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace vlx::testing
