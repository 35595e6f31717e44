/*
 * Tests how a download's integrity is judged and how its failures are put into words. A checksum
 * is read from response headers or computed, in pieces or from an open file, and comparing two of
 * them gives equal, different or no verdict. The error tests wrap typed causes in context and
 * expect the short reason to follow the type, not the text.
 */
#include "transport/download/checksum.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "transport/download/errors.hpp"

namespace vlx::transport::download {
namespace {

TEST(ObjectChecksumRead, TakesOnlyVisibleWholeObjectValues) {
  struct Case {
    http::Headers headers;
    std::optional<ObjectChecksum> expected;
  };
  // A value counts only when its Base64 has the width of its kind: 4 bytes in 8 characters for
  // CRC-32, 8 bytes in 12 characters for CRC-64/NVME. Anything else gives nullopt, as if the
  // header were absent.
  const std::vector<Case> cases = {
      {{{"x-amz-checksum-crc32", "y/Q5Jg=="}}, ObjectChecksum{ChecksumKind::Crc32, "y/Q5Jg=="}},
      {{{"x-amz-checksum-crc64nvme", "rosUhgp5mIg="}}, ObjectChecksum{ChecksumKind::Crc64Nvme, "rosUhgp5mIg="}},
      // A control character in the CRC-32 header: the CRC-64/NVME one is taken.
      {{{"x-amz-checksum-crc32", "y/Q5\x01g=="}, {"x-amz-checksum-crc64nvme", "rosUhgp5mIg="}},
       ObjectChecksum{ChecksumKind::Crc64Nvme, "rosUhgp5mIg="}},
      // Composite values of multipart objects prove nothing about the file's bytes.
      {{{"x-amz-checksum-crc32", "y/Q5Jg==-3"}}, std::nullopt},
      {{{"x-amz-checksum-crc64nvme", "rosUhgp5mIg=-12"}}, std::nullopt},
      // Base64 of the other kind's width, or not Base64 at all.
      {{{"x-amz-checksum-crc32", "rosUhgp5mIg="}}, std::nullopt},
      {{{"x-amz-checksum-crc64nvme", "y/Q5Jg=="}}, std::nullopt},
      {{{"x-amz-checksum-crc32", "y/Q5J!=="}}, std::nullopt},
      {{{"x-amz-checksum-crc32", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_object_checksum(c.headers), c.expected)
        << (c.headers.empty() ? std::string("(none)") : c.headers.front().value);
  }
}

TEST(ChecksumCompare, KindsValuesAndNoVerdict) {
  ChecksumHasher crc32(ChecksumKind::Crc32);
  // Updates with 1234 and then 56789 must equal one pass over 123456789.
  crc32.update(std::string_view("1234"));
  crc32.update(std::string_view("56789"));
  EXPECT_EQ(crc32.finish().value, "y/Q5Jg==");
  auto crc64 = new_checksum_hasher("crc64nvme");
  ASSERT_TRUE(crc64);
  crc64->update(std::string_view("123456789"));
  EXPECT_EQ(crc64->finish().value, "rosUhgp5mIg=");
  EXPECT_FALSE(new_checksum_hasher("none"));
  EXPECT_FALSE(new_checksum_hasher("unknown"));

  const ObjectChecksum expected64{ChecksumKind::Crc64Nvme, "rosUhgp5mIg="};
  // finish() is called again on a hasher that has already given its value, so it must leave the
  // state intact and return the same result.
  EXPECT_EQ(checksum_matches(crc64->finish(), expected64), ChecksumVerdict::Equal);
  // Different kinds count as a mismatch; it takes a missing expected value to get NoVerdict.
  EXPECT_EQ(checksum_matches(crc32.finish(), expected64), ChecksumVerdict::Different);
  EXPECT_EQ(checksum_matches(ObjectChecksum{ChecksumKind::Crc64Nvme, "AAAAAAAAAAA="}, expected64),
            ChecksumVerdict::Different);
  EXPECT_EQ(checksum_matches(crc32.finish(), std::nullopt), ChecksumVerdict::NoVerdict);
}

TEST(ChecksumOfFile, ReadsFromPositionOrWholeFile) {
  // mkstemp writes the generated name into this array, so it cannot be a pointer to a string
  // literal.
  char name[] = "/tmp/vlx-crc-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "xx123456789", 11), 11);
  // Writing left the position at 11. Going back to 2 skips the xx, so the CRC-64 read below covers
  // the remaining 9 bytes.
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  auto tail = crc64nvme_of_file(fd);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->crc, 0xAE8B14860A799888ull);
  EXPECT_EQ(tail->bytes, 9u);
  // Whatever position the calls above left, this one must cover all 11 bytes from the start.
  auto whole = checksum_of_file(ChecksumKind::Crc32, fd);
  ASSERT_TRUE(whole);
  ChecksumHasher expected(ChecksumKind::Crc32);
  expected.update(std::string_view("xx123456789"));
  EXPECT_EQ(*whole, expected.finish());
  ::close(fd);
  ::unlink(name);
}

TEST(DownloadErrorReason, TypedCausesDecideWhateverTheContext) {
  struct Case {
    Error error;
    std::string reason;
  };
  // Some causes are wrapped in context to show that the typed error inside is still found. A plain
  // message has no typed cause and falls back to "network error".
  const std::vector<Case> cases = {
      {Error::os(ENOSPC, "write shot.exr.part").context("download shot.exr"), "no space left on disk"},
      {Error::os(EACCES, "open").context("x"), "cannot write to the download folder"},
      {Error::os(EROFS, "open"), "cannot write to the download folder"},
      {Error::timed_out("no body bytes for 60s").context("GET k"), "timed out"},
      {fetch_error_of_status("GET k → 404 Not Found", 404).context("attempt 1"), "HTTP 404"},
      {fetch_error("integrity mismatch: k", std::nullopt, FetchClass::Permanent), "integrity check failed"},
      {fetch_error("GET k → connection refused", std::nullopt, FetchClass::Transient), "network error"},
      {Error::msg("sign-batch returned no URL for k"), "network error"},
      // A text that merely mentions a status or a time-out decides nothing.
      {Error::msg("HTTP 404 timed out no space left"), "network error"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_error_reason(c.error), c.reason) << c.error.chain();

  const Error got = fetch_error_of_status("GET k → 404 Not Found", 404);
  EXPECT_EQ(got.chain(), "Permanent fetch error (status Some(404)): GET k → 404 Not Found");
  // fetch_error_of gets the typed error, with its status and class, back out of the general one.
  EXPECT_EQ(fetch_error_of(got)->debug(),
            "FetchError { msg: \"GET k → 404 Not Found\", status: Some(404), class: Permanent }");
  struct StatusCase {
    std::uint16_t status;
    FetchClass cls;
  };
  // Of these, 400, 401, 403 and 404 are permanent. 402 and 416 are transient, so the class cannot
  // be derived from the 4xx range alone.
  for (auto [status, cls] : std::vector<StatusCase>{{400, FetchClass::Permanent},
                                                     {401, FetchClass::Permanent},
                                                     {403, FetchClass::Permanent},
                                                     {404, FetchClass::Permanent},
                                                     {402, FetchClass::Transient},
                                                     {416, FetchClass::Transient},
                                                     {302, FetchClass::Transient},
                                                     {503, FetchClass::Transient}}) {
    EXPECT_EQ(fetch_class_of_status(status), cls) << status;
  }
  // Cancellation has to be recognised through added context as well, or a cancelled chunk would be
  // taken for an ordinary failure.
  EXPECT_TRUE(is_cancelled_error(cancelled_error().context("chunk 3")));
  EXPECT_EQ(cancelled_error().chain(), "cancelled");
}

}  // namespace
}  // namespace vlx::transport::download
