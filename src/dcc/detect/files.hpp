// Reading the small files of an installation (Info.plist, mtoa.mod) and the scenes the renderer is read from,
// so that whatever lies in a file's place (a FIFO, a device behind a link, a file of gigabytes) can neither
// hold nor exhaust the blocking thread that reads it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/held_folder.hpp"

namespace vlx::dcc::detect {

// The size above which an Info.plist or a module file is not read at all.
inline constexpr std::size_t kSmallFileLimit = std::size_t{1} << 20;

// `path` (symbolic links followed) open for reading, when it is a regular file; `st` receives its status.
// Opened with O_NONBLOCK, so a FIFO never waits for a writer; it is refused with every other kind of file.
[[nodiscard]] platform::UniqueFd open_regular_file(const std::filesystem::path& path,
                                                   struct stat* st = nullptr);

// The whole content of a regular file of at most `limit` bytes; none for anything else, and none when the
// file grows past the limit while it is read.
[[nodiscard]] std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                                         std::size_t limit = kSmallFileLimit);

}  // namespace vlx::dcc::detect
