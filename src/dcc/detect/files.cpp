/*
 * Opens the path once and takes type, size and bytes from that one descriptor, so they all
 * describe the same file even if the path is replaced in the meantime.
 */
#include "dcc/detect/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vlx::dcc::detect {

platform::UniqueFd open_regular_file(const std::filesystem::path& path, struct stat* st) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {};
  struct stat own {};
  struct stat& status = st != nullptr ? *st : own;
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  return fd;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  struct stat st {};
  const platform::UniqueFd fd = open_regular_file(path, &st);
  if (!fd || st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) return std::nullopt;
  // One byte beyond the limit tells a file that grew since fstat from one that did not.
  std::string content(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  while (used < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + used, content.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > limit) return std::nullopt;
    // Reached only with `used` at or below the limit, so the capped size still leaves room for
    // another byte. With a limit of 100 and 10 bytes at fstat, the buffer goes 11, 22, 44, 88,
    // 101, and a 101st byte read ends in none.
    if (used == content.size()) content.resize(std::min(content.size() * 2, limit + 1));
  }
  content.resize(used);
  return content;
}

}  // namespace vlx::dcc::detect
