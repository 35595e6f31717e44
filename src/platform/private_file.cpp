#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vlx::platform {

bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i])));
  }
  return diff == 0;
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

Status write_private_file(const std::filesystem::path& file, const std::filesystem::path& tmp,
                          std::string_view content) {
  const auto wrapped = [](std::string context, int error_number) {
    return tl::unexpected(Error::msg(os_error_text(error_number)).context(std::move(context)));
  };
  // A leftover of a crashed write (or something planted under its name) goes; O_EXCL then refuses any race.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return wrapped(fmt::format("write {}", tmp.string()), errno);
  Status status;
  // The umask can only have taken bits away; the owner must still be able to read it back.
  if (::fchmod(fd, 0600) != 0) status = wrapped("chmod 600", errno);
  std::size_t done = 0;
  while (status && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = wrapped(fmt::format("write {}", tmp.string()), errno);
    else done += static_cast<std::size_t>(n);
  }
  if (status && ::fsync(fd) != 0) status = wrapped(fmt::format("write {}", tmp.string()), errno);
  if (::close(fd) != 0 && status && errno != EINTR) status = wrapped(fmt::format("write {}", tmp.string()), errno);
  if (status && ::rename(tmp.c_str(), file.c_str()) != 0) {
    status = wrapped(fmt::format("rename {} -> {}", tmp.string(), file.string()), errno);
  }
  if (!status) ::unlink(tmp.c_str());
  return status;
}

}  // namespace vlx::platform
