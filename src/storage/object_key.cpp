/*
 * Builds and checks object keys that must lie under one workspace root. One path joins an
 * untrusted relative path to the root, normalising it on the way; the other judges a complete key
 * before a deletion and changes nothing. Both ignore slashes around the root, refuse an empty root
 * and report the first rule broken as an ObjectKeyError, which has a message text here.
 */
#include "storage/object_key.hpp"

#include <fmt/format.h>

namespace vlx::storage {

std::string object_key_error_text(ObjectKeyError error) {
  switch (error) {
    case ObjectKeyError::EmptyPath: return "empty relative path";
    case ObjectKeyError::Traversal: return "path traversal (`..`) is not allowed";
    case ObjectKeyError::Absolute: return "absolute paths are not allowed";
    case ObjectKeyError::NulByte: return "null byte in path";
    case ObjectKeyError::TooLong: return fmt::format("derived key exceeds {} bytes", kMaxKeyBytes);
    case ObjectKeyError::EmptyPrefix: return "empty space prefix";
    case ObjectKeyError::OutsideWorkspace: return "object key is outside your workspace";
  }
  return "empty relative path";
}

// The result is a view into the caller's text and must not outlive it. A root of slashes alone
// becomes empty.
std::string_view trimmed_root(std::string_view root) {
  while (!root.empty() && root.front() == '/') root.remove_prefix(1);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root;
}

// The slash after the root is required: for root "u/12", "u/12/a" is inside, while "u/123/a" and
// "u/12" itself are not. The size test also keeps the index in range.
bool key_within_workspace(std::string_view root, std::string_view key) {
  const std::string_view r = trimmed_root(root);
  if (r.empty()) return false;
  return key.size() > r.size() && key.starts_with(r) && key[r.size()] == '/';
}

// An empty text becomes "/".
std::string with_trailing_slash(std::string_view text) {
  if (text.ends_with('/')) return std::string(text);
  return std::string(text) + "/";
}

tl::expected<std::string, ObjectKeyError> scoped_key(std::string_view root, std::string_view rel_path) {
  const std::string_view r = trimmed_root(root);
  if (r.empty()) return tl::unexpected(ObjectKeyError::EmptyPrefix);
  if (rel_path.find('\0') != std::string_view::npos || root.find('\0') != std::string_view::npos) {
    return tl::unexpected(ObjectKeyError::NulByte);
  }
  std::string path(rel_path);
  // Must precede the checks below, so that "\x" counts as absolute and "..\x" as traversal.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.starts_with('/')) return tl::unexpected(ObjectKeyError::Absolute);
  std::string key(r);
  bool any = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    start = end + 1;
    // Empty and "." segments vanish, so "a//./b" under root "r" gives "r/a/b". A path made only of
    // these leaves `any` false and is refused as empty.
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return tl::unexpected(ObjectKeyError::Traversal);
    key.push_back('/');
    key += segment;
    any = true;
  }
  if (!any) return tl::unexpected(ObjectKeyError::EmptyPath);
  // The limit applies to the whole key in bytes, root included.
  if (key.size() > kMaxKeyBytes) return tl::unexpected(ObjectKeyError::TooLong);
  return key;
}

tl::expected<void, ObjectKeyError> check_delete_key(std::string_view root, std::string_view key) {
  if (key.find('\0') != std::string_view::npos || root.find('\0') != std::string_view::npos) {
    return tl::unexpected(ObjectKeyError::NulByte);
  }
  if (trimmed_root(root).empty()) return tl::unexpected(ObjectKeyError::EmptyPrefix);
  if (key.empty()) return tl::unexpected(ObjectKeyError::EmptyPath);
  if (!key_within_workspace(root, key)) return tl::unexpected(ObjectKeyError::OutsideWorkspace);
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t end = std::min(key.find('/', start), key.size());
    // Only a whole ".." segment is refused; a name such as "a..b" passes. Backslashes are ordinary
    // characters here, since the key is taken exactly as given.
    if (key.substr(start, end - start) == "..") return tl::unexpected(ObjectKeyError::Traversal);
    start = end + 1;
  }
  if (key.size() > kMaxKeyBytes) return tl::unexpected(ObjectKeyError::TooLong);
  return {};
}

}  // namespace vlx::storage
