// Object keys inside the user's workspace: the reasons a path cannot become a key, the key builder shared with
// the upload engine, and the workspace checks of the storage commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace vlx::storage {

enum class ObjectKeyError : std::uint8_t {
  EmptyPath,
  Traversal,
  Absolute,
  NulByte,
  TooLong,
  EmptyPrefix,
  OutsideWorkspace,
};

inline constexpr std::size_t kMaxKeyBytes = 1024;

// The text the user is shown.
[[nodiscard]] std::string object_key_error_text(ObjectKeyError error);

// The root with "/" trimmed from both ends.
[[nodiscard]] std::string_view trimmed_root(std::string_view root);

// True exactly when `key` starts with the trimmed root and "/"; false for an empty root.
[[nodiscard]] bool key_within_workspace(std::string_view root, std::string_view key);

[[nodiscard]] std::string with_trailing_slash(std::string_view text);

// The key of a path relative to the workspace root: backslashes become "/", empty and "." segments go, ".." and a
// leading "/" are refused.
[[nodiscard]] tl::expected<std::string, ObjectKeyError> scoped_key(std::string_view root, std::string_view rel_path);

// The check of a key the user asks to delete.
[[nodiscard]] tl::expected<void, ObjectKeyError> check_delete_key(std::string_view root, std::string_view key);

}  // namespace vlx::storage
