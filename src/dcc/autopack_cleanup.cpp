/*
 * Deletes the scratch a scene left in the autopack folder, on the blocking pool, turning failures
 * into log lines. The coroutine hands cleanup_blocking to the pool; that tries the flat layout
 * first and looks for a per-submit folder only if no flat file was found. Canonical paths choose
 * the target, then descriptors do the deleting, so a folder swapped in between the two steps is
 * tested again when it is opened. A per-submit folder is emptied depth first, because a directory
 * can be unlinked only once it is empty.
 */
#include "dcc/autopack_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "dcc/submission_id.hpp"
#include "log.hpp"

namespace vlx::dcc {

namespace fs = std::filesystem;

namespace {

// A descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source is left at -1, so its destructor closes nothing and the descriptor keeps a single
  // owner.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string errno_text(int code) { return std::generic_category().message(code); }

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// A link is judged as itself, not by its target, so one named like a sidecar gives false, as does
// a missing name.
bool is_regular_nofollow(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Removes everything inside the open folder `dirfd`, never following a link; the first error is reported.
std::optional<std::string> empty_folder_at(int dirfd) {
  // closedir also closes the descriptor given to fdopendir. The duplicate takes that loss, leaving
  // `dirfd` open for the fstatat and unlinkat calls below.
  const int dup = ::dup(dirfd);
  if (dup < 0) return errno_text(errno);
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    // Saved first, because close may overwrite errno.
    const int code = errno;
    ::close(dup);
    return errno_text(code);
  }
  // Names are copied before anything is deleted: the entry's buffer may be reused by the next
  // readdir, and the folder does not change while it is being read.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing counts as removed.
      if (errno == ENOENT) continue;
      return fmt::format("{}: {}", name, errno_text(errno));
    }
    // Only real folders are entered; a link, even to a folder, goes to the other branch, which
    // unlinks the link itself.
    if (S_ISDIR(st.st_mode)) {
      Fd child(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.ok()) return fmt::format("{}: {}", name, errno_text(errno));
      // Each level puts its own name in front, so a failure on "b" inside "a" reads "a/b:
      // <error>".
      if (auto failed = empty_folder_at(child.get())) return fmt::format("{}/{}", name, *failed);
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return fmt::format("{}: {}", name, errno_text(errno));
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fmt::format("{}: {}", name, errno_text(errno));
    }
  }
  return std::nullopt;
}

struct Candidate {
  std::string name;
};

void cleanup_blocking(const fs::path& autopack, const std::string& scene_path) {
  const fs::path scene(scene_path);
  const std::string file_name = scene.filename().string();
  const std::string stem = scene_stem(scene_path);

  // 1. The flat layout: the scene's folder is the autopack folder itself.
  std::optional<fs::path> root;
  if (!autopack.empty()) root = canonical_of(autopack);
  const auto parent = scene.has_parent_path() ? canonical_of(scene.parent_path()) : std::nullopt;
  if (root && parent && *root == *parent && !file_name.empty()) {
    Fd dirfd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dirfd.ok()) {
      std::vector<std::string> kept;
      for (const std::string& name : {file_name, stem + "_scene_info.json", stem + "_files.json",
                                      stem + "_analyze.json", stem + "_manifest.json"}) {
        // A slash would let the name lead out of the open folder, so such a name is dropped.
        if (name.find('/') == std::string::npos && is_regular_nofollow(dirfd.get(), name)) kept.push_back(name);
      }
      // With nothing kept, control falls through to the per-submit check, which refuses a scene
      // lying directly in the root.
      if (!kept.empty()) {
        std::size_t removed = 0;
        // One file that cannot be unlinked is logged and does not stop the others.
        for (const auto& name : kept) {
          if (::unlinkat(dirfd.get(), name.c_str(), 0) == 0) {
            ++removed;
          } else {
            VLX_WARN_F(log::fields("file", (*root / name).string(), "err", errno_text(errno)),
                       "autopack cleanup failed (ignored)");
          }
        }
        VLX_INFO_F(log::fields("removed", removed, "of", kept.size()), "autopack scratch removed");
        return;
      }
    }
  }

  // 2. The per-submit layout.
  auto dir = per_submit_scratch_dir(autopack, scene_path);
  if (!dir) {
    VLX_DEBUG_F(log::fields("scene", scene_path, "root", autopack.string()),
                "autopack cleanup skipped: neither the flat nor the per-submit layout applies");
    return;
  }
  const auto fail = [&](const std::string& err) {
    VLX_WARN_F(log::fields("dir", dir->string(), "err", err), "autopack cleanup failed (ignored)");
  };
  // Checked again through descriptors at delete time: the folder must still be a real folder (not a link that
  // replaced it since) directly inside the autopack folder.
  Fd rootfd(::open(dir->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootfd.ok()) return fail(errno_text(errno));
  const std::string name = dir->filename().string();
  Fd folder(::openat(rootfd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok()) return fail(errno_text(errno));
  if (auto failed = empty_folder_at(folder.get())) return fail(*failed);
  if (::unlinkat(rootfd.get(), name.c_str(), AT_REMOVEDIR) != 0) return fail(errno_text(errno));
  VLX_INFO_F(log::fields("dir", dir->string()), "autopack per-submit dir removed");
}

}  // namespace

bool is_per_submit_dir_name(std::string_view name) {
  // The last separator counts: "a__b__01ab23cd" splits into "a__b" and "01ab23cd". "__01ab23cd"
  // fails for its empty front, and upper-case hex digits fail too.
  const std::size_t sep = name.rfind("__");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string_view tail = name.substr(sep + 2);
  if (tail.size() != 8) return false;
  for (char c : tail) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<fs::path> per_submit_scratch_dir(const fs::path& autopack, const std::string& scene_path) {
  if (autopack.empty()) return std::nullopt;
  const auto root = canonical_of(autopack);
  if (!root) return std::nullopt;
  const fs::path scene(scene_path);
  if (!scene.has_parent_path()) return std::nullopt;
  const fs::path parent = scene.parent_path();
  std::error_code ec;
  // Tested before canonical_of, which would resolve a link and hide that the parent was one.
  if (!fs::is_directory(fs::symlink_status(parent, ec))) return std::nullopt;
  const auto folder = canonical_of(parent);
  // With root /ap, a scene in /ap/shot__01ab23cd passes; one in /ap itself or in
  // /ap/x/shot__01ab23cd does not.
  if (!folder || *folder == *root || folder->parent_path() != *root) return std::nullopt;
  const std::string name = folder->filename().string();
  const std::string stem = scene.stem().string();
  // A name that utf8_lossy would alter is refused, and the folder must be named exactly like the
  // scene without its extension.
  if (utf8_lossy(name) != name || utf8_lossy(stem) != stem || name != stem) return std::nullopt;
  if (!is_per_submit_dir_name(name)) return std::nullopt;
  if (!fs::is_regular_file(fs::symlink_status(scene, ec))) return std::nullopt;
  return folder;
}

Task<void> autopack_cleanup(asio::thread_pool& pool, fs::path autopack, std::string scene_path) {
  // Named before the co_await: GCC 12 frees an owning lambda written inside the co_await expression twice.
  auto work = [autopack, scene_path] { cleanup_blocking(autopack, scene_path); };
  try {
    co_await spawn_blocking(pool, std::move(work));
  } catch (const std::exception& e) {
    VLX_WARN_F(log::fields("dir", autopack.string(), "err", fmt::format("background task failed: {}", e.what())),
               "autopack cleanup failed (ignored)");
  }
}

}  // namespace vlx::dcc
