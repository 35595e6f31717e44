#include "platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vlx::platform {

SpawnOpener::SpawnOpener(asio::thread_pool& blocking, std::vector<std::string> program)
    : blocking_(blocking), program_(std::move(program)) {}

Task<Status> SpawnOpener::open_uri(std::string uri) {
  auto job = [this, uri = std::move(uri)] { return open_blocking(uri); };
  co_return co_await spawn_blocking(blocking_, std::move(job));
}

Status SpawnOpener::open_blocking(const std::string& uri) const {
  if (program_.empty()) return fail("no opener program configured");
  std::vector<char*> argv;
  argv.reserve(program_.size() + 2);
  for (const auto& part : program_) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(const_cast<char*>(uri.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
    return tl::unexpected(Error::fmt("{} (os error {})", std::strerror(rc), rc)
                              .context(fmt::format("could not start {}", program_[0])));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      const int code = errno;
      return tl::unexpected(Error::fmt("{} (os error {})", std::strerror(code), code)
                                .context(fmt::format("could not wait for {}", program_[0])));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return fail(fmt::format("{} exited with status {}", program_[0], WEXITSTATUS(status)));
  return fail(fmt::format("{} ended by signal {}", program_[0], WTERMSIG(status)));
}

}  // namespace vlx::platform
