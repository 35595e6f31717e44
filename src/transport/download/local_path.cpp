/*
 * Maps object keys to paths below a download folder and runs the file operations on them.
 * `safe_local_path` works on the key's text alone; `BeneathPath::of` then splits such a path into
 * a part relative to the held root, which the operations use, and the full path. Errors of most
 * operations pass through `marked`, which tags the refusals that mean an unsafe path. `PathClaims`
 * is separate: a locked map that gives each local name to one key.
 */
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
  // Reached only when `kind` holds a value outside the enum.
  return "empty relative path";
}

namespace {

// Changes ASCII letters only and ignores the locale, so bytes of UTF-8 text pass through
// unchanged.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The stem (text before the first '.') names a device on Windows; a folder shared with such a machine must not hold
// one, whatever follows the dot.
bool reserved_stem(std::string_view segment) {
  // "aux.txt" gives "AUX" and is reserved; "COM10" has five characters and "COM0" ends below '1',
  // so both pass.
  std::string stem;
  for (char c : segment.substr(0, segment.find('.'))) stem += ascii_upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

std::string escape_segment(std::string_view segment) {
  std::string out;
  for (char c : segment) {
    // Where `char` is signed, a UTF-8 byte would be negative and count as a control character
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|') {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  // May be empty: a segment such as "..." loses all its characters to the trimming, and the caller
  // must refuse it.
  return out;
}

// Compares whole components, not text: "/data/dl2/a" does not lie under "/data/dl", although the
// strings share that prefix.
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
    // Done before splitting, so that the ".." in "a\..\b" is found as a segment of its own.
    if (c == '\\') c = '/';
  }
  if (text.starts_with('/')) return refuse(LocalPathErrorKind::Absolute);
  fs::path relative;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further '/', `find` gives `npos` and the minimum clamps it to the end. For "a//b"
    // the segments are "a", "" and "b"; `start` then becomes 5, past the size of 4, and the loop
    // ends.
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
  // Keys such as "." or "./" have only skipped segments and would otherwise name the root itself.
  if (!any) return refuse(LocalPathErrorKind::Empty);
  fs::path joined = root / relative;
  if (!starts_with_components(joined, root)) return refuse(LocalPathErrorKind::EscapesRoot);
  return joined;
}

std::string partial_file_path(std::string_view local_path) { return std::string(local_path) + ".part"; }

std::uint64_t file_len_or_zero(const fs::path& path) {
  struct stat st {};
  // `stat` follows a symbolic link, so this is the target's length, unlike `BeneathPath::stat`.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// A refusal of the held folder that means the key met a link or a file where a folder belongs: an unsafe path.
Error marked(Error error) {
  const auto refusal = platform::beneath_refusal(error);
  if (refusal == platform::BeneathRefusal::Link || refusal == platform::BeneathRefusal::NotFolder ||
      refusal == platform::BeneathRefusal::NotBeneath) {
    return std::move(error).with_cause(std::make_shared<UnsafePathCause>());
  }
  return error;
}

template <typename T>
Result<T> marked(Result<T> result) {
  if (!result) return tl::unexpected(marked(std::move(result.error())));
  return result;
}

}  // namespace

Result<BeneathPath> BeneathPath::of(std::shared_ptr<const platform::HeldFolder> root, const fs::path& path) {
  // Purely lexical: under "/data/dl", "/data/dl/a/../b" becomes "b" and "/data/x" becomes "../x".
  const fs::path rel = path.lexically_normal().lexically_relative(root->path().lexically_normal());
  for (const auto& part : rel) {
    const std::string name = part.string();
    // A path equal to the root yields "." and one beside it starts with "..", so both are refused
    // here.
    if (name.empty() || name == "." || name == ".." || part.is_absolute()) {
      return tl::unexpected(unsafe(fmt::format("{} is not inside the download folder", path.string())));
    }
  }
  if (rel.empty()) return tl::unexpected(unsafe(fmt::format("{} is the download folder itself", path.string())));
  BeneathPath out;
  // Shared ownership keeps the held folder alive as long as any copy of this path exists.
  out.root_ = std::move(root);
  out.rel_ = rel;
  out.full_ = path;
  return out;
}

// Both paths get the suffix, so the name operated on and the one reported stay the same file.
BeneathPath BeneathPath::partial() const {
  BeneathPath out = *this;
  out.rel_ = partial_file_path(rel_);
  out.full_ = partial_file_path(full_);
  return out;
}

Status BeneathPath::create_parents() const { return marked(root_->make_folders(rel_.parent_path())); }

Result<UniqueFd> BeneathPath::open_write(platform::WriteOptions options) const {
  return marked(root_->open_write(rel_, options));
}

Result<UniqueFd> BeneathPath::open_read() const { return marked(root_->open_read(rel_)); }

// Both names are resolved in this object's root; `to.root_` is not consulted, so both paths must
// come from the same held folder.
Status BeneathPath::rename_onto(const BeneathPath& to) const { return marked(root_->rename(rel_, to.rel_)); }

Result<bool> BeneathPath::rename_new(const BeneathPath& to) const { return marked(root_->rename_new(rel_, to.rel_)); }

Status BeneathPath::remove() const { return marked(root_->unlink(rel_)); }

bool BeneathPath::is_symlink() const {
  auto st = root_->stat(rel_);
  return st && st->link;
}

Result<platform::BeneathStat> BeneathPath::stat() const { return marked(root_->stat(rel_)); }

std::optional<std::string> PathClaims::claim(const std::string& key, const fs::path& final_path) {
  const std::string final_text = final_path.string();
  const std::array<std::string, 2> names = {final_text, partial_file_path(std::string_view(final_text))};
  // Held over both the check and the insert; otherwise two keys could each find a name free and
  // both take it.
  std::lock_guard lock(mutex_);
  // Both names are checked before either is recorded, so a refused key leaves no entry that would
  // block others.
  for (const auto& name : names) {
    auto it = owners_.find(name);
    if (it != owners_.end() && it->second != key) {
      return fmt::format("{} is also the local file of key {} in this download — this key is not written over it",
                         name, it->second);
    }
  }
  // `emplace` keeps an existing entry, so a repeated claim by the same key changes nothing.
  for (const auto& name : names) owners_.emplace(name, key);
  return std::nullopt;
}

}  // namespace vlx::transport::download
