// Feeds arbitrary bytes, as a plug-in bundle, to the check pass of the bundle extraction: the end records,
// the zip reader's central directory walk, the local header and data descriptor comparisons, the gap scan,
// the name decoding and every entry rule. Nothing is unpacked. The bytes live in a memory file that the check
// opens by its /proc name, as it opens a downloaded bundle by its path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dcc/install/extract.hpp"

namespace {

int bundle_fd() {
  static const int fd = [] {
    const int made = ::memfd_create("bundle.zip", MFD_CLOEXEC);
    if (made < 0) std::abort();
    return made;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = bundle_fd();
  if (::ftruncate(fd, 0) != 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    const ssize_t put = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (put <= 0) std::abort();
    done += static_cast<std::size_t>(put);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // The bundle root, when every entry sits under "pkg", is checked too.
  if (vlx::dcc::check_plugin_bundle(path, std::nullopt)) (void)vlx::dcc::check_plugin_bundle(path, "pkg");
  return 0;
}
