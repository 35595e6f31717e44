/*
 * Checks the CRC-64/NVME code against known values and a slow bit-by-bit reference. The reference
 * confirms the table path, and the table path is then the yardstick for the folding paths over
 * many lengths and alignments, where paths the processor lacks are skipped. The last test chains
 * calls, feeding each finished checksum into the next, and compares the result with the reference
 * for the whole buffer.
 */
#include "transport/crc64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vlx::transport {
namespace {

constexpr Crc64Path kPaths[] = {Crc64Path::Table, Crc64Path::Pclmul, Crc64Path::Vpclmul};

// One bit at a time, straight from the definition: the yardstick for the table itself.
std::uint64_t bitwise_crc64nvme(std::span<const std::byte> bytes) {
  // Starting from all ones and inverting at the end makes empty input give 0, which is also what
  // the empty-string check expects of the real code.
  std::uint64_t state = ~std::uint64_t{0};
  for (const std::byte b : bytes) {
    state ^= static_cast<std::uint64_t>(b);
    for (int bit = 0; bit < 8; ++bit) {
      // Bits leave at the low end, so each byte goes in unshifted above, and the constant is XORed
      // in only when the bit shifted out was 1.
      state = (state >> 1) ^ ((state & 1U) != 0 ? 0x9A6C9329AC4BC9B5ULL : 0);
    }
  }
  return ~state;
}

std::vector<std::byte> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) {
    b = static_cast<std::byte>(gen());
  }
  return out;
}

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

TEST(Crc64Nvme, CheckValueOnEveryPath) {
  EXPECT_EQ(crc64nvme_of("123456789"), 0xAE8B14860A799888ULL);
  // The eight bytes are encoded most significant first: AE 8B 14 becomes rosU. Eight bytes give 12
  // characters, the last one padding.
  EXPECT_EQ(crc64nvme_base64(crc64nvme_of("123456789")), "rosUhgp5mIg=");
  EXPECT_EQ(crc64nvme_of(""), 0U);
  EXPECT_EQ(crc64nvme_base64(0), "AAAAAAAAAAA=");
  EXPECT_EQ(crc64nvme_base64(~std::uint64_t{0}), "//////////8=");
  // The check string repeated, so that the folding paths (which leave buffers below 32 bytes to the table) run.
  std::string long_text;
  for (int i = 0; i < 100; ++i) {
    long_text += "123456789";
  }
  const std::uint64_t reference = bitwise_crc64nvme(bytes_of(long_text));
  for (const auto path : kPaths) {
    SCOPED_TRACE(std::string(crc64_path_name(path)));
    EXPECT_EQ(crc64nvme_update_on(path, 0, bytes_of("123456789")), 0xAE8B14860A799888ULL);
    EXPECT_EQ(crc64nvme_update_on(path, 0, bytes_of(long_text)), reference);
  }
}

TEST(Crc64Nvme, BestPathIsTheFastestTheProcessorHas) {
  const Crc64Path best = crc64_best_path();
  // Where neither folding path is available, this is the one check that applies.
  EXPECT_TRUE(crc64_path_available(best));
  if (crc64_path_available(Crc64Path::Vpclmul)) {
    EXPECT_EQ(best, Crc64Path::Vpclmul);
  } else if (crc64_path_available(Crc64Path::Pclmul)) {
    EXPECT_EQ(best, Crc64Path::Pclmul);
  }
}

TEST(Crc64Nvme, TableMatchesTheBitwiseDefinition) {
  for (const std::size_t n : {1U, 7U, 8U, 9U, 63U, 1000U, 4099U}) {
    const auto data = random_bytes(n, static_cast<std::uint32_t>(n));
    EXPECT_EQ(crc64nvme_update_on(Crc64Path::Table, 0, data), bitwise_crc64nvme(data)) << n;
  }
}

// Every length up to a few folding rounds of each path, then lengths around the larger round sizes, each at every
// misalignment of a 64-byte line: a wrong fold constant, lane order or tail hand-over shows at one of them.
TEST(Crc64Nvme, EveryPathMatchesTheTableAtEveryLengthAndAlignment) {
  // The furthest slice ends at 1 MiB + 257 + 63, so the 4096 spare bytes keep every slice inside
  // the pool.
  const auto pool = random_bytes((1U << 20) + 4096, 7);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 1100; ++n) {
    lengths.push_back(n);
  }
  for (const std::size_t base : {2048U, 4096U, 65536U, 1U << 20}) {
    for (const std::size_t delta : {0U, 1U, 15U, 16U, 17U, 63U, 64U, 65U, 127U, 128U, 255U, 256U, 257U}) {
      lengths.push_back(base - delta);
      lengths.push_back(base + delta);
    }
  }
  for (const auto path : kPaths) {
    if (!crc64_path_available(path)) {
      continue;
    }
    SCOPED_TRACE(std::string(crc64_path_name(path)));
    int failures = 0;
    for (const std::size_t n : lengths) {
      // Up to 4096 bytes all 64 offsets are tried; longer slices step by 7 (0, 7, up to 63), which
      // keeps the run short. Five mismatches end the comparisons for a path, so a broken one does
      // not flood the output.
      for (std::size_t offset = 0; offset < 64 && failures < 5; offset += (n > 4096 ? 7 : 1)) {
        const auto slice = std::span(pool).subspan(offset, n);
        // A non-zero start that varies with the length shows whether a path takes the earlier
        // checksum into account; starting at 0 every time could hide that.
        const std::uint64_t seed = 0x0123456789ABCDEFULL * (n + 1);
        const std::uint64_t want = crc64nvme_update_on(Crc64Path::Table, seed, slice);
        const std::uint64_t got = crc64nvme_update_on(path, seed, slice);
        if (got != want) {
          ADD_FAILURE() << "length " << n << " offset " << offset;
          ++failures;
        }
      }
    }
  }
}

// A checksum built buffer by buffer, on any mix of paths, equals the one of the whole.
TEST(Crc64Nvme, IncrementalSplitsGiveTheWholeChecksum) {
  const auto data = random_bytes(70'000, 11);
  const std::uint64_t whole = bitwise_crc64nvme(data);
  std::vector<Crc64Path> paths;
  for (const auto path : kPaths) {
    if (crc64_path_available(path)) {
      paths.push_back(path);
    }
  }
  const std::vector<std::vector<std::size_t>> splits = {
      {0}, {1}, {31}, {32}, {255, 256}, {257, 4000, 4001}, {69'999}, {100, 20'000, 20'128, 50'001}};
  for (const auto& cuts : splits) {
    for (std::size_t first = 0; first < paths.size(); ++first) {
      std::uint64_t crc = 0;
      std::size_t at = 0;
      std::size_t piece = 0;
      // There is one more piece than there are cuts: {255, 256} gives pieces of 255, 1 and 69,744
      // bytes.
      for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : data.size();
        // Pieces rotate through the available paths, and first shifts the rotation so that each
        // path also gets to start.
        const Crc64Path path = paths[(first + piece++) % paths.size()];
        crc = crc64nvme_update_on(path, crc, std::span(data).subspan(at, end - at));
        at = end;
      }
      EXPECT_EQ(crc, whole) << "cuts starting with " << cuts.front() << ", first path "
                            << crc64_path_name(paths[first]);
    }
  }
  EXPECT_EQ(crc64nvme_update(crc64nvme_update(0, std::span(data).first(12'345)), std::span(data).subspan(12'345)),
            whole);
}

}  // namespace
}  // namespace vlx::transport
