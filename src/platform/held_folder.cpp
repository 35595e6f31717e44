#include "platform/held_folder.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace vlx::platform {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<BeneathRefusal> beneath_refusal(const Error& error) {
  const auto* cause = error.find<BeneathRefusedCause>();
  return cause ? std::optional(cause->refusal) : std::nullopt;
}

std::string os_reason(int error_number) {
  std::string text = std::system_category().message(error_number);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error file_error(int error_number, std::string_view what) {
  return Error::fmt("{}: {}", what, os_reason(error_number)).with_cause(std::make_shared<OsErrorCause>(error_number));
}

namespace {

Error os_failure(int code, std::string_view what) { return file_error(code, what); }

Error refused(BeneathRefusal refusal, std::string text) {
  return Error::msg(std::move(text)).with_cause(std::make_shared<BeneathRefusedCause>(refusal));
}

// A name beneath the folder: its folders on the way and its last component.
struct Split {
  std::vector<std::string> dirs;
  std::string leaf;
};

// The components of `rel`; "." is dropped, anything that could leave the folder is refused.
Result<std::vector<std::string>> components_of(const fs::path& rel) {
  std::vector<std::string> out;
  if (rel.is_absolute() || rel.has_root_name()) {
    return tl::unexpected(refused(BeneathRefusal::NotBeneath, fmt::format("{} is not a relative name", rel.string())));
  }
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == ".." || name.find('/') != std::string::npos) {
      return tl::unexpected(refused(BeneathRefusal::NotBeneath, fmt::format("{} climbs out of the folder", rel.string())));
    }
    out.push_back(name);
  }
  return out;
}

Result<Split> split(const fs::path& rel) {
  auto parts = components_of(rel);
  if (!parts) return tl::unexpected(std::move(parts.error()));
  if (parts->empty()) {
    return tl::unexpected(refused(BeneathRefusal::NotBeneath, fmt::format("`{}` names no file", rel.string())));
  }
  Split out;
  out.leaf = std::move(parts->back());
  parts->pop_back();
  out.dirs = std::move(*parts);
  return out;
}

std::string joined(const std::vector<std::string>& dirs) {
  std::string out;
  for (const auto& d : dirs) {
    if (!out.empty()) out += '/';
    out += d;
  }
  return out;
}

// openat2 is there from Linux 5.6; a kernel (or a sandbox) without it answers ENOSYS once, and the walk is used
// from then on.
std::atomic<bool> g_openat2_missing{false};

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

Error not_a_folder(BeneathRefusal refusal, const std::string& name, const fs::path& full) {
  return refused(refusal, fmt::format("`{}` on the way to {} is a symbolic link or a file, not a folder — "
                                                   "not followed out of the folder",
                                                   name, full.string()));
}

// The folder a name lives in: the held descriptor itself for a name right in the held folder, else a descriptor
// opened for the call.
class FolderFd {
 public:
  explicit FolderFd(int held) : fd_(held) {}
  explicit FolderFd(UniqueFd opened) : opened_(std::move(opened)), fd_(opened_.get()) {}

  [[nodiscard]] int get() const { return fd_; }

 private:
  UniqueFd opened_;
  int fd_ = -1;
};

// The folder a name lives in, opened from the held descriptor; with `create`, missing folders are made.
class FolderWalk {
 public:
  static Result<FolderFd> open(const HeldFolder& held, const std::vector<std::string>& dirs, const fs::path& full,
                               bool create) {
    if (dirs.empty()) return FolderFd(held.fd());
    if (!g_openat2_missing.load(std::memory_order_relaxed)) {
      open_how how{};
      how.flags = kDirFlags;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      const std::string path = joined(dirs);
      for (;;) {
        const long fd = ::syscall(SYS_openat2, held.fd(), path.c_str(), &how, sizeof(how));
        if (fd >= 0) return FolderFd(UniqueFd(static_cast<int>(fd)));
        const int code = errno;
        if (code == EINTR || code == EAGAIN) continue;
        if (code == ENOSYS || code == EPERM) {
          g_openat2_missing.store(true, std::memory_order_relaxed);
          break;
        }
        if (code == ENOENT && create) break;  // the walk makes what is missing
        if (code == ELOOP || code == ENOTDIR || code == EXDEV) {
          const auto refusal = code == ELOOP    ? BeneathRefusal::Link
                               : code == EXDEV ? BeneathRefusal::NotBeneath
                                               : BeneathRefusal::NotFolder;
          return tl::unexpected(not_a_folder(refusal, path, full));
        }
        return tl::unexpected(os_failure(code, fmt::format("open the folder {} of {}", path, full.string())));
      }
    }
    return walk(held, dirs, full, create);
  }

 private:
  static Result<FolderFd> walk(const HeldFolder& held, const std::vector<std::string>& dirs, const fs::path& full,
                               bool create) {
    UniqueFd dir;
    for (const auto& name : dirs) {
      const int at = dir ? dir.get() : held.fd();
      UniqueFd next(::openat(at, name.c_str(), kDirFlags | O_NOFOLLOW));
      if (!next && errno == ENOENT && create) {
        if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) {
          return tl::unexpected(os_failure(errno, fmt::format("create the folder {} of {}", name, full.string())));
        }
        next = UniqueFd(::openat(at, name.c_str(), kDirFlags | O_NOFOLLOW));
      }
      if (!next) {
        const int code = errno;
        // O_PATH | O_NOFOLLOW opens a link itself, and O_DIRECTORY then answers ENOTDIR, as for a file.
        if (code == ELOOP || code == ENOTDIR) {
          struct stat st {};
          const bool link = ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
          return tl::unexpected(not_a_folder(link ? BeneathRefusal::Link : BeneathRefusal::NotFolder, name, full));
        }
        return tl::unexpected(os_failure(code, fmt::format("open the folder {} of {}", name, full.string())));
      }
      dir = std::move(next);
    }
    return FolderFd(std::move(dir));
  }
};

}  // namespace

namespace detail {
void set_openat2_enabled(bool enabled) { g_openat2_missing.store(!enabled, std::memory_order_relaxed); }
}  // namespace detail

Result<HeldFolder> HeldFolder::open(const fs::path& path, bool create_missing) {
  if (create_missing) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return tl::unexpected(os_failure(ec.value(), fmt::format("create the folder {}", path.string())));
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return tl::unexpected(os_failure(errno, fmt::format("open the folder {}", path.string())));
  return HeldFolder(path, std::move(fd));
}

Result<BeneathStat> HeldFolder::stat(const fs::path& rel) const {
  auto name = split(rel);
  if (!name) return tl::unexpected(std::move(name.error()));
  const fs::path full = path_ / rel;
  auto dir = FolderWalk::open(*this, name->dirs, full, false);
  if (!dir) return tl::unexpected(std::move(dir.error()));
  struct stat st {};
  if (::fstatat(dir->get(), name->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return tl::unexpected(os_failure(errno, fmt::format("stat {}", full.string())));
  }
  return BeneathStat{S_ISREG(st.st_mode), S_ISLNK(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_nlink), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

namespace {

Error link_refused(const fs::path& full) {
  return refused(BeneathRefusal::Link,
                 fmt::format("{} is a symbolic link — not followed out of the folder", full.string()));
}

// Whether what `st` describes may be opened as the regular file `full`; the refusal otherwise.
Status regular_or_refused(const struct stat& st, const fs::path& full, bool one_link) {
  if (S_ISLNK(st.st_mode)) return tl::unexpected(link_refused(full));
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(
        refused(BeneathRefusal::NotRegular, fmt::format("{} is not a regular file (a FIFO, device, socket or folder)",
                                                        full.string())));
  }
  if (one_link && st.st_nlink > 1) {
    return tl::unexpected(refused(BeneathRefusal::SharedFile,
                                  fmt::format("{} has {} links — writing it would change a file elsewhere",
                                              full.string(), st.st_nlink)));
  }
  return {};
}

constexpr int kFileFlags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

}  // namespace

Result<UniqueFd> HeldFolder::open_read(const fs::path& rel, std::optional<std::uint64_t> max_size) const {
  auto name = split(rel);
  if (!name) return tl::unexpected(std::move(name.error()));
  const fs::path full = path_ / rel;
  auto dir = FolderWalk::open(*this, name->dirs, full, false);
  if (!dir) return tl::unexpected(std::move(dir.error()));
  // Looked at before it is opened, so that opening a device has no effect; looked at again once open, in case the
  // name changed in between.
  struct stat st {};
  if (::fstatat(dir->get(), name->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return tl::unexpected(os_failure(errno, fmt::format("open {}", full.string())));
  }
  if (auto ok = regular_or_refused(st, full, false); !ok) return tl::unexpected(std::move(ok.error()));
  UniqueFd fd(::openat(dir->get(), name->leaf.c_str(), O_RDONLY | kFileFlags));
  if (!fd) {
    if (errno == ELOOP) return tl::unexpected(link_refused(full));
    return tl::unexpected(os_failure(errno, fmt::format("open {}", full.string())));
  }
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(os_failure(errno, fmt::format("stat {}", full.string())));
  if (auto ok = regular_or_refused(st, full, false); !ok) return tl::unexpected(std::move(ok.error()));
  if (max_size && static_cast<std::uint64_t>(st.st_size) > *max_size) {
    return tl::unexpected(refused(BeneathRefusal::TooLarge, fmt::format("{} is {} bytes, more than the {} allowed",
                                                                        full.string(), st.st_size, *max_size)));
  }
  return fd;
}

Result<UniqueFd> HeldFolder::open_write(const fs::path& rel, WriteOptions options) const {
  auto name = split(rel);
  if (!name) return tl::unexpected(std::move(name.error()));
  const fs::path full = path_ / rel;
  auto dir = FolderWalk::open(*this, name->dirs, full, false);
  if (!dir) return tl::unexpected(std::move(dir.error()));
  const char* leaf = name->leaf.c_str();
  const int access = options.read_back ? O_RDWR : O_WRONLY;
  if (options.exclusive) {
    UniqueFd fd(::openat(dir->get(), leaf, access | O_CREAT | O_EXCL | kFileFlags, options.mode));
    if (!fd) return tl::unexpected(os_failure(errno, fmt::format("create {}", full.string())));
    return fd;
  }
  // A name with nothing under it yet (a new file, the usual case) is created outright: O_EXCL neither opens nor
  // follows whatever is there, and a look first would cost a lookup of the missing name under the folder's lock.
  {
    UniqueFd fd(::openat(dir->get(), leaf, access | O_CREAT | O_EXCL | kFileFlags, options.mode));
    if (fd) return fd;
    if (errno != EEXIST) return tl::unexpected(os_failure(errno, fmt::format("open {}", full.string())));
  }
  // What is found there first decides: a link or a folder is refused; another unsafe file is replaced when asked.
  // A name that changes between the look and the open is looked at again once, then refused.
  bool exclusive = false;
  for (int pass = 0;; ++pass) {
    const bool last = pass > 0;
    struct stat st {};
    if (::fstatat(dir->get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      auto ok = regular_or_refused(st, full, true);
      if (!ok) {
        const auto refusal = beneath_refusal(ok.error());
        const bool replaceable = options.replace_unsafe && !last && !S_ISDIR(st.st_mode) &&
                                 refusal != BeneathRefusal::Link;
        if (!replaceable) return tl::unexpected(std::move(ok.error()));
        if (::unlinkat(dir->get(), leaf, 0) != 0 && errno != ENOENT) {
          return tl::unexpected(os_failure(errno, fmt::format("remove {}", full.string())));
        }
        exclusive = true;
      }
    } else if (errno != ENOENT) {
      return tl::unexpected(os_failure(errno, fmt::format("open {}", full.string())));
    }
    const int flags = access | O_CREAT | kFileFlags | (exclusive ? O_EXCL : 0);
    UniqueFd fd(::openat(dir->get(), leaf, flags, options.mode));
    if (!fd) {
      const int code = errno;
      // Something appeared under the name since the look (EEXIST), or a FIFO without a reader (ENXIO): look again.
      if ((code == EEXIST || code == ENXIO || code == ELOOP) && !last) continue;
      if (code == ELOOP) return tl::unexpected(link_refused(full));
      return tl::unexpected(os_failure(code, fmt::format("open {}", full.string())));
    }
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(os_failure(errno, fmt::format("stat {}", full.string())));
    if (auto ok = regular_or_refused(st, full, true); !ok) {
      if (!last) continue;
      return tl::unexpected(std::move(ok.error()));
    }
    if (options.truncate && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) {
      return tl::unexpected(os_failure(errno, fmt::format("truncate {}", full.string())));
    }
    return fd;
  }
}

Status HeldFolder::make_folders(const fs::path& rel) const {
  auto parts = components_of(rel);
  if (!parts) return tl::unexpected(std::move(parts.error()));
  auto dir = FolderWalk::open(*this, *parts, path_ / rel, true);
  if (!dir) return tl::unexpected(std::move(dir.error()));
  return {};
}

namespace {

// Renames `from` onto `to`, both beneath the held folder, with renameat2's `flags`: 0 when it moved, else the OS
// error number of the rename. Names that are refused and folders on the way that cannot be opened are errors.
Result<int> rename_beneath(const HeldFolder& held, const fs::path& from, const fs::path& to, unsigned flags) {
  auto a = split(from);
  if (!a) return tl::unexpected(std::move(a.error()));
  auto b = split(to);
  if (!b) return tl::unexpected(std::move(b.error()));
  auto from_dir = FolderWalk::open(held, a->dirs, held.path() / from, false);
  if (!from_dir) return tl::unexpected(std::move(from_dir.error()));
  auto to_dir = FolderWalk::open(held, b->dirs, held.path() / to, false);
  if (!to_dir) return tl::unexpected(std::move(to_dir.error()));
  if (::renameat2(from_dir->get(), a->leaf.c_str(), to_dir->get(), b->leaf.c_str(), flags) == 0) return 0;
  return errno;
}

Error rename_failure(const HeldFolder& held, int code, const fs::path& from, const fs::path& to) {
  return os_failure(code, fmt::format("rename {} to {}", (held.path() / from).string(), (held.path() / to).string()));
}

}  // namespace

Status HeldFolder::rename(const fs::path& from, const fs::path& to) const {
  auto code = rename_beneath(*this, from, to, 0);
  if (!code) return tl::unexpected(std::move(code.error()));
  if (*code != 0) return tl::unexpected(rename_failure(*this, *code, from, to));
  return {};
}

Result<bool> HeldFolder::rename_new(const fs::path& from, const fs::path& to) const {
  auto code = rename_beneath(*this, from, to, RENAME_NOREPLACE);
  if (!code) return tl::unexpected(std::move(code.error()));
  if (*code == 0) return true;
  // EINVAL: a file system that cannot rename without replacing; the caller looks at the name instead.
  if (*code == EEXIST || *code == EINVAL || *code == ENOSYS) return false;
  return tl::unexpected(rename_failure(*this, *code, from, to));
}

Status HeldFolder::unlink(const fs::path& rel) const {
  auto name = split(rel);
  if (!name) return tl::unexpected(std::move(name.error()));
  const fs::path full = path_ / rel;
  auto dir = FolderWalk::open(*this, name->dirs, full, false);
  if (!dir) {
    if (dir.error().os_error() == ENOENT) return {};
    return tl::unexpected(std::move(dir.error()));
  }
  if (::unlinkat(dir->get(), name->leaf.c_str(), 0) != 0 && errno != ENOENT) {
    return tl::unexpected(os_failure(errno, fmt::format("remove {}", full.string())));
  }
  return {};
}

}  // namespace vlx::platform
