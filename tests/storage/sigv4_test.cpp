// The listing's signature: the encoding rules, curl's own Signature Version 4 signer as an independent second
// opinion on the same requests, and the one clock-skew retry against a server that keeps refusing.
#include "storage/sigv4.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "canned_server.hpp"
#include "runtime.hpp"
#include "state/clock.hpp"
#include "storage/listing.hpp"

namespace vlx::storage {
namespace {

using testing::CannedServer;

// Fixed values, so a signature depends only on the request and the time. The token contains "+",
// "/" and "=", which must travel in a header unchanged.
StsSession test_session() {
  StsSession s;
  s.access_key_id = "ASIAEXAMPLEKEY";
  s.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  s.session_token = "FQoGZXIvYXdzEXAMPLE+token/==";
  s.region = "us-east-1";
  s.bucket = "velmora-spaces";
  s.prefix = "users/42/";
  return s;
}

// The inverse of amz_date. timegm takes the fields as UTC, where mktime would apply the machine's
// time zone.
std::int64_t unix_of_amz_date(const std::string& text) {
  std::tm tm{};
  strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  return timegm(&tm);
}

// Takes the arguments by value because argv points into these strings, which must be writable and
// live until exec. Returns the exit code, or -1 when a signal ended the child.
int run_child(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    // Reached only if exec failed. _exit leaves without running the exit handlers and flushing the
    // buffers copied from the test process, and 127 is the shell's code for a command not found.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SigV4, Encoding) {
  EXPECT_EQ(aws_uri_encode("AZaz09-._~"), "AZaz09-._~");
  // A space becomes %20, not "+", and the slash is encoded as well. Text outside ASCII is encoded
  // byte by byte, as the two bytes of the next check show.
  EXPECT_EQ(aws_uri_encode("users/42/a b+c*d"), "users%2F42%2Fa%20b%2Bc%2Ad");
  EXPECT_EQ(aws_uri_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(canonical_query({{"list-type", "2"}, {"max-keys", "1000"}, {"prefix", "users/42/a b"}}),
            "list-type=2&max-keys=1000&prefix=users%2F42%2Fa%20b");
  // The wire keeps the caller's order; the signature sorts.
  const QueryPairs pairs = {{"list-type", "2"}, {"delimiter", "/"}, {"max-keys", "1000"}, {"prefix", "users/42/"},
                            {"continuation-token", "t+1"}};
  EXPECT_EQ(wire_query(pairs), "list-type=2&delimiter=%2F&max-keys=1000&prefix=users%2F42%2F&continuation-token=t%2B1");
  EXPECT_EQ(canonical_query(pairs), "continuation-token=t%2B1&delimiter=%2F&list-type=2&max-keys=1000&prefix=users%2F42%2F");

  EXPECT_EQ(amz_date(0), "19700101T000000Z");
  // 2000 divides by 400 and so has a 29 February, unlike 2100 below. The other values test the
  // last second of a year and a time before 1970.
  EXPECT_EQ(amz_date(951782400), "20000229T000000Z");
  EXPECT_EQ(amz_date(1798761599), "20261231T235959Z");
  EXPECT_EQ(amz_date(-1), "19691231T235959Z");
  EXPECT_EQ(amz_date(4107542400), "21000301T000000Z");  // 2100 is no leap year

  const auto request = sign_list_request(test_session(), "velmora-spaces.s3.us-east-1.amazonaws.com",
                                         {{"prefix", "users/42/"}}, 1798761599);
  // The scope takes only the day from the time; one second later it would begin with 20270101.
  EXPECT_EQ(request.scope, "20261231/us-east-1/s3/aws4_request");
  EXPECT_TRUE(request.canonical_request.ends_with(
      "\n\nhost;x-amz-content-sha256;x-amz-date;x-amz-security-token\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// curl signs the same GET with its --aws-sigv4; both signatures must agree to the character. curl 7.88 signs the
// query in the order it is given, so the cases give theirs already sorted.
TEST(SigV4, AgreesWithCurl) {
  const StsSession session = test_session();
  const std::vector<QueryPairs> cases = {
      {{"list-type", "2"}, {"max-keys", "1000"}, {"prefix", "users/42/a b/"}},
      {{"continuation-token", "x+y~z*"}, {"delimiter", "/"}, {"list-type", "2"}, {"max-keys", "1000"},
       {"prefix", "users/42/\xC3\xBCn\xC3\xAF \xC3\xA7\xC3\xB8\x64\xC3\xA9/"}},
  };
  for (const auto& pairs : cases) {
    // A new server for each case, so its record holds exactly the one request that curl sent.
    CannedServer server(200, "");
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // The proxy is switched off so that a proxy set in the environment cannot catch the request.
    // Wire_query builds the URL, so curl receives the same encoding that is signed here.
    ASSERT_EQ(run_child({"curl", "-s", "-o", "/dev/null", "--noproxy", "*", "--aws-sigv4", "aws:amz:us-east-1:s3",
                         "--user", session.access_key_id + ":" + session.secret_access_key, "-H",
                         "x-amz-security-token: " + session.session_token, "-H",
                         "x-amz-content-sha256: " + std::string(kEmptyPayloadHash),
                         "http://" + host + "/?" + wire_query(pairs)}),
              0);
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), 1u);
    const std::string date = CannedServer::header(heads[0], "x-amz-date");
    // Curl stamps the request with its own clock. Signing again with the time read from its header
    // makes both signatures cover the same second, and the host includes the port because the Host
    // header is signed too.
    const auto ours = sign_list_request(session, host, pairs, unix_of_amz_date(date));
    EXPECT_EQ(ours.amz_date, date);
    // On a mismatch the canonical request is printed, since two differing signatures do not show
    // which part differs.
    EXPECT_EQ(ours.authorization, CannedServer::header(heads[0], "authorization")) << ours.canonical_request;
  }
}

class SkewTest : public ::testing::Test {
 protected:
  Result<std::string> list(CannedServer& server, std::uint64_t now) {
    auto http = api::build_shared_http_client();
    // Throws because a function that returns a value cannot use ASSERT; GoogleTest reports the
    // exception as a failure.
    if (!http) throw std::runtime_error(http.error().chain());
    return block_on(runtime_.executor(),
                    s3_list_page(*http, test_session(), "127.0.0.1:" + std::to_string(server.port()),
                                 {{"list-type", "2"}, {"prefix", "users/42/"}}, "ListObjectsV2", now,
                                 StorageEndpoint{.plain_http = true}));
  }
  Runtime runtime_{2, 2};
};

TEST_F(SkewTest, CorrectsOnceThenGivesUp) {
  // The correction outlives a single listing, so it is cleared before and after; a leftover would
  // shift the times signed by later tests.
  s3_skew_secs().store(0);
  const auto now = static_cast<std::int64_t>(state::now_unix_secs());
  // The server claims to be ten minutes ahead. It refuses the corrected request as well, which is
  // what shows that the retry is not repeated.
  const std::string server_time = amz_date(now + 600);
  // "2026-12-17T15:00:00.000Z" from the compact form.
  const std::string iso = server_time.substr(0, 4) + "-" + server_time.substr(4, 2) + "-" + server_time.substr(6, 2) +
                          "T" + server_time.substr(9, 2) + ":" + server_time.substr(11, 2) + ":" +
                          server_time.substr(13, 2) + ".000Z";
  // The blanks around the time are deliberate: the time must be understood despite them.
  const std::string body = "<Error><Code>RequestTimeTooSkewed</Code><ServerTime> " + iso + " </ServerTime></Error>";
  CannedServer server(403, body);
  auto listed = list(server, static_cast<std::uint64_t>(now));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().chain(), "ListObjectsV2 403: " + body);

  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);  // one correction, never a third request
  const auto first = unix_of_amz_date(CannedServer::header(heads[0], "x-amz-date"));
  const auto second = unix_of_amz_date(CannedServer::header(heads[1], "x-amz-date"));
  EXPECT_EQ(first, now);
  // The tolerance of two seconds leaves room for time passing between the two readings of the
  // clock.
  EXPECT_NEAR(static_cast<double>(second - first), 600.0, 2.0);
  EXPECT_NEAR(static_cast<double>(s3_skew_secs().load()), 600.0, 2.0);
  s3_skew_secs().store(0);
}

TEST_F(SkewTest, UnreadableServerTimeIsNoCorrection) {
  // The time is missing, then cut off after the hour, then has a month 13.
  for (const std::string body : {"<Error><Code>RequestTimeTooSkewed</Code></Error>",
                                 "<Error><Code>RequestTimeTooSkewed</Code><ServerTime>2026-12-17T15</ServerTime></Error>",
                                 "<Error><Code>RequestTimeTooSkewed</Code><ServerTime>2026-13-17T15:00:00Z</ServerTime></Error>"}) {
    // A starting value other than 0 shows that the old correction is left alone, and not reset.
    s3_skew_secs().store(-7);
    CannedServer server(403, body);
    auto listed = list(server, state::now_unix_secs());
    ASSERT_FALSE(listed) << body;
    EXPECT_EQ(listed.error().chain(), "ListObjectsV2 403: " + body);
    EXPECT_EQ(server.heads().size(), 1u) << body;
    EXPECT_EQ(s3_skew_secs().load(), -7) << body;
  }
  s3_skew_secs().store(0);
}

TEST(ListingBody, InvalidUtf8IsReplaced) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE6\x97", "\xEF\xBF\xBD"},                // truncated three-byte sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"\xF0\x9F\x8E\xA5x", "\xF0\x9F\x8E\xA5x"},
  };
  // Each replacement is the three bytes EF BF BD. A stray byte and a truncated sequence give one
  // each, while the encoded surrogate gives three, one for each of its bytes.
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
  EXPECT_EQ(listed_size("+42"), 42u);
  // An unusable size counts as 0 rather than failing the listing. 18446744073709551616 is 2 to the
  // power 64, one more than 64 bits can hold.
  for (const char* bad : {"", "-1", "4x", "18446744073709551616", " 1"}) EXPECT_EQ(listed_size(bad), 0u) << bad;
}

TEST(StorageHost, OnlyValidNamesBecomeHosts) {
  EXPECT_EQ(storage_host("velmora-spaces", "us-east-1").value(), "velmora-spaces.s3.us-east-1.amazonaws.com");
  EXPECT_EQ(storage_host("my.bucket-01", "eu-central-1").value(), "my.bucket-01.s3.eu-central-1.amazonaws.com");
  // Both names become part of the host, so a port, path, "#" or extra dot could send a signed
  // request elsewhere. The other bucket cases are upper case, too short, an empty label, an IP
  // address and a leading hyphen.
  const std::pair<std::string, std::string> refused[] = {
      {"evil.com:443/x", "us-east-1"}, {"Upper", "us-east-1"}, {"ab", "us-east-1"}, {"a..b", "us-east-1"},
      {"192.168.1.1", "us-east-1"},   {"-lead", "us-east-1"},  {"bucket", "us-east-1.evil.com#"},
      {"bucket", ""},                 {"bucket", "us east"},   {"bucket", "x/y"},
  };
  for (const auto& [bucket, region] : refused) EXPECT_FALSE(storage_host(bucket, region)) << bucket << " " << region;
}

}  // namespace
}  // namespace vlx::storage
