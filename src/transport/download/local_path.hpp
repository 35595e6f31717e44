// Where a downloaded object lands: the mapping of an object key to a local path under the destination folder, the
// partial name a file is written under until it is verified, and the file operations that never leave the folder.
//
// The lexical test (`safe_local_path`) keeps a key's text from naming anything outside the folder. The operations
// below it keep the file system from doing so: the destination root is opened once per run and held
// (`platform::HeldFolder`), every folder below it is opened without following a symbolic link, the files are opened
// O_NOFOLLOW and regular files only, and rename and delete act on a link itself, never on its target. A key that
// meets a symbolic link fails as an unsafe path. The destination root itself is the user's choice and may be
// reached through links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "error.hpp"
#include "platform/held_folder.hpp"

namespace vlx::transport::download {

enum class LocalPathErrorKind : std::uint8_t { Empty, Traversal, Absolute, NulByte, Colon, ReservedName, EscapesRoot };

// Why a key cannot become a local path; `text()` is what the log and the row's last_error carry.
struct LocalPathError {
  LocalPathErrorKind kind = LocalPathErrorKind::Empty;
  [[nodiscard]] std::string_view text() const;
  friend bool operator==(const LocalPathError&, const LocalPathError&) = default;
};

// The final local path of `rel` under `root`, or why there is none. Touches no file.
[[nodiscard]] tl::expected<std::filesystem::path, LocalPathError> safe_local_path(const std::filesystem::path& root,
                                                                                  std::string_view rel);

// The name a download writes before the file is verified: the final path with ".part" appended.
[[nodiscard]] std::string partial_file_path(std::string_view local_path);
[[nodiscard]] inline std::filesystem::path partial_file_path(const std::filesystem::path& local_path) {
  return partial_file_path(std::string_view(local_path.native()));
}

// The file's length, 0 when its metadata cannot be read (a missing file included). Blocking.
[[nodiscard]] std::uint64_t file_len_or_zero(const std::filesystem::path& path);

// Marks an error as a key that met a symbolic link (or another non-folder) on its way into the destination.
class UnsafePathCause : public ErrorCause {};

using platform::UniqueFd;

// A file below the destination root, reached from the run's held root folder (`platform::HeldFolder`): the
// folders on the way are opened without following a symbolic link and the name itself is never a link's target.
// All operations block: callers on the runtime run them on the blocking pool. Errors carry the OS error number; one
// that met a symbolic link (or a file where a folder belongs) also carries `UnsafePathCause`.
class BeneathPath {
 public:
  // `path` must lie lexically under the root's path (as `safe_local_path` answers); otherwise an unsafe-path error.
  [[nodiscard]] static Result<BeneathPath> of(std::shared_ptr<const platform::HeldFolder> root,
                                              const std::filesystem::path& path);

  [[nodiscard]] const std::filesystem::path& full() const { return full_; }
  // The same folder, the name with ".part" appended.
  [[nodiscard]] BeneathPath partial() const;

  // Creates the missing folders on the way (0755); a symbolic link or a file in the way fails.
  [[nodiscard]] Status create_parents() const;
  // Opens the regular file for writing (created 0644 when missing), without following a link; see
  // `platform::WriteOptions` for truncation and the replacing of a FIFO, device or hard-linked file.
  [[nodiscard]] Result<UniqueFd> open_write(platform::WriteOptions options = {}) const;
  // Opens the regular file for reading without following a link.
  [[nodiscard]] Result<UniqueFd> open_read() const;
  // Renames this file onto `to`, replacing a file of that name (a link there is replaced, not followed).
  [[nodiscard]] Status rename_onto(const BeneathPath& to) const;
  // Renames this file onto `to` only when nothing is under that name: true when it moved, false when nothing did.
  [[nodiscard]] Result<bool> rename_new(const BeneathPath& to) const;
  // Removes the file (a link is removed itself); a missing file is success.
  [[nodiscard]] Status remove() const;
  // Whether the name is a symbolic link now (false when missing or unreadable).
  [[nodiscard]] bool is_symlink() const;
  // What is at the name now, without following a link.
  [[nodiscard]] Result<platform::BeneathStat> stat() const;

 private:
  BeneathPath() = default;

  std::shared_ptr<const platform::HeldFolder> root_;
  std::filesystem::path rel_;
  std::filesystem::path full_;
};

// The local files the keys of one run write, so that two keys that map to one file ("a?b" and "a%3Fb", "x." and
// "x", "x.part" and the partial file of "x") never get two writers: the first key keeps the file, every later one is
// refused. A key claims its final path and its partial path.
class PathClaims {
 public:
  // None when `key` may write `final_path` (claimed now or by the same key before); otherwise the refusal's text.
  [[nodiscard]] std::optional<std::string> claim(const std::string& key, const std::filesystem::path& final_path);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> owners_;  // path text -> key
};

}  // namespace vlx::transport::download
