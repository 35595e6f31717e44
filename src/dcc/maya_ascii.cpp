// The Maya ASCII scanner: a .ma scene is MEL text, and the files it uses sit in two kinds of lines, "file -r ...
// "x.mb"" for references and `setAttr ".fileTextureName" -type "string" "..."` for attributes. The scene is read
// in blocks and matched line by line, so memory stays flat however large the scene (they reach gigabytes).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <re2/re2.h>

#include "dcc/enumerate.hpp"
#include "storage/listing.hpp"

namespace vlx::dcc {
namespace {

struct Rules {
  re2::RE2 reference{R"re(\bfile\b.*-r\b.*"([^"]+\.m[ab])")re"};
  re2::RE2 string_attribute{R"re(setAttr\s+"\.(\w+)"\s+-type\s+"string"\s+"([^"]+)")re"};
};

const Rules& rules() {
  static const Rules compiled;
  return compiled;
}

std::optional<AssetKind> kind_of_attribute(std::string_view attribute) {
  if (attribute == "fileTextureName" || attribute == "fileName" || attribute == "imageName") return AssetKind::Texture;
  if (attribute == "cacheName" || attribute == "cachePath") return AssetKind::Cache;
  if (attribute == "filename") return AssetKind::Other;
  return std::nullopt;
}

bool has_high_byte(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

void scan_line(std::string_view raw, std::vector<EnumeratedAsset>& out) {
  // Both rules need a literal that most lines of a scene (vertex data, connections) lack: test for it before
  // running an expression.
  const bool may_reference = raw.find("file") != std::string_view::npos && raw.find("-r") != std::string_view::npos;
  const bool may_attribute = raw.find("setAttr") != std::string_view::npos;
  if (!may_reference && !may_attribute) return;
  // One stray Latin-1 byte (a comment, a user name) must not hide the line's file: it becomes U+FFFD.
  std::string repaired;
  std::string_view line = raw;
  if (has_high_byte(raw)) {
    repaired = storage::utf8_lossy(raw);
    line = repaired;
  }
  const re2::StringPiece piece(line.data(), line.size());
  const Rules& r = rules();
  std::string path;
  if (may_reference && re2::RE2::PartialMatch(piece, r.reference, &path)) {
    out.push_back(make_enumerated_asset(std::move(path), AssetKind::SceneReference));
    return;
  }
  std::string attribute;
  if (may_attribute && re2::RE2::PartialMatch(piece, r.string_attribute, &attribute, &path)) {
    if (const auto kind = kind_of_attribute(attribute)) out.push_back(make_enumerated_asset(std::move(path), *kind));
  }
}

tl::unexpected<Error> os_error(int code) {
  return tl::unexpected(Error::fmt("{} (os error {})", std::strerror(code), code));
}

}  // namespace

Result<std::vector<EnumeratedAsset>> scan_maya_ascii(const std::string& scene_path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below as not a regular file.
  const int fd = ::open(scene_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os_error(errno);
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return fail("the scene is not a regular file");
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::vector<EnumeratedAsset> assets;
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  const auto block = std::make_unique<char[]>(kBlock);
  std::string carry;  // the start of a line that runs past the block
  while (true) {
    const ssize_t n = ::read(fd, block.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    std::string_view data(block.get(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    while (true) {
      const void* hit = std::memchr(data.data() + start, '\n', data.size() - start);
      if (hit == nullptr) break;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
      if (carry.empty()) {
        scan_line(data.substr(start, end - start), assets);
      } else {
        carry.append(data.substr(start, end - start));
        scan_line(carry, assets);
        carry.clear();
      }
      start = end + 1;
    }
    carry.append(data.substr(start));
  }
  // The last line, when the file does not end with a line break (an empty last line matches nothing).
  if (!carry.empty()) scan_line(carry, assets);
  return assets;
}

}  // namespace vlx::dcc
