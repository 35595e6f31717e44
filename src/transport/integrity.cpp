/*
 * Computes CRC-32 values over files, ranges and separately summed pieces, and tells whether a
 * source file still matches an earlier size and modification time. The path-based CRC functions
 * open the file, position it if needed and hand the descriptor to one shared read loop. Checksums
 * of consecutive pieces can be folded into the checksum of the whole without reading the data
 * again. Failures of system calls come back as errors carrying the system's text and number.
 */
#include "transport/integrity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <isa-l/crc.h>
#include <zlib.h>

#include <fmt/format.h>

namespace vlx::transport {

namespace {

Error os_error(int code) { return Error::msg(fmt::format("{} (os error {})", std::strerror(code), code)); }

bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

// Closes the descriptor with the scope.
struct Fd {
  // A failed open leaves a negative value here, which the destructor does not close.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::byte> bytes) {
  // ISA-L's reflected CRC-32 continues a finished CRC exactly as zlib's crc32 does.
  return ::crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Reads from the descriptor's current position, so the caller must seek first. The count returned
// is what was really read: a file that ends before the limit gives a smaller count, not an error.
Result<CrcCount> crc32_of_file(int fd, std::uint64_t limit) {
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kCrcReadBuffer);
  CrcCount out;
  while (out.bytes < limit) {
    const std::uint64_t left = limit - out.bytes;
    // The comparison is made in 64 bits before narrowing, and the last read is cut so that no byte
    // past the limit enters the CRC.
    const std::size_t want = left < kCrcReadBuffer ? static_cast<std::size_t>(left) : kCrcReadBuffer;
    const ssize_t n = ::read(fd, buffer.get(), want);
    if (n < 0) {
      // An interrupted read delivered nothing, so it is repeated without touching the CRC or the
      // count.
      if (errno == EINTR) continue;
      return tl::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.crc = crc32_update(out.crc, std::span(buffer.get(), static_cast<std::size_t>(n)));
    out.bytes += static_cast<std::uint64_t>(n);
  }
  return out;
}

Result<CrcCount> crc32_of_path(const std::filesystem::path& path) {
  if (has_nul(path)) return tl::unexpected(os_error(EINVAL));
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return tl::unexpected(os_error(errno));
  return crc32_of_file(file.fd);
}

Result<std::uint32_t> crc32_of_range(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
  if (has_nul(path)) return tl::unexpected(os_error(EINVAL));
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return tl::unexpected(os_error(errno));
  // A larger offset would turn negative in the cast to off_t.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return tl::unexpected(os_error(EINVAL));
  if (::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0) return tl::unexpected(os_error(errno));
  auto counted = crc32_of_file(file.fd, length);
  if (!counted) return tl::unexpected(std::move(counted.error()));
  return counted->crc;
}

// With a narrower type the cast below would cut the length of a large piece and give a wrong
// combined CRC.
static_assert(sizeof(z_off_t) == 8, "piece lengths are 64-bit");

// Pieces must come in file order, as combining is not symmetric. The start value 0 is the CRC of
// no bytes, so the first piece folds to its own CRC, and an empty list gives 0.
std::uint32_t crc32_fold_parts(std::span<const CrcPiece> pieces) {
  uLong crc = 0;
  for (const auto& piece : pieces) {
    if (piece.length == 0) continue;
    crc = ::crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.length));
  }
  return static_cast<std::uint32_t>(crc);
}

// Encodes the four bytes most significant first. For crc 1, v is 16: the first five sextets are 0
// ("A") and the last is 16 ("Q"), giving "AAAAAQ==".
std::string crc32_base64(std::uint32_t crc) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 32 bits are five full sextets and two bits; the last group of the four bytes is padded with "==".
  const std::uint64_t v = std::uint64_t{crc} << 4;  // 36 bits: six sextets
  std::string out(8, '=');
  for (int i = 0; i < 6; ++i) out[static_cast<std::size_t>(i)] = kAlphabet[(v >> (30 - 6 * i)) & 0x3F];
  return out;
}

std::string_view source_check_text(SourceCheck check) {
  switch (check) {
    case SourceCheck::Vanished: return "Vanished";
    case SourceCheck::Changed: return "Changed";
    case SourceCheck::Unchanged: return "Unchanged";
  }
  // Reached only by a value outside the enumeration, which is reported as changed.
  return "Changed";
}

Result<SourceFingerprint> stat_fingerprint(const std::filesystem::path& path) {
  const auto fail = [&path](int code) {
    return tl::unexpected(os_error(code).context(fmt::format("fstat {}", path.string())));
  };
  if (has_nul(path)) return fail(EINVAL);
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno);
  SourceFingerprint fp;
  fp.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 would wrap in the unsigned arithmetic, so mtime is then left unset.
  // Otherwise seconds and nanoseconds merge: 1 s and 500 ns give 1000000500.
  if (st.st_mtim.tv_sec >= 0) {
    const std::uint64_t ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    fp.mtime = static_cast<std::int64_t>(ns);
  }
  return fp;
}

// With an expected fingerprint, any failure to stat counts as vanished, not only a missing file.
// Without one, the source was not readable before, so failing again is unchanged and succeeding
// now is a change.
SourceCheck check_source(const std::filesystem::path& path, const std::optional<SourceFingerprint>& expected) {
  auto now = stat_fingerprint(path);
  if (expected) {
    if (!now) return SourceCheck::Vanished;
    return *now == *expected ? SourceCheck::Unchanged : SourceCheck::Changed;
  }
  return now ? SourceCheck::Changed : SourceCheck::Unchanged;
}

}  // namespace vlx::transport
