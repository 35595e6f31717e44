#include "lib/logging.hpp"

#include <spdlog/sinks/ansicolor_sink.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "embed/generated_context.hpp"
#include "lib/log_file.hpp"
#include "log.hpp"

namespace vlx::lib {
namespace {

constexpr std::string_view kFallbackDir = "vlx-desktop-logs";

// The file output outlives everything else in the process: threads may log until the very end, so it is never
// destroyed; `flush_logging` drains it instead.
std::shared_ptr<DailyLogFile>* g_file = nullptr;
std::mutex g_file_mutex;

// Hands out a shared pointer of its own, so the mutex is held only for the copy and a flush
// lasting seconds does not block a caller replacing the file.
std::shared_ptr<DailyLogFile> current_file() {
  std::lock_guard lock(g_file_mutex);
  return g_file ? *g_file : nullptr;
}

void flush_at_exit() { flush_logging(std::chrono::seconds(2)); }

Error os_error(std::string_view what) {
  // `errno` is saved first because the formatting and string building below may make calls that
  // overwrite it.
  const int code = errno;
  return Error::fmt("{} (os error {})", std::strerror(code), code).context(std::string(what));
}

class SystemNofileLimits final : public NofileLimits {
 public:
  Result<rlimit> read() override {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return tl::unexpected(os_error("getrlimit"));
    return limit;
  }
  Status write(const rlimit& limit) override {
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return tl::unexpected(os_error("setrlimit"));
    return {};
  }
};

}  // namespace

Result<std::filesystem::path> resolve_log_dir(const platform::EnvLookup& env) {
  if (auto dir = platform::log_dir(env)) return *dir;
  const auto tmp = env("TMPDIR");
  // Only an absolute TMPDIR is used: "/var/tmp" gives "/var/tmp/vlx-desktop-logs", while an unset,
  // empty or relative value such as "tmp" gives "/tmp/vlx-desktop-logs".
  auto dir =
      (tmp && !tmp->empty() && tmp->front() == '/' ? std::filesystem::path(*tmp) : "/tmp") / kFallbackDir;
  if (auto made = platform::ensure_private_dir(dir); !made) return tl::unexpected(std::move(made.error()));
  return dir;
}

void init_logging() {
  const auto dir = resolve_log_dir(platform::process_env());
  std::shared_ptr<DailyLogFile> file;
  Status opened;
  if (dir) {
    file = std::make_shared<DailyLogFile>(*dir);
    opened = file->open_now();
  } else {
    opened = tl::unexpected(dir.error());
  }

  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR turns colour off by being non-empty, whatever its text; set but empty counts as
  // unset.
  const bool colour = no_color == nullptr || no_color[0] == '\0';
  auto err = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(colour ? spdlog::color_mode::always
                                                                              : spdlog::color_mode::never);
  err->set_formatter(make_line_formatter());
  err->set_color(spdlog::level::trace, "\033[35m");
  err->set_color(spdlog::level::debug, "\033[34m");
  err->set_color(spdlog::level::info, "\033[32m");
  err->set_color(spdlog::level::warn, "\033[33m");
  err->set_color(spdlog::level::err, "\033[31m");

  std::vector<log::SinkPtr> sinks;
  // The file becomes a sink only once it has opened; standard error is added in either case, so
  // the list is never empty.
  if (opened) sinks.push_back(file);
  sinks.push_back(err);
  log::install(log::Filter::from_env(std::getenv(std::string(kFilterEnv).c_str())), std::move(sinks));

  if (opened) {
    std::lock_guard lock(g_file_mutex);
    if (g_file == nullptr) {
      // The exit handler is registered only when the holder is first made; a later call swaps the
      // file inside it, so the flush is not registered twice.
      g_file = new std::shared_ptr<DailyLogFile>(file);
      std::atexit(&flush_at_exit);
    } else {
      *g_file = file;
    }
  } else {
    // Start-up goes on without the file: the client is still usable, and standard error carries the lines.
    VLX_WARN_F(log::fields("error", opened.error().chain()),
               "log file unavailable; logging to standard error only");
  }
  // Without a usable folder the field is empty rather than naming a folder that holds no log.
  VLX_INFO_F(log::fields("version", embed::PackageInfo{}.version, "log_dir", dir ? dir->string() : ""),
             "vlx-desktop starting — upload/download logs are written to this folder (vlx-desktop.log)");
}

void flush_logging(std::chrono::milliseconds timeout) {
  if (auto file = current_file()) file->flush_for(timeout);
}

NofileLimits& system_nofile_limits() {
  static SystemNofileLimits limits;
  return limits;
}

Result<NofileChange> raise_nofile(NofileLimits& limits) {
  auto current = limits.read();
  if (!current) return tl::unexpected(std::move(current.error()));
  const rlim_t soft = current->rlim_cur;
  const rlim_t hard = current->rlim_max;
  // The first candidate never falls below the soft limit. With soft 1024 and hard 4096 it is
  // max(1024, min(4096, 65536)) = 4096; with soft 100000 it stays 100000 and every step is skipped
  // below.
  const std::array<rlim_t, 3> candidates = {std::max<rlim_t>(soft, std::min<rlim_t>(hard, 65536)), 24576,
                                            10240};
  for (const rlim_t candidate : candidates) {
    const rlim_t target = hard == RLIM_INFINITY ? candidate : std::min(candidate, hard);
    if (target <= soft) continue;
    // A refused write is not reported; the loop tries the next, smaller step. With soft 1024 and
    // no hard limit it tries 65536, then 24576, then 10240.
    if (limits.write(rlimit{target, hard})) return NofileChange{soft, target};
  }
  // Equal values tell the caller that the limit stayed as it was, because no candidate was above
  // it or each write was refused.
  return NofileChange{soft, soft};
}

void raise_open_file_limit(NofileLimits& limits) {
  auto change = raise_nofile(limits);
  if (!change) {
    VLX_WARN_F(
        log::fields("error", change.error().chain()),
        "could not raise fd limit (RLIMIT_NOFILE) — large uploads may hit EMFILE; calm-Partial + RETRY will "
        "recover");
    return;
  }
  VLX_INFO_F(log::fields("old_nofile", change->old_nofile, "new_nofile", change->new_nofile),
             "fd limit (RLIMIT_NOFILE) raised for high-concurrency uploads");
}

}  // namespace vlx::lib
