// CRC-64/NVME, the checksum the storage sends as "x-amz-checksum-crc64nvme": reflected polynomial
// 0xAD93D23594C93659, initial value and final xor all ones. Downloads verify whole objects of many GiB with it, so it
// runs at memory speed: carry-less multiply folding (VPCLMULQDQ over 512-bit registers where the processor has it,
// else PCLMULQDQ over 128-bit ones), picked once at run time from what the processor reports, with a slicing-by-8
// table for processors without either and for the last bytes of every buffer. The build targets no processor level,
// so the same executable runs everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vlx::transport {

// The ways to compute it. `crc64nvme_update` takes the fastest available one; the others are for tests and the
// benchmark, which hold every path to the table's answers.
enum class Crc64Path : std::uint8_t { Table, Pclmul, Vpclmul };

// "table", "pclmul", "vpclmul".
[[nodiscard]] std::string_view crc64_path_name(Crc64Path path);
// True when this processor (and its operating system, for the 512-bit registers) can run the path.
[[nodiscard]] bool crc64_path_available(Crc64Path path);
// The path `crc64nvme_update` uses.
[[nodiscard]] Crc64Path crc64_best_path();

// Continues `crc` (the CRC-64/NVME of the bytes before, 0 for none) over `bytes`, so that a checksum can be built
// buffer by buffer: crc64nvme_update(crc64nvme_update(0, a), b) equals the checksum of a followed by b.
[[nodiscard]] std::uint64_t crc64nvme_update(std::uint64_t crc, std::span<const std::byte> bytes);
[[nodiscard]] inline std::uint64_t crc64nvme_update(std::uint64_t crc, std::string_view bytes) {
  return crc64nvme_update(crc, std::as_bytes(std::span(bytes.data(), bytes.size())));
}
[[nodiscard]] inline std::uint64_t crc64nvme_of(std::span<const std::byte> bytes) { return crc64nvme_update(0, bytes); }
[[nodiscard]] inline std::uint64_t crc64nvme_of(std::string_view bytes) { return crc64nvme_update(0, bytes); }

// The same on a chosen path; a path this processor cannot run falls back to the table rather than fault.
[[nodiscard]] std::uint64_t crc64nvme_update_on(Crc64Path path, std::uint64_t crc, std::span<const std::byte> bytes);

// The header value of "x-amz-checksum-crc64nvme": the eight bytes big-endian in standard Base64, always 12
// characters ("123456789" gives "rosUhgp5mIg=").
[[nodiscard]] std::string crc64nvme_base64(std::uint64_t crc);

}  // namespace vlx::transport
