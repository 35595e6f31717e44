// What proves the bytes of a transfer: CRC-32 (the storage service's CRC32 checksum: reflected polynomial 0xEDB88320,
// initial value and final xor 0xFFFFFFFF) of buffers, files and file ranges, the fold of per-part CRCs into the CRC
// of the whole object, the wire text of a CRC, and the fingerprint that tells whether a source file changed.
//
// The file functions block: callers on the runtime run them on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vlx::transport {

// Each running checksum reads through one buffer of this size; a file is never loaded whole.
inline constexpr std::size_t kCrcReadBuffer = 262'144;

// Continues `crc` (the CRC-32 of the bytes before, 0 for none) over `bytes`.
[[nodiscard]] std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::byte> bytes);
[[nodiscard]] inline std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
  return crc32_update(crc, std::as_bytes(std::span(bytes.data(), bytes.size())));
}
[[nodiscard]] inline std::uint32_t crc32_of(std::span<const std::byte> bytes) { return crc32_update(0, bytes); }
[[nodiscard]] inline std::uint32_t crc32_of(std::string_view bytes) { return crc32_update(0, bytes); }

struct CrcCount {
  std::uint32_t crc = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const CrcCount&, const CrcCount&) = default;
};

// Reads the open descriptor from its current position to its end, or at most `limit` bytes, and answers the CRC of
// the bytes read and their count. A read error ends it with that error.
[[nodiscard]] Result<CrcCount> crc32_of_file(int fd, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
// The whole file at `path`.
[[nodiscard]] Result<CrcCount> crc32_of_path(const std::filesystem::path& path);
// At most `length` bytes from `offset`: a file that ends early gives the CRC of the bytes present, without error
// (callers that need the length proven compare sizes themselves). Open, seek and read errors come back bare; the
// caller adds its own context.
[[nodiscard]] Result<std::uint32_t> crc32_of_range(const std::filesystem::path& path, std::uint64_t offset,
                                                   std::uint64_t length);

// The CRC-32 of one consecutive piece of an object.
struct CrcPiece {
  std::uint32_t crc = 0;
  std::uint64_t length = 0;
};

// The CRC-32 of the pieces laid end to end, in the order given (zlib's crc32_combine); pieces of length 0 are
// skipped and no pieces give 0. The whole-object CRC of a multipart upload or a ranged download comes from the
// stored per-piece CRCs without reading the file again.
[[nodiscard]] std::uint32_t crc32_fold_parts(std::span<const CrcPiece> pieces);

// The header value of "x-amz-checksum-crc32": the four bytes big-endian in standard Base64, always 8 characters.
[[nodiscard]] std::string crc32_base64(std::uint32_t crc);

// The size and modification time of a source file, symbolic links followed. Two fingerprints are equal when both
// fields are.
struct SourceFingerprint {
  std::uint64_t size = 0;
  // Nanoseconds since 1970 (seconds x 10^9 + nanoseconds, wrapping in 64 bits); 0 when the time lies before 1970.
  std::int64_t mtime = 0;

  friend bool operator==(const SourceFingerprint&, const SourceFingerprint&) = default;
};

enum class SourceCheck : std::uint8_t { Vanished, Changed, Unchanged };

// "Vanished", "Changed", "Unchanged": the reason of a skipped file as logs print it.
[[nodiscard]] std::string_view source_check_text(SourceCheck check);

// Metadata only, never content. Any failure (missing file, permission, a path with a NUL byte) is the error
// "fstat {path}" over the operating system's error.
[[nodiscard]] Result<SourceFingerprint> stat_fingerprint(const std::filesystem::path& path);

// With an expected fingerprint: unreadable now -> Vanished, equal -> Unchanged, else Changed. Without one (the file
// was unreadable when planned): readable now -> Changed, still unreadable -> Unchanged.
[[nodiscard]] SourceCheck check_source(const std::filesystem::path& path,
                                       const std::optional<SourceFingerprint>& expected);

}  // namespace vlx::transport
