// The two first steps of start-up: the process-wide log, and the open-files limit raised for uploads that
// keep many parts and files open at once.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "platform/app_dirs.hpp"

namespace vlx::lib {

// The logging facility's filter variable.
inline constexpr std::string_view kFilterEnv = "SPDLOG_LEVEL";

// The log folder, created private where missing: the shell's log folder
// ($XDG_STATE_HOME/com.velmorafarm.desktop), or "vlx-desktop-logs" in the temporary folder ($TMPDIR, else
// /tmp) when that cannot be resolved or made. The temporary folder is shared with other users, so the
// fall-back is used only as a private folder of this user (see `platform::ensure_private_dir`); an error when
// it is not, and the log then goes to standard error alone.
[[nodiscard]] Result<std::filesystem::path> resolve_log_dir(const platform::EnvLookup& env);

// Installs the process-wide log (the daily file and standard error, one filter) and writes the start line.
// Called once, first, on the main thread.
void init_logging();

// Waits up to `timeout` for the log file's queue to be written out. Runs at normal process exit as well, so
// the last lines before an exit (a failed start-up's reason among them) reach the file.
void flush_logging(std::chrono::milliseconds timeout);

// RLIMIT_NOFILE as the process sees it; tests stand in a system that refuses some values.
class NofileLimits {
 public:
  virtual ~NofileLimits() = default;
  [[nodiscard]] virtual Result<rlimit> read() = 0;
  [[nodiscard]] virtual Status write(const rlimit& limit) = 0;
};
[[nodiscard]] NofileLimits& system_nofile_limits();

struct NofileChange {
  rlim_t old_nofile;
  rlim_t new_nofile;

  friend bool operator==(const NofileChange&, const NofileChange&) = default;
};

// Raises the soft limit by the ladder 65536 (within the hard limit), 24576, 10240, never touching the hard
// limit and never lowering the soft one. An error only when the limit cannot be read.
[[nodiscard]] Result<NofileChange> raise_nofile(NofileLimits& limits);

// `raise_nofile` on the process, with its outcome logged.
void raise_open_file_limit(NofileLimits& limits = system_nofile_limits());

}  // namespace vlx::lib
