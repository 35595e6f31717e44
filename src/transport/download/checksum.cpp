/*
 * Turns the checksum headers of a storage answer into a typed value, computes the same kind of
 * value from bytes or an open descriptor, and compares the two as Base64 text. A header value must
 * pass the shape test before it becomes a checksum; the kind can then go out as ledger text and
 * come back to build a hasher. A running CRC starts at 0 and is carried from block to block, so
 * the way the input is split does not change the result.
 */
#include "transport/download/checksum.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "transport/crc64.hpp"
#include "transport/integrity.hpp"

namespace vlx::transport::download {

std::string_view checksum_kind_text(ChecksumKind kind) {
  return kind == ChecksumKind::Crc32 ? "crc32" : "crc64nvme";
}

// The text "none" maps to no kind in `checksum_kind_of`, so a row stored without a checksum later
// yields no hasher.
std::pair<std::string, std::optional<std::string>> checksum_columns(const std::optional<ObjectChecksum>& checksum) {
  if (!checksum) return {"none", std::nullopt};
  return {std::string(checksum_kind_text(checksum->kind)), checksum->value};
}

std::optional<ChecksumKind> checksum_kind_of(std::string_view text) {
  if (text == "crc32") return ChecksumKind::Crc32;
  if (text == "crc64nvme") return ChecksumKind::Crc64Nvme;
  return std::nullopt;
}

namespace {

// '=' is not in this set, so padding cannot pass as data in the front part of a value.
bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Visible ASCII or tab, as a header value must be for the storage's checksum to be taken at all.
bool visible(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return false;
  }
  return true;
}

}  // namespace

bool is_whole_object_value(ChecksumKind kind, std::string_view value) {
  // 4 bytes are "xxxxxx==" (8 characters), 8 bytes "xxxxxxxxxxx=" (12).
  const std::size_t length = kind == ChecksumKind::Crc32 ? 8 : 12;
  // Six characters carry 36 bits, enough for the 32 of a CRC-32, and two '=' fill the group of
  // four; eleven carry 66 for the 64 of a CRC-64, with one '='.
  const std::size_t padding = kind == ChecksumKind::Crc32 ? 2 : 1;
  // The exact length also drops composite values: a CRC-32 one ending in "==-3" has 10 characters,
  // not 8.
  if (value.size() != length) return false;
  for (std::size_t i = 0; i < length - padding; ++i) {
    if (!base64_char(value[i])) return false;
  }
  for (std::size_t i = length - padding; i < length; ++i) {
    if (value[i] != '=') return false;
  }
  return true;
}

std::optional<ObjectChecksum> read_object_checksum(const http::Headers& headers) {
  for (auto [name, kind] : {std::pair{std::string_view("x-amz-checksum-crc32"), ChecksumKind::Crc32},
                            std::pair{std::string_view("x-amz-checksum-crc64nvme"), ChecksumKind::Crc64Nvme}}) {
    auto value = http::find_header(headers, name);
    // A CRC-32 header that fails here does not end the search; the loop goes on to the CRC-64/NVME
    // header.
    if (value && visible(*value) && is_whole_object_value(kind, *value)) {
      return ObjectChecksum{kind, std::string(*value)};
    }
  }
  return std::nullopt;
}

void ChecksumHasher::update(std::span<const std::byte> bytes) {
  if (kind_ == ChecksumKind::Crc32) {
    // A CRC-32 uses the low 32 bits of the shared 64-bit state, and `finish` narrows it the same
    // way.
    crc_ = crc32_update(static_cast<std::uint32_t>(crc_), bytes);
  } else {
    crc_ = crc64nvme_update(crc_, bytes);
  }
}

// Leaves the running state as it is, so more bytes may be fed afterwards and `finish` called
// again.
ObjectChecksum ChecksumHasher::finish() const {
  if (kind_ == ChecksumKind::Crc32) return {kind_, crc32_base64(static_cast<std::uint32_t>(crc_))};
  return {kind_, crc64nvme_base64(crc_)};
}

std::optional<ChecksumHasher> new_checksum_hasher(std::string_view kind_text) {
  auto kind = checksum_kind_of(kind_text);
  if (!kind) return std::nullopt;
  return ChecksumHasher(*kind);
}

ChecksumVerdict checksum_matches(const ObjectChecksum& computed, const std::optional<ObjectChecksum>& expected) {
  if (!expected) return ChecksumVerdict::NoVerdict;
  // A CRC-32 and a CRC-64 of the same bytes count as a mismatch, so the caller must hash with the
  // kind of the expected value.
  if (computed.kind != expected->kind) return ChecksumVerdict::Different;
  return computed.value == expected->value ? ChecksumVerdict::Equal : ChecksumVerdict::Different;
}

Result<FileCrc64> crc64nvme_of_file(int fd) {
  std::vector<std::byte> buffer(kCrcReadBuffer);
  FileCrc64 out;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error::os(errno, "read for CRC-64/NVME"));
    }
    // Zero bytes mean the end of the file; a descriptor already at its end gives a CRC of 0 over 0
    // bytes.
    if (n == 0) return out;
    out.crc = crc64nvme_update(out.crc, std::span(buffer.data(), static_cast<std::size_t>(n)));
    out.bytes += static_cast<std::uint64_t>(n);
  }
}

Result<std::uint64_t> crc64nvme_of_range(int fd, std::uint64_t from, std::uint64_t to, std::uint64_t crc) {
  // The test before the subtraction keeps an empty or reversed range from wrapping to a huge size;
  // the loop is then skipped and `crc` comes back unchanged.
  std::vector<std::byte> buffer(std::min<std::uint64_t>(to > from ? to - from : 0, kCrcReadBuffer));
  for (std::uint64_t at = from; at < to;) {
    // A read may return less than asked. For the range 100 to 110, a read of 6 bytes moves `at` to
    // 106 and the next one asks for 4, so no byte past `to` enters the CRC.
    const ssize_t n =
        ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), to - at), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(Error::os(errno, "read for CRC-64/NVME"));
    // `at` would not move on a read of zero bytes, so without this exit the loop would never end.
    if (n == 0) return tl::unexpected(Error::msg("read for CRC-64/NVME: the file ended early"));
    crc = crc64nvme_update(crc, std::span(buffer.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return crc;
}

Result<ObjectChecksum> checksum_of_file(ChecksumKind kind, int fd) {
  // `crc64nvme_of_file` starts at the current position, so bytes before it would be missing from
  // the checksum without this seek. The caller's position in the file is lost.
  if (::lseek(fd, 0, SEEK_SET) < 0) return tl::unexpected(Error::os(errno, "seek to the file's start"));
  if (kind == ChecksumKind::Crc64Nvme) {
    auto crc = crc64nvme_of_file(fd);
    if (!crc) return tl::unexpected(std::move(crc.error()));
    return ObjectChecksum{kind, crc64nvme_base64(crc->crc)};
  }
  auto crc = crc32_of_file(fd);
  if (!crc) return tl::unexpected(std::move(crc.error()));
  return ObjectChecksum{kind, crc32_base64(crc->crc)};
}

}  // namespace vlx::transport::download
