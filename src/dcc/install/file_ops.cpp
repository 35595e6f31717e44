/*
 * Carries out the file-system steps of a plug-in install on the real disk and reports each failure
 * as a Status that carries the OS error number. Deleting a tree takes two stages: `discard_tree`
 * renames it to a hidden trash name beside it and then removes it there, so its own name is free
 * after one rename. Trash that stays behind, because the process ended or the removal failed, is
 * recognised by the folder's name in it and removed by `sweep_trash`. No record of it is kept
 * anywhere else.
 */
#include "dcc/install/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "dcc/install/pipeline.hpp"
#include "platform/held_folder.hpp"

namespace vlx::dcc {
namespace fs = std::filesystem;

namespace {

Error os_failure(int error_number) {
  return Error::msg(platform::os_reason(error_number)).with_cause(std::make_shared<OsErrorCause>(error_number));
}

class SystemFileOps final : public PluginFileOps {
 public:
  Status rename(const fs::path& from, const fs::path& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Both codes mean that the flag is not supported here. Another error, such as EEXIST for a
    // taken `to`, is final and must not reach the plain rename below, which could replace what is
    // there.
    if (errno != EINVAL && errno != ENOSYS) return tl::unexpected(os_failure(errno));
    // A file system without the no-replace flag: the same promise, checked just before.
    if (name_taken(to)) return tl::unexpected(os_failure(EEXIST));
    if (::rename(from.c_str(), to.c_str()) != 0) return tl::unexpected(os_failure(errno));
    return {};
  }

  Status remove_tree(const fs::path& path) override {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return tl::unexpected(os_failure(ec.value()));
    return {};
  }

  Status write_file(const fs::path& path, std::string_view content) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return tl::unexpected(os_failure(errno));
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // errno is saved first, because close may overwrite it.
        const int error_number = errno;
        ::close(fd);
        return tl::unexpected(os_failure(error_number));
      }
      done += static_cast<std::size_t>(n);
    }
    // A delayed write error can surface at close, so its result decides success too.
    if (::close(fd) != 0) return tl::unexpected(os_failure(errno));
    return {};
  }

  Status make_folders(const fs::path& path) override {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return tl::unexpected(os_failure(ec.value()));
    return {};
  }
};

}  // namespace

std::shared_ptr<PluginFileOps> system_file_ops() { return std::make_shared<SystemFileOps>(); }

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool name_taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

fs::path hidden_sibling(const fs::path& path, std::string_view suffix) {
  const fs::path name = path.filename();
  const std::string hidden = "." + name.string() + std::string(suffix);
  // For "/p/x" the result is "/p/.x" + `suffix`; "/p/x/" has an empty last component and gives
  // "/p/x/." + `suffix`, inside the folder.
  return name.empty() ? path / hidden : path.parent_path() / hidden;
}

fs::path trash_path_for(const fs::path& dir) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return hidden_sibling(dir, fmt::format(".trash-{:08x}", static_cast<std::uint32_t>(random())));
}

bool is_trash_name(std::string_view name, std::string_view dir_name) {
  const std::string prefix = "." + std::string(dir_name) + ".trash-";
  // The prefix alone does not count: for the folder "x", ".x.trash-1" matches and ".x.trash-" does
  // not.
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix;
}

Status discard_tree(PluginFileOps& ops, const fs::path& path) {
  if (!name_taken(path)) return {};
  const fs::path trash = trash_path_for(path);
  if (auto moved = ops.rename(path, trash); !moved) return moved;
  (void)ops.remove_tree(trash);
  return {};
}

void sweep_trash(PluginFileOps& ops, const fs::path& dir) {
  // A backup or a staging folder that goes is renamed to a trash name of its own, beside the folder's.
  const std::string names[] = {dir.filename().string(), hidden_sibling(dir, kStagingSuffix).filename().string(),
                               hidden_sibling(dir, kBackupSuffix).filename().string()};
  // Collected first and removed after the walk, so that the folder does not change while it is
  // being listed.
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::ranges::any_of(names, [&](const std::string& of) { return is_trash_name(name, of); })) {
      found.push_back(it->path());
    }
  }
  for (const auto& trash : found) (void)ops.remove_tree(trash);
}

}  // namespace vlx::dcc
