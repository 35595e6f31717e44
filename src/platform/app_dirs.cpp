#include "platform/app_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace vlx::platform {

namespace fs = std::filesystem;

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

namespace {

// An XDG variable's folder; a relative path there is invalid by the XDG rules and ignored like an unset one.
Result<fs::path> xdg_base(const EnvLookup& env, std::string_view variable, std::string_view home_default) {
  if (auto value = env(variable); value && !value->empty() && fs::path(*value).is_absolute()) return fs::path(*value);
  auto home = env("HOME");
  if (!home || home->empty() || !fs::path(*home).is_absolute()) {
    return fail(fmt::format("neither {} nor HOME names a folder", variable));
  }
  return fs::path(*home) / home_default;
}

Result<fs::path> make_under(Result<fs::path> base, std::initializer_list<std::string_view> below) {
  if (!base) return base;
  fs::path dir = *base;
  for (auto part : below) dir /= part;
  if (auto made = create_private_dirs(dir); !made) return tl::unexpected(made.error());
  return dir;
}

}  // namespace

Status create_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", p.string()));
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(fmt::format("create folder {}: {}", it->string(), std::strerror(errno)));
    }
    // The umask may have taken the owner's bits away; never more than 0700 either way.
    ::chmod(it->c_str(), 0700);
  }
  return {};
}

namespace {

// Why the folder that `fd` opened (-1: the open failed) is not a private folder of this user; empty when it
// is one.
std::string not_private_because(int fd, bool created) {
  if (fd < 0) return std::strerror(errno);  // ELOOP for a symbolic link, ENOTDIR for a file
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (st.st_uid != ::geteuid()) return fmt::format("owned by uid {}", st.st_uid);
  // A folder of ours made just now: the umask may have taken the owner's bits away.
  if (created) return ::fchmod(fd, 0700) == 0 ? "" : std::strerror(errno);
  if ((st.st_mode & 077) != 0) return fmt::format("mode {:04o} lets others in", st.st_mode & 07777);
  return "";
}

}  // namespace

Status ensure_private_dir(const fs::path& dir) {
  const bool created = ::mkdir(dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
    return fail(fmt::format("create folder {}: {}", dir.string(), std::strerror(errno)));
  }
  // Checked on what was opened, never through a symbolic link: whoever made the name first (another user in a
  // shared folder) must not get to choose where our files go or who reads them.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const std::string refused = not_private_because(fd, created);
  if (fd >= 0) ::close(fd);
  if (!refused.empty()) {
    return fail(fmt::format("{} is not a private folder of this user: {}", dir.string(), refused));
  }
  return {};
}

Result<fs::path> data_dir(const EnvLookup& env) {
  return make_under(xdg_base(env, "XDG_DATA_HOME", ".local/share"), {kAppFolder, kDataFolder});
}

Result<fs::path> cache_dir(const EnvLookup& env) {
  return make_under(xdg_base(env, "XDG_CACHE_HOME", ".cache"), {kAppFolder});
}

Result<fs::path> log_dir(const EnvLookup& env) {
  return make_under(xdg_base(env, "XDG_STATE_HOME", ".local/state"), {kAppFolder});
}

Result<fs::path> runtime_dir(const EnvLookup& env) {
  if (auto value = env("XDG_RUNTIME_DIR"); value && !value->empty() && fs::path(*value).is_absolute()) {
    return fs::path(*value);
  }
  // /tmp is shared: the folder must be a real folder of ours that nobody else can enter, or someone else could
  // answer for the running client.
  const fs::path dir = fs::path("/tmp") / fmt::format("{}-{}", kAppFolder, ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("create folder {}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return fail(fmt::format("{} is not a private folder of this user", dir.string()));
  }
  return dir;
}

}  // namespace vlx::platform
