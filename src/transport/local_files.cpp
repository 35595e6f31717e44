/*
 * Does the blocking file work behind three front-end commands and wraps each in a coroutine.
 * `walk_dir_files`, `paths_kind` and `read_scene_texts` use plain system calls and return C++
 * values; the coroutines run them through `spawn_blocking`, turn an escaped exception into a
 * command error and build a JSON array from the result. Paths stay raw bytes while they are used
 * for system calls and become valid UTF-8 for logs and listed files. The walk fails as a whole on
 * a folder it cannot read, whereas the scene scan leaves out what it cannot read.
 */
#include "transport/local_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "log.hpp"
#include "storage/listing.hpp"
#include "text.hpp"

namespace vlx::transport {

using nlohmann::json;

namespace {

// Skipped entries named one by one in the log; a folder of thousands of links gets a count instead.
constexpr std::size_t kSkipsLogged = 20;

std::string system_text(int error) { return std::system_category().message(error); }

// The text of a path that may hold invalid UTF-8 (file names are bytes on this platform).
std::string path_text(std::string_view bytes) { return storage::utf8_lossy(bytes); }

// The platform's separator between a folder and a name; a folder given with a trailing "/" keeps one.
std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// System calls stop at the first NUL, so a path holding "/tmp/a", a NUL and "b" would silently act
// on "/tmp/a". Callers test this before they use `c_str()`.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Why an entry that is no folder and no regular file is left out.
std::string_view skip_reason(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "pipe";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "not a regular file";
}

// No value means that the file system did not report a type, and the caller has to ask with
// `fstatat`.
std::optional<mode_t> mode_of_dirent_type(unsigned char type) {
  switch (type) {
    case DT_DIR: return S_IFDIR;
    case DT_REG: return S_IFREG;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return std::nullopt;
  }
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Closes the descriptor on each way out of the scope. A copy would close the same descriptor
// twice, so keep it as a single local object.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

struct PendingFolder {
  std::string path;
  // Only the picked folder itself may be reached through a symbolic link.
  bool picked = false;
};

// Counts each skip but names just the first `kSkipsLogged`: for 5000 links, 20 lines are logged
// and `count()` gives 5000. It holds a view of the command name, so that text must outlive it; the
// callers here pass literals.
class SkipLog {
 public:
  explicit SkipLog(std::string_view command) : command_(command) {}
  void skipped(std::string_view path, std::string_view reason) {
    if (++count_ <= kSkipsLogged) {
      VLX_INFO_F(log::fields("path", path_text(path), "reason", reason), "{}: skipped (not a regular file)",
                 command_);
    }
  }
  [[nodiscard]] std::size_t count() const { return count_; }

 private:
  std::string_view command_;
  std::size_t count_ = 0;
};

void send_progress(const std::function<void(const ScanProgress&)>& on_progress, const ScanProgress& progress) {
  if (!on_progress) return;
  // A page that went away must not stop the walk.
  try {
    on_progress(progress);
  } catch (...) {
  }
}

CmdError readdir_failed(std::string message) { return CmdError::make("uploads.readdir-failed", std::move(message)); }

}  // namespace

json scan_progress_json(const ScanProgress& progress) {
  return json{{"found", progress.found}, {"done", progress.done}};
}

// ---- enumerate_dir_files ----

CmdResult<std::vector<LocalFile>> walk_dir_files(std::string_view dir,
                                                 const std::function<void(const ScanProgress&)>& on_progress,
                                                 std::size_t max_files) {
  // The view need not end in a NUL, which the system calls require, hence the copy. Plain `stat`
  // follows links, so a picked link to a folder is accepted.
  const std::string picked(dir);
  struct stat picked_stat {};
  if (has_nul(picked) || ::stat(picked.c_str(), &picked_stat) != 0 || !S_ISDIR(picked_stat.st_mode)) {
    return tl::unexpected(CmdError::make("uploads.not-a-dir", fmt::format("{} is not a directory", picked)));
  }

  std::vector<LocalFile> files;
  std::vector<PendingFolder> stack;
  // Sub-folders found while reading a folder are pushed here and opened after that folder is
  // finished, the last one found first. One directory handle is therefore open at a time, however
  // deep the tree goes.
  stack.push_back({picked, true});
  std::size_t since_progress = 0;
  SkipLog skips("enumerate_dir_files");

  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();

    // A sub-folder is opened without following a link: one swapped for a link after it was listed must not lead
    // the walk out of the picked folder.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.picked ? 0 : O_NOFOLLOW);
    const int fd = ::open(folder.path.c_str(), flags);
    if (fd < 0) {
      const int error = errno;
      if (!folder.picked && error == ELOOP) {
        skips.skipped(folder.path, "symbolic link");
        continue;
      }
      // This ends the walk and drops the files found so far, so the caller cannot take a partial
      // list for the whole folder.
      return tl::unexpected(readdir_failed(fmt::format("{}: {}", path_text(folder.path), system_text(error))));
    }
    DirHandle handle(fdopendir(fd));
    // On success the handle owns `fd` and `closedir` closes it. On failure `fd` is still ours to
    // close, and `errno` is saved first because `close` may overwrite it.
    if (!handle) {
      const int error = errno;
      close(fd);
      return tl::unexpected(readdir_failed(fmt::format("{}: {}", path_text(folder.path), system_text(error))));
    }

    for (;;) {
      // `readdir` returns null both at the end and on an error, and `errno` alone tells them
      // apart. It is cleared before each call because calls made for the previous entry may have
      // left a value in it.
      errno = 0;
      const dirent* entry = readdir(handle.get());
      if (!entry) {
        if (errno != 0) return tl::unexpected(readdir_failed(system_text(errno)));
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;

      // This path keeps the raw bytes of the name, so a sub-folder whose name is not valid UTF-8
      // can still be opened from the stack.
      const std::string path = join_path(folder.path, name);
      std::optional<mode_t> mode = mode_of_dirent_type(entry->d_type);
      struct stat entry_stat {};
      bool have_stat = false;
      // The entry is looked up relative to the open directory and without following a link, so a
      // link is reported as a link. `have_stat` spares regular files a second call for their size.
      if (!mode) {
        if (::fstatat(dirfd(handle.get()), entry->d_name, &entry_stat, AT_SYMLINK_NOFOLLOW) != 0) {
          return tl::unexpected(readdir_failed(system_text(errno)));
        }
        mode = entry_stat.st_mode & S_IFMT;
        have_stat = true;
      }

      if (S_ISDIR(*mode)) {
        stack.push_back({path, false});
        continue;
      }
      if (!S_ISREG(*mode)) {
        skips.skipped(path, skip_reason(*mode));
        continue;
      }

      // A file whose size cannot be read, for instance because it was deleted after being listed,
      // stays in the list with size 0.
      if (!have_stat && ::fstatat(dirfd(handle.get()), entry->d_name, &entry_stat, AT_SYMLINK_NOFOLLOW) != 0) {
        entry_stat.st_size = 0;
      }
      // A negative size is clamped first, since casting -1 to unsigned would give
      // 18446744073709551615.
      files.push_back({path_text(path), static_cast<std::uint64_t>(entry_stat.st_size < 0 ? 0 : entry_stat.st_size)});
      // Tested after the push, so exactly `max_files` files are accepted and one more refuses the
      // whole folder.
      if (files.size() > max_files) {
        return tl::unexpected(
            CmdError::make("uploads.too-many-files", fmt::format("folder has more than {} files", max_files)));
      }
      // A folder of 1200 files reports 500 and 1000 here, and the final message below reports 1200
      // with `done` set.
      if (++since_progress == kScanProgressEvery) {
        send_progress(on_progress, {files.size(), false});
        since_progress = 0;
      }
    }
  }

  if (skips.count() > 0) {
    VLX_INFO_F(log::fields("dir", path_text(picked), "skipped", skips.count()),
               "enumerate_dir_files: entries that are not regular files were left out");
  }
  // Sent on success alone; the error returns above leave without a `done` message, and the
  // command's error tells the front end instead.
  send_progress(on_progress, {files.size(), true});
  return files;
}

Task<CmdResult<json>> enumerate_dir_files(asio::thread_pool& blocking, std::string dir, ipc::Channel on_scan) {
  VLX_INFO_F(log::fields("dir", dir), "enumerate_dir_files: ENTER (scanning folder)");
  // The job holds its own copies of the folder and the channel, so it does not refer to this
  // coroutine's variables from the pool thread.
  auto job = [dir, on_scan]() {
    return walk_dir_files(dir, [&on_scan](const ScanProgress& progress) { on_scan.send(scan_progress_json(progress)); });
  };
  std::exception_ptr panicked;
  std::optional<CmdResult<std::vector<LocalFile>>> walked;
  try {
    walked.emplace(co_await spawn_blocking(blocking, std::move(job)));
  } catch (...) {
    panicked = std::current_exception();
  }
  // Exceptions get a code of their own, apart from the errors that the walk returns as values.
  // Past this line `walked` is known to hold a result.
  if (panicked) co_return tl::unexpected(CmdError::make("uploads.enumerate-panicked", panic_text(panicked)));
  if (!*walked) {
    const CmdError& error = walked->error();
    VLX_WARN("enumerate_dir_files: FAILED \u2014 {} {}", error.code, error.message);
    co_return tl::unexpected(std::move(walked->error()));
  }
  VLX_INFO_F(log::fields("count", (*walked)->size()), "enumerate_dir_files: DONE");
  // Starting from an array makes an empty folder answer `[]` instead of null, and `get_ref` below
  // would throw on another JSON type.
  json answer = json::array();
  answer.get_ref<json::array_t&>().reserve((*walked)->size());
  for (auto& file : **walked) answer.push_back(json{{"path", std::move(file.path)}, {"size", file.size}});
  co_return answer;
}

// ---- local_paths_kind ----

CmdResult<std::vector<PathKind>> paths_kind(const std::vector<std::string>& paths) {
  // The whole call is refused instead of being cut to the limit; exactly `kMaxKindPaths` paths
  // still pass.
  if (paths.size() > kMaxKindPaths) {
    return tl::unexpected(CmdError::make("uploads.too-many-paths",
                                         fmt::format("{} paths dropped (at most {})", paths.size(), kMaxKindPaths)));
  }
  std::vector<PathKind> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    struct stat st {};
    // A missing or unreachable path, or one with a NUL, counts as no folder instead of failing the
    // call. Links are followed, so a link to a folder is a folder.
    const bool is_dir = !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({path, is_dir});
  }
  return out;
}

Task<CmdResult<json>> local_paths_kind(asio::thread_pool& blocking, std::vector<std::string> paths) {
  auto job = [paths = std::move(paths)]() { return paths_kind(paths); };
  std::exception_ptr panicked;
  std::optional<CmdResult<std::vector<PathKind>>> kinds;
  try {
    kinds.emplace(co_await spawn_blocking(blocking, std::move(job)));
  } catch (...) {
    panicked = std::current_exception();
  }
  if (panicked) co_return tl::unexpected(CmdError::make("uploads.enumerate-panicked", panic_text(panicked)));
  if (!*kinds) co_return tl::unexpected(std::move(kinds->error()));
  json answer = json::array();
  for (auto& kind : **kinds) answer.push_back(json{{"path", std::move(kind.path)}, {"isDir", kind.is_dir}});
  co_return answer;
}

// ---- scan_scene_texts ----

bool is_text_scene_path(std::string_view path) {
  // The folder part is cut off first so that a dot in it cannot count: "/a.obj/readme" has no
  // extension, while "/a/shot.v2.VRSCENE" gives "VRSCENE" and matches.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  for (std::string_view scene : kTextSceneExtensions) {
    if (iequals_ascii(extension, scene)) return true;
  }
  return false;
}

namespace {

// At most `limit` bytes of a regular file; none when the path is anything else or cannot be read. The path is
// looked at without following a link and opened without blocking, so a pipe or device named like a scene is
// refused before anything waits on it.
std::optional<std::string> read_regular_prefix(const std::string& path, std::size_t limit, SkipLog& skips) {
  if (has_nul(path)) return std::nullopt;
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return std::nullopt;
  if (!S_ISREG(before.st_mode)) {
    skips.skipped(path, skip_reason(before.st_mode));
    return std::nullopt;
  }
  FdCloser file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  struct stat opened {};
  // Swapped between the look and the open: whatever it is now, it is not the file that was looked at.
  if (::fstat(file.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    skips.skipped(path, "replaced while opening");
    return std::nullopt;
  }
  // Sized by what the file holds now, not by the cap: most scenes are far below it.
  std::string bytes;
  bytes.reserve(std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(opened.st_size) + 1));
  char chunk[64 * 1024];
  while (bytes.size() < limit) {
    // The request shrinks to what is left, so the text cannot exceed `limit`: with a limit of
    // 100000, the first read asks for 65536 bytes and, if that is filled, the next for 34464.
    const ssize_t n = ::read(file.fd, chunk, std::min(sizeof chunk, limit - bytes.size()));
    if (n < 0) {
      // A read interrupted by a signal is tried again. Other errors drop the bytes already read,
      // so a partial text is not mistaken for a short file.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

std::vector<SceneText> read_scene_texts(const std::vector<std::string>& paths) {
  std::vector<SceneText> out;
  std::size_t total = 0;
  std::size_t tried = 0;
  SkipLog skips("scan_scene_texts");
  for (const auto& path : paths) {
    // `tried` also counts paths with other extensions, so a long list of images uses up the limit
    // too. The test of `total` keeps the subtraction below from wrapping around.
    if (tried >= kMaxScenePaths || total >= kSceneTextBudget) break;
    ++tried;
    if (!is_text_scene_path(path)) continue;
    // The last file may get less than the cap: with 14 MiB already taken, 2 MiB remain and the
    // limit is 2 MiB instead of 4.
    const std::size_t limit = std::min(kSceneFileCap, kSceneTextBudget - total);
    auto bytes = read_regular_prefix(path, limit, skips);
    if (!bytes) continue;
    // Measured on the raw bytes, before the conversion can change the length. A file of exactly
    // `limit` bytes looks the same as a cut one and is trimmed as well.
    const bool may_go_on = bytes->size() == limit;
    std::string text = storage::utf8_lossy(*bytes);
    // A text cut at the cap would end in half a line; the front end reads whole lines only.
    if (may_go_on) {
      if (const auto last_lf = text.rfind('\n'); last_lf != std::string::npos) text.resize(last_lf);
    }
    total += text.size();
    out.push_back({path, std::move(text)});
  }
  return out;
}

Task<CmdResult<json>> scan_scene_texts(asio::thread_pool& blocking, std::vector<std::string> paths) {
  auto job = [paths = std::move(paths)]() { return read_scene_texts(paths); };
  std::exception_ptr panicked;
  std::optional<std::vector<SceneText>> texts;
  try {
    texts.emplace(co_await spawn_blocking(blocking, std::move(job)));
  } catch (...) {
    panicked = std::current_exception();
  }
  // There is no second error branch as in the other commands: unreadable scenes are simply absent
  // from the result, so an exception is the one failure to report.
  if (panicked) co_return tl::unexpected(CmdError::make("uploads.scene-scan-panicked", panic_text(panicked)));
  json answer = json::array();
  for (auto& scene : *texts) answer.push_back(json{{"path", std::move(scene.path)}, {"text", std::move(scene.text)}});
  co_return answer;
}

}  // namespace vlx::transport
