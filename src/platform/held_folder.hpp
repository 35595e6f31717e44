// A folder held open by its descriptor, and the files beneath it reached from that descriptor alone.
//
// Whatever writes into a folder the user chose (downloads), or reads from one that others may fill (sidecars,
// plug-in folders, bundles), must never be led out of it by what is planted inside: a symbolic link, a hard link to
// a file elsewhere, a FIFO that blocks the opener, a device. `HeldFolder` opens the folder once; every later step
// resolves its relative name from that descriptor, refusing a symbolic link in every component (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else a walk of openat with O_NOFOLLOW), and opens
// regular files only, non-blocking. A folder renamed or swapped for a link after it was opened does not move the
// writes: they stay in the folder that was opened.
//
// Every call blocks on the file system: callers on the runtime's threads run them on the blocking pool. Errors
// carry the OS error number (`OsErrorCause`) with a text that names the path and says what the system answered
// ("... : file name too long"); a refusal of what was found also carries a `BeneathRefusedCause`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "error.hpp"

namespace vlx::platform {

// An open file descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Why a name beneath the folder was refused.
enum class BeneathRefusal : std::uint8_t {
  Link,        // a symbolic link on the way or at the name itself
  NotFolder,   // a file where a folder belongs
  NotRegular,  // a FIFO, device, socket or folder where a regular file belongs
  SharedFile,  // a regular file with more than one link: writing it would change a file elsewhere
  TooLarge,    // longer than the size cap of the read
  NotBeneath,  // the name is absolute, empty, or climbs out with ".."
};

class BeneathRefusedCause : public ErrorCause {
 public:
  explicit BeneathRefusedCause(BeneathRefusal refusal) : refusal(refusal) {}
  BeneathRefusal refusal;
};

// The refusal an error carries, if any.
[[nodiscard]] std::optional<BeneathRefusal> beneath_refusal(const Error& error);

// The system's text of an errno value in lower case, as "file name too long", "no space left on device".
[[nodiscard]] std::string os_reason(int error_number);
// "{what}: {os_reason}" carrying the number as an `OsErrorCause`: the form of every error of this helper, for the
// steps its callers take on the files it opened (writing, sizing).
[[nodiscard]] Error file_error(int error_number, std::string_view what);

// What `HeldFolder::stat` finds at a name (the name itself, never a link's target).
struct BeneathStat {
  bool regular = false;
  bool link = false;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  std::int64_t mtime = 0;  // whole seconds since 1970
};

struct WriteOptions {
  // Set the length to 0 once the file is known to be safe (never through O_TRUNC, which would cut a hard-linked
  // file before it is looked at).
  bool truncate = false;
  // A name that is not a regular file of one link (a FIFO, device, socket, a hard link to another file) is removed
  // and created anew instead of being refused. Links and folders are refused either way.
  bool replace_unsafe = false;
  // Only a new file: anything already under the name, a link included, fails the open with EEXIST (O_EXCL), so
  // nothing that was there before is ever written through.
  bool exclusive = false;
  // Opened for reading as well, so that what was written can be read back through the same descriptor.
  bool read_back = false;
  mode_t mode = 0644;
};

class HeldFolder {
 public:
  // Opens `path` (which, being the caller's choice, may be reached through links) as the held folder. With
  // `create_missing` the folder and its missing ancestors are made first.
  [[nodiscard]] static Result<HeldFolder> open(const std::filesystem::path& path, bool create_missing);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_.get(); }

  // Opens the regular file `rel` for reading. With `max_size`, a longer file is refused (`TooLarge`).
  [[nodiscard]] Result<UniqueFd> open_read(const std::filesystem::path& rel,
                                           std::optional<std::uint64_t> max_size = std::nullopt) const;
  // Opens the regular file `rel` for writing, created when missing (its folders must exist), never truncated
  // unless asked, and never a file of more than one link; with `exclusive`, only a file it creates.
  [[nodiscard]] Result<UniqueFd> open_write(const std::filesystem::path& rel, WriteOptions options = {}) const;
  // Makes the folder `rel` and its missing ancestors beneath the held folder (0755).
  [[nodiscard]] Status make_folders(const std::filesystem::path& rel) const;
  // Renames `from` onto `to`, replacing a file there (a link there is replaced, not followed).
  [[nodiscard]] Status rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Renames `from` onto `to` only when nothing is under `to`: true when it moved, false when the name is taken (or
  // the file system cannot rename without replacing), in which case nothing moved.
  [[nodiscard]] Result<bool> rename_new(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Removes the name `rel` (a link is removed itself, a folder refused); a missing name is success.
  [[nodiscard]] Status unlink(const std::filesystem::path& rel) const;
  // What is at `rel`, without following a link.
  [[nodiscard]] Result<BeneathStat> stat(const std::filesystem::path& rel) const;

 private:
  HeldFolder(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  UniqueFd fd_;
};

namespace detail {
// Whether folders are resolved with openat2 (where the kernel has it) or with the O_NOFOLLOW walk older kernels
// get; tests run both.
void set_openat2_enabled(bool enabled);
}  // namespace detail

}  // namespace vlx::platform
