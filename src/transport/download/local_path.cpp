#include "transport/download/local_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace vlx::transport::download {

namespace fs = std::filesystem;

std::string_view LocalPathError::text() const {
  switch (kind) {
    case LocalPathErrorKind::Empty: return "empty relative path";
    case LocalPathErrorKind::Traversal: return "path traversal (`..`) is not allowed";
    case LocalPathErrorKind::Absolute: return "absolute path is not allowed";
    case LocalPathErrorKind::NulByte: return "null byte in path";
    case LocalPathErrorKind::Colon: return "drive-letter / UNC / alternate-data-stream (`:`) is not allowed";
    case LocalPathErrorKind::ReservedName: return "Windows reserved device name (CON/PRN/AUX/NUL/COM1-9/LPT1-9)";
    case LocalPathErrorKind::EscapesRoot: return "resolved path escapes the download root";
  }
  return "empty relative path";
}

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The stem (text before the first '.') names a device on Windows; a folder shared with such a machine must not hold
// one, whatever follows the dot.
bool reserved_stem(std::string_view segment) {
  std::string stem;
  for (char c : segment.substr(0, segment.find('.'))) stem += ascii_upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

std::string escape_segment(std::string_view segment) {
  std::string out;
  for (char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|') {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

Error unsafe(std::string text) { return Error::msg(std::move(text)).with_cause(std::make_shared<UnsafePathCause>()); }

}  // namespace

tl::expected<fs::path, LocalPathError> safe_local_path(const fs::path& root, std::string_view rel) {
  auto refuse = [](LocalPathErrorKind kind) { return tl::unexpected(LocalPathError{kind}); };
  if (rel.find('\0') != std::string_view::npos) return refuse(LocalPathErrorKind::NulByte);
  std::string text(rel);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (text.starts_with('/')) return refuse(LocalPathErrorKind::Absolute);
  fs::path relative;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view segment(text.data() + start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return refuse(LocalPathErrorKind::Traversal);
    if (segment.find(':') != std::string_view::npos) return refuse(LocalPathErrorKind::Colon);
    if (reserved_stem(segment)) return refuse(LocalPathErrorKind::ReservedName);
    std::string escaped = escape_segment(segment);
    if (escaped.empty()) return refuse(LocalPathErrorKind::Empty);
    relative /= escaped;
    any = true;
  }
  if (!any) return refuse(LocalPathErrorKind::Empty);
  fs::path joined = root / relative;
  if (!starts_with_components(joined, root)) return refuse(LocalPathErrorKind::EscapesRoot);
  return joined;
}

std::string partial_file_path(std::string_view local_path) { return std::string(local_path) + ".part"; }

std::uint64_t file_len_or_zero(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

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

Result<BeneathPath> BeneathPath::of(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  BeneathPath out;
  out.root_ = root;
  out.full_ = path;
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == ".." || part.is_absolute()) {
      return tl::unexpected(unsafe(fmt::format("{} is not inside the download folder", path.string())));
    }
    out.dirs_.push_back(name);
  }
  if (out.dirs_.empty()) return tl::unexpected(unsafe(fmt::format("{} is the download folder itself", path.string())));
  out.leaf_ = std::move(out.dirs_.back());
  out.dirs_.pop_back();
  return out;
}

BeneathPath BeneathPath::partial() const {
  BeneathPath out = *this;
  out.leaf_ += ".part";
  out.full_ = partial_file_path(full_);
  return out;
}

Result<UniqueFd> BeneathPath::open_parent(bool create) const {
  UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return tl::unexpected(Error::os(errno, fmt::format("open the download folder {}", root_.string())));
  for (const auto& name : dirs_) {
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return tl::unexpected(Error::os(errno, fmt::format("create folder {} in {}", name, full_.string())));
      }
      next = UniqueFd(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) {
      const int code = errno;
      // O_NOFOLLOW answers ELOOP for a link, O_DIRECTORY ENOTDIR for a file (or a link on some systems).
      if (code == ELOOP || code == ENOTDIR) {
        return tl::unexpected(unsafe(fmt::format("`{}` on the way to {} is a symbolic link or a file, not a folder — "
                                                 "not followed out of the download folder",
                                                 name, full_.string())));
      }
      return tl::unexpected(Error::os(code, fmt::format("open folder {} of {}", name, full_.string())));
    }
    dir = std::move(next);
  }
  return dir;
}

Status BeneathPath::create_parents() const {
  auto dir = open_parent(true);
  if (!dir) return tl::unexpected(std::move(dir.error()));
  return {};
}

namespace {

Result<UniqueFd> open_leaf(const Result<UniqueFd>& dir, const std::string& leaf, const fs::path& full, int flags) {
  if (!dir) return tl::unexpected(dir.error());
  UniqueFd fd(::openat(dir->get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    const int code = errno;
    if (code == ELOOP) {
      return tl::unexpected(
          unsafe(fmt::format("{} is a symbolic link — not followed out of the download folder", full.string())));
    }
    return tl::unexpected(Error::os(code, fmt::format("open {}", full.string())));
  }
  return fd;
}

}  // namespace

Result<UniqueFd> BeneathPath::open_write() const {
  return open_leaf(open_parent(false), leaf_, full_, O_WRONLY | O_CREAT);
}

Result<UniqueFd> BeneathPath::open_read() const { return open_leaf(open_parent(false), leaf_, full_, O_RDONLY); }

Status BeneathPath::rename_onto(const BeneathPath& to) const {
  if (to.root_ != root_ || to.dirs_ != dirs_) return tl::unexpected(unsafe("rename across folders"));
  auto dir = open_parent(false);
  if (!dir) return tl::unexpected(std::move(dir.error()));
  if (::renameat(dir->get(), leaf_.c_str(), dir->get(), to.leaf_.c_str()) != 0) {
    return tl::unexpected(Error::os(errno, fmt::format("rename {} to {}", full_.string(), to.full_.string())));
  }
  return {};
}

Status BeneathPath::remove() const {
  auto dir = open_parent(false);
  if (!dir) {
    if (dir.error().os_error() == ENOENT) return {};
    return tl::unexpected(std::move(dir.error()));
  }
  if (::unlinkat(dir->get(), leaf_.c_str(), 0) != 0 && errno != ENOENT) {
    return tl::unexpected(Error::os(errno, fmt::format("remove {}", full_.string())));
  }
  return {};
}

bool BeneathPath::is_symlink() const {
  auto dir = open_parent(false);
  if (!dir) return false;
  struct stat st {};
  if (::fstatat(dir->get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISLNK(st.st_mode);
}

std::optional<std::string> PathClaims::claim(const std::string& key, const fs::path& final_path) {
  const std::string final_text = final_path.string();
  const std::array<std::string, 2> names = {final_text, partial_file_path(std::string_view(final_text))};
  std::lock_guard lock(mutex_);
  for (const auto& name : names) {
    auto it = owners_.find(name);
    if (it != owners_.end() && it->second != key) {
      return fmt::format("{} is also the local file of key {} in this download — this key is not written over it",
                         name, it->second);
    }
  }
  for (const auto& name : names) owners_.emplace(name, key);
  return std::nullopt;
}

}  // namespace vlx::transport::download
