// Whole-object checksums of downloads: the kinds the storage announces, the value as it travels (Base64 of the
// checksum's big-endian bytes), reading it from answers, running it over bytes and comparing.
//
// Only a whole-object value can prove a file. An object stored by a multipart upload may announce a composite value
// ("…==-3": a checksum of the parts' checksums and their count), which no computation over the file's bytes
// reproduces; taking it as a whole-object value would fail a good file and delete it. So a value that is not Base64
// of exactly the kind's width (4 bytes for CRC-32, 8 for CRC-64/NVME) counts as no checksum at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "http_proxy/http_client.hpp"

namespace vlx::transport::download {

enum class ChecksumKind : std::uint8_t { Crc32, Crc64Nvme };

// "crc32" or "crc64nvme": the ledger's checksum_kind text.
[[nodiscard]] std::string_view checksum_kind_text(ChecksumKind kind);
// The kind of a ledger text; none for "none", "unknown" and anything else.
[[nodiscard]] std::optional<ChecksumKind> checksum_kind_of(std::string_view text);

struct ObjectChecksum {
  ChecksumKind kind = ChecksumKind::Crc32;
  std::string value;  // Base64 of the big-endian bytes, as the storage sends it

  friend bool operator==(const ObjectChecksum&, const ObjectChecksum&) = default;
};

// The ledger's checksum_kind and expected_crc32 for an object's checksum: its kind and value, or "none" and no
// value for an object without one.
[[nodiscard]] std::pair<std::string, std::optional<std::string>> checksum_columns(
    const std::optional<ObjectChecksum>& checksum);

// Strict standard Base64 (padded, no spaces) of exactly the kind's width.
[[nodiscard]] bool is_whole_object_value(ChecksumKind kind, std::string_view value);

// "x-amz-checksum-crc32" when present, of visible ASCII or tab and a whole-object value; else the same for
// "x-amz-checksum-crc64nvme"; else none.
[[nodiscard]] std::optional<ObjectChecksum> read_object_checksum(const http::Headers& headers);

// A running CRC-32 or CRC-64/NVME over the bytes fed to it.
class ChecksumHasher {
 public:
  explicit ChecksumHasher(ChecksumKind kind) : kind_(kind) {}
  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes) { update(std::as_bytes(std::span(bytes.data(), bytes.size()))); }
  [[nodiscard]] ChecksumKind kind() const { return kind_; }
  // The wire value of the bytes so far.
  [[nodiscard]] ObjectChecksum finish() const;

 private:
  ChecksumKind kind_;
  std::uint64_t crc_ = 0;
};

// A hasher of the ledger's kind text; none for any other text.
[[nodiscard]] std::optional<ChecksumHasher> new_checksum_hasher(std::string_view kind_text);

enum class ChecksumVerdict : std::uint8_t { Equal, Different, NoVerdict };

// No expected value: no verdict. Different kinds: different. Else the wire texts compared byte for byte.
[[nodiscard]] ChecksumVerdict checksum_matches(const ObjectChecksum& computed,
                                               const std::optional<ObjectChecksum>& expected);

struct FileCrc64 {
  std::uint64_t crc = 0;
  std::uint64_t bytes = 0;
};

// Reads the open descriptor from its position to its end in 256 KiB blocks. Blocking.
[[nodiscard]] Result<FileCrc64> crc64nvme_of_file(int fd);
// Carries `crc` on over the bytes [from, to) of the open descriptor, read in 256 KiB blocks without moving its
// position; a file that ends before `to` is an error. Blocking.
[[nodiscard]] Result<std::uint64_t> crc64nvme_of_range(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t crc);

// The checksum of the kind over the whole file behind the descriptor, read from its start. Blocking.
[[nodiscard]] Result<ObjectChecksum> checksum_of_file(ChecksumKind kind, int fd);

}  // namespace vlx::transport::download
