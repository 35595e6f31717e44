/*
 * Turns paths into file URIs and passes URIs either to an external program or to a recording.
 * SpawnOpener moves the blocking part, starting a child process and waiting for it, onto the
 * thread pool, and its coroutines go on with the Status that comes back. Its opening and revealing
 * share `run_program`, which turns the way the child ended into success or an error text. The
 * coroutines use the opener's members, so the opener must outlive them.
 */
#include "platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "platform/desktop.hpp"

extern char** environ;

namespace vlx::platform {

std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file://";
  for (const char ch : path.native()) {
    // Unsigned, so that bytes from 0x80 up print as two hex digits: a space becomes %20, and the
    // UTF-8 bytes C3 A9 become %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Task<Status> RecordingOpener::open_uri(std::string uri) {
  desktop_->record_opened(std::move(uri));
  co_return Status{};
}

SpawnOpener::SpawnOpener(asio::thread_pool& blocking, std::vector<std::string> program)
    : blocking_(blocking), program_(std::move(program)) {}

Task<Status> SpawnOpener::open_uri(std::string uri) {
  auto job = [this, uri = std::move(uri)] { return open_blocking(uri); };
  co_return co_await spawn_blocking(blocking_, std::move(job));
}

namespace {

// Runs the program (argv, never a shell) and waits for it; success is exit status 0.
Status run_program(const std::vector<std::string>& program) {
  std::vector<char*> argv;
  argv.reserve(program.size() + 1);
  // These pointers borrow the strings of `program`, which must stay unchanged until the spawn call
  // has returned.
  for (const auto& part : program) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string>& program_ = program;

  pid_t pid = 0;
  // The error number is the return value, not errno; a name without a slash is looked up in PATH.
  if (const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
    return tl::unexpected(Error::fmt("{} (os error {})", std::strerror(rc), rc)
                              .context(fmt::format("could not start {}", program_[0])));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // EINTR only means that a signal cut the wait short; the child must still be reaped, so the
    // wait is repeated.
    if (errno != EINTR) {
      const int code = errno;
      return tl::unexpected(Error::fmt("{} (os error {})", std::strerror(code), code)
                                .context(fmt::format("could not wait for {}", program_[0])));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return fail(fmt::format("{} exited with status {}", program_[0], WEXITSTATUS(status)));
  // Without WUNTRACED or WCONTINUED, waitpid reports only children that have ended, so one that
  // did not exit was killed by a signal.
  return fail(fmt::format("{} ended by signal {}", program_[0], WTERMSIG(status)));
}

}  // namespace

Status SpawnOpener::open_blocking(const std::string& uri) const {
  if (program_.empty()) return fail("no opener program configured");
  std::vector<std::string> argv = program_;
  argv.push_back(uri);
  return run_program(argv);
}

Task<Status> SpawnOpener::reveal_uri(std::string file_uri, std::string folder_uri) {
  // The GVariant text of one string array: the URI is percent-encoded, so it holds no quote or backslash.
  auto show = [file_uri = std::move(file_uri)] {
    return run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                        "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                        fmt::format("['{}']", file_uri), ""});
  };
  // A gdbus that cannot be started counts the same as one that exits with an error: its message is
  // dropped and the folder's result is returned instead.
  if (auto shown = co_await spawn_blocking(blocking_, std::move(show)); shown) co_return shown;
  co_return co_await open_uri(std::move(folder_uri));
}

}  // namespace vlx::platform
