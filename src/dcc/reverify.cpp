/*
 * Confirms that pinned files still hold the content recorded for them and collects their
 * fingerprints. Each file is fingerprinted, hashed and fingerprinted again, so a change during the
 * read shows as a difference between the two fingerprints. The first failure ends the check and no
 * partial result is returned. The coroutine at the end runs the same check on the blocking pool.
 */
#include "dcc/reverify.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "dcc/submission_id.hpp"

namespace vlx::dcc {
namespace {

// Large textures and caches are the cost here: one buffer per file, each file read once.
constexpr std::size_t kHashBlock = std::size_t{1} << 20;

// Error messages show only the last path component, not the folders.
std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return utf8_lossy(slash == std::string::npos ? path : std::string_view(path).substr(slash + 1));
}

std::string os_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// The content's SHA-256 in lower-case hex, or the system error text. Only a regular file is read: a FIFO put
// in a texture's place would block the check for good.
tl::expected<std::string, std::string> sha256_of(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, so the type
  // check below can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tl::unexpected(os_text(errno));
  // Closes the descriptor on every way out, including the early error returns.
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  // Asks the open descriptor, not the path, so the type checked is that of the file being read.
  if (::fstat(fd, &st) != 0) return tl::unexpected(os_text(errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(std::string("not a regular file"));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return tl::unexpected(std::string("SHA-256 unavailable"));
  }
  const auto buffer = std::make_unique<unsigned char[]>(kHashBlock);
  while (true) {
    const ssize_t n = ::read(fd, buffer.get(), kHashBlock);
    // A read interrupted by a signal has failed without data and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(os_text(errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  hex.reserve(length * 2);
  // Two digits per byte keep leading zeros, so 32 bytes give 64 characters that can be compared as
  // text.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

CmdResult<PinnedFingerprints> reverify_packaged_files(const std::vector<PinnedFile>& files) {
  PinnedFingerprints checked;
  for (const PinnedFile& file : files) {
    const std::string name = name_of(file.path_local);
    const auto before = transport::stat_fingerprint(file.path_local);
    const auto digest = sha256_of(file.path_local);
    // Tested before the fingerprints, so a missing file is reported with its system error and not
    // as changed.
    if (!digest) {
      return tl::unexpected(CmdError::make(
          "render.not-packaged",
          fmt::format("{} could not be read to confirm its content: {}", name, digest.error())));
    }
    const auto after = transport::stat_fingerprint(file.path_local);
    // A fingerprint that could not be read counts as a change too.
    if (!before || !after || *before != *after) {
      return tl::unexpected(CmdError::make(
          "render.not-packaged",
          fmt::format("{} changed while it was being checked \u2014 save your scene and submit again",
                      name)));
    }
    if (*digest != file.sha256) {
      return tl::unexpected(CmdError::make(
          "render.not-packaged",
          fmt::format("{} changed after the plugin packaged it \u2014 save your scene and submit again",
                      name)));
    }
    // Keyed by local path, so a file listed twice is hashed twice but has one entry.
    checked[file.path_local] = *before;
  }
  return checked;
}

Task<CmdResult<PinnedFingerprints>> spawn_reverify(asio::thread_pool& blocking,
                                                   std::vector<PinnedFile> files) {
  // The list moves into the callable, which keeps it alive while the pool thread works on it.
  auto check = [files = std::move(files)] { return reverify_packaged_files(files); };
  // Exceptions become an ordinary error result, so the caller has one failure path to handle.
  try {
    co_return co_await spawn_blocking(blocking, std::move(check));
  } catch (const std::exception& e) {
    co_return tl::unexpected(
        CmdError::make("render.not-packaged", fmt::format("content check did not finish: {}", e.what())));
  }
}

}  // namespace vlx::dcc
