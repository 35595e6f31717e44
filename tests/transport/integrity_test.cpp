// CRC-32 of buffers, files and ranges against zlib's crc32, the fold of part CRCs, the wire text, and the source
// fingerprint on real files.
#include "transport/integrity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <vector>

#include "../state/state_test_util.hpp"

namespace vlx::transport::test {
namespace {

// Compares the transport's CRC and fingerprint code with independent answers: zlib for checksums,
// fixed literals for the wire text, and files with set modification times for fingerprints. Test
// data comes from a seeded generator, so a failing size or offset fails again on the next run.
// Buffer tests come first, then the same sums read through paths, ranges and descriptors. The file
// tests share a fixture with a temporary folder, and the fingerprint tests extend it with a way to
// set times.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The reference answer. `crc32_z` takes a `size_t` length, so the size needs no narrowing.
std::uint32_t zlib_crc(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32_z(0, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

// The stream closes on return, so the bytes are in the file before a test opens it by its own
// descriptor.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(Crc32, MatchesZlibOverEverySizeAndAlignmentTheFastPathsSplitOn) {
  EXPECT_EQ(crc32_of("123456789"), 0xCBF43926u) << "the CRC-32 check value";
  EXPECT_EQ(crc32_of(""), 0u);
  const std::string data = random_bytes(300'000, 1);
  // Sizes sit on and beside powers of two, where a loop over wide blocks hands over to its tail.
  const std::vector<std::size_t> sizes = {1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129,
                                          255, 256, 257, 1023, 1024, 4095, 4096, 4097, 65536, 262'145, 299'000};
  // Eight start offsets move the piece through each alignment within 8 bytes: 28 sizes by 8
  // offsets is 224 comparisons. The furthest end, 7 + 299,000, stays inside the 300,000 bytes.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t size : sizes) {
      const std::string_view piece(data.data() + offset, size);
      ASSERT_EQ(crc32_of(piece), zlib_crc(piece)) << "offset " << offset << " size " << size;
    }
  }
  // Continuing a CRC over the next bytes is the CRC of both read as one.
  const std::string_view whole(data);
  // A cut at 0 continues from the CRC of nothing, which is 0.
  for (std::size_t cut : {0u, 1u, 100u, 4096u, 150'001u}) {
    EXPECT_EQ(crc32_update(crc32_of(whole.substr(0, cut)), whole.substr(cut)), zlib_crc(whole)) << cut;
  }
}

TEST(Crc32, FoldingPartCrcsGivesTheWholeObjectsCrc) {
  const std::string data = random_bytes(5 * 65536 + 123, 2);
  const std::string_view v(data);
  const std::uint32_t whole = zlib_crc(v);
  std::vector<CrcPiece> pieces;
  std::size_t at = 0;
  // These lengths add up to 262,145 of the 327,803 bytes; the piece added after the loop covers
  // the remaining 65,658.
  for (std::size_t len : {65536u, 1u, 0u, 131072u, 65536u, 0u}) {
    // A piece of length 0 carries junk: it must be skipped, whatever its crc.
    pieces.push_back({len == 0 ? 0xDEADBEEF : crc32_of(v.substr(at, len)), len});
    at += len;
  }
  pieces.push_back({crc32_of(v.substr(at)), data.size() - at});
  EXPECT_EQ(crc32_fold_parts(pieces), whole);
  EXPECT_EQ(crc32_fold_parts({}), 0u);
  // Exchanges a 65,536-byte piece with a 131,072-byte one. Each CRC keeps its own length, so only
  // the order is wrong.
  std::swap(pieces[0], pieces[3]);
  EXPECT_NE(crc32_fold_parts(pieces), whole) << "order matters";
}

TEST(Crc32, WireTextIsTheBigEndianBytesInBase64) {
  struct Case {
    std::uint32_t crc;
    const char* text;
  };
  // Four bytes always give eight characters ending in "==". 0x01020304 shows the byte order:
  // little-endian bytes would read "BAMCAQ==".
  for (const Case& c : std::vector<Case>{{0, "AAAAAA=="},
                                         {0xFFFFFFFF, "/////w=="},
                                         {0x0D4A1185, "DUoRhQ=="},
                                         {0x01020304, "AQIDBA=="},
                                         {0x80000000, "gAAAAA=="}}) {
    EXPECT_EQ(crc32_base64(c.crc), c.text) << std::hex << c.crc;
  }
}

// gtest builds a new fixture object for each test, so file names may repeat between tests without
// meeting.
class FileCrc : public ::testing::Test {
 protected:
  state::TempDir dir_;
  std::filesystem::path file(std::string_view name, std::string_view bytes) {
    auto path = dir_.path() / name;
    write_file(path, bytes);
    return path;
  }
};

TEST_F(FileCrc, WholeFilesAndRangesReadThroughTheBuffer) {
  // Larger than the read buffer and not a multiple of it, so the last read is short.
  const std::string data = random_bytes(3 * kCrcReadBuffer + 777, 3);
  const auto path = file("scene.bin", data);
  auto whole = crc32_of_path(path);
  ASSERT_TRUE(whole);
  // The count is the number of bytes really read, checked together with the CRC.
  EXPECT_EQ(*whole, (CrcCount{zlib_crc(data), data.size()}));

  const std::string_view v(data);
  struct Case {
    std::uint64_t offset, length;
    std::string_view expected;
  };
  // The second range starts 5 bytes before the first buffer's end and stops 5 bytes into the
  // third, so it is longer than one buffer and aligned to none.
  const std::vector<Case> ranges = {
      {0, data.size(), v},
      {kCrcReadBuffer - 5, kCrcReadBuffer + 10, v.substr(kCrcReadBuffer - 5, kCrcReadBuffer + 10)},
      {1000, data.size(), v.substr(1000)},            // runs past the end: the bytes present, no error
      {data.size(), 10, {}},                          // starts at the end
      {data.size() + 50, 10, {}},                     // starts beyond it
      {5, 0, {}},
  };
  for (const Case& c : ranges) {
    auto crc = crc32_of_range(path, c.offset, c.length);
    ASSERT_TRUE(crc) << c.offset;
    EXPECT_EQ(*crc, zlib_crc(c.expected)) << c.offset << "+" << c.length;
  }

  const auto empty = file("empty.bin", "");
  // An empty file is a success with CRC 0 and count 0, unlike a file that cannot be opened.
  EXPECT_EQ(crc32_of_path(empty).value(), (CrcCount{0, 0}));

  // A descriptor is read from where it stands, at most `limit` bytes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 10, SEEK_SET), 10);
  EXPECT_EQ(crc32_of_file(fd, 20).value(), (CrcCount{zlib_crc(v.substr(10, 20)), 20}));
  // Depends on the call before it: that one read 20 bytes from position 10 and left the descriptor
  // at 30, where this one goes on to the end.
  EXPECT_EQ(crc32_of_file(fd).value(), (CrcCount{zlib_crc(v.substr(30)), data.size() - 30}));
  ::close(fd);
}

TEST_F(FileCrc, OpenFailuresAreErrors) {
  // This file has to exist: only then would a path cut at its NUL byte open something and be
  // noticed.
  const auto real = file("real.bin", "abc");
  EXPECT_FALSE(crc32_of_path(dir_.path() / "missing.bin"));
  EXPECT_FALSE(crc32_of_range(dir_.path() / "missing.bin", 0, 1));
  EXPECT_FALSE(crc32_of_path(dir_.path())) << "a folder has no bytes to read";
  // A path with a NUL byte names no file; it must not reach the file it would be cut to.
  const std::filesystem::path cut(real.native() + std::string("\0.x", 3));
  EXPECT_FALSE(crc32_of_path(cut));
  EXPECT_FALSE(crc32_of_range(cut, 0, 3));
}

class Fingerprint : public FileCrc {
 protected:
  // Sets access and modification time alike; flag 0 makes the call follow links. A failed ASSERT
  // leaves only this helper, and the test goes on.
  static void set_mtime(const std::filesystem::path& path, std::int64_t secs, long nanos) {
    timespec times[2] = {{secs, nanos}, {secs, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
};

TEST_F(Fingerprint, IsTheSizeAndTheModificationTimeInNanoseconds) {
  const auto path = file("a.bin", "12345");
  set_mtime(path, 1'700'000'000, 123'456'789);
  // Seconds times 1,000,000,000 plus the nanoseconds, in one integer.
  EXPECT_EQ(stat_fingerprint(path).value(), (SourceFingerprint{5, 1'700'000'000'123'456'789}));

  // Before 1970 the time is unusable: 0, so two such files of one size fingerprint equal.
  const auto old_a = file("old-a.bin", "xy");
  const auto old_b = file("old-b.bin", "zw");
  set_mtime(old_a, -5, 0);
  // The nanoseconds are positive but the seconds are a year before 1970, so the time as a whole
  // still counts as unusable.
  set_mtime(old_b, -86400 * 365, 500);
  EXPECT_EQ(stat_fingerprint(old_a).value(), (SourceFingerprint{2, 0}));
  EXPECT_EQ(stat_fingerprint(old_a).value(), stat_fingerprint(old_b).value());

  // A symbolic link is its target.
  const auto link = dir_.path() / "link.bin";
  std::filesystem::create_symlink(path, link);
  EXPECT_EQ(stat_fingerprint(link).value(), stat_fingerprint(path).value());

  auto missing = stat_fingerprint(dir_.path() / "gone.bin");
  ASSERT_FALSE(missing);
  // The message names the operation and the path.
  EXPECT_EQ(missing.error().what(), "fstat " + (dir_.path() / "gone.bin").string());
  EXPECT_EQ(missing.error().causes().size(), 2u) << "the operating system's error is its cause";
  // With a single NUL at its end, the path would name the existing file exactly if it were passed
  // on as a C string.
  const std::filesystem::path cut(path.native() + std::string("\0", 1));
  EXPECT_FALSE(stat_fingerprint(cut)) << "a NUL byte is refused, not cut off";
}

TEST_F(Fingerprint, CheckSourceAnswersByWhatWasExpected) {
  const auto path = file("s.bin", "content");
  set_mtime(path, 1'600'000'000, 0);
  // Taken after the time is set, so it describes the file as the cases will find it.
  const auto planned = stat_fingerprint(path).value();
  const auto missing = dir_.path() / "never.bin";
  struct Case {
    std::filesystem::path path;
    std::optional<SourceFingerprint> expected;
    SourceCheck answer;
  };
  // One byte in size or one nanosecond in time is enough for Changed. An empty expectation means
  // the file could not be read at planning, so a file that is still missing is Unchanged, not
  // Vanished.
  const std::vector<Case> cases = {
      {path, planned, SourceCheck::Unchanged},
      {path, SourceFingerprint{planned.size + 1, planned.mtime}, SourceCheck::Changed},
      {path, SourceFingerprint{planned.size, planned.mtime + 1}, SourceCheck::Changed},
      {missing, planned, SourceCheck::Vanished},
      {path, std::nullopt, SourceCheck::Changed},     // unreadable when planned, readable now
      {missing, std::nullopt, SourceCheck::Unchanged},  // still unreadable
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_source(c.path, c.expected), c.answer) << c.path << " " << c.expected.has_value();
  }
  EXPECT_EQ(source_check_text(SourceCheck::Vanished), "Vanished");
  EXPECT_EQ(source_check_text(SourceCheck::Changed), "Changed");
}

}  // namespace
}  // namespace vlx::transport::test
