/*
 * Checks how HTTP answers, transport failures and login refusals turn into CmdError codes and
 * messages, and how the small parsers around them treat odd input. Most tests run a table of
 * inputs through one function and print the failing input. No state passes between tests. Within
 * the ServerClock test, though, each observation depends on the ones before it, so those steps
 * must stay in order.
 */
#include "api/errors.hpp"

#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "api/server_clock.hpp"
#include "auth/sign_in.hpp"

namespace vlx::api {
namespace {

using nlohmann::json;

TEST(ApiErrorFromCode, Table) {
  struct Case {
    std::uint16_t status;
    std::string text;
    std::string code;
    std::string message;
  };
  // Status 401 ignores the text, while 403 and 409 search it for known fragments. With two
  // fragments present, conditional-conflict beats project-locked. Unmatched text on a 400 becomes
  // both code and message without the HTTP prefix, and empty text on a 500 falls back to
  // api.error.
  const Case cases[] = {
      {401, "anything", "auth.expired", "HTTP 401: anything"},
      {403, "x forbidden-prefix y", "aws.forbidden-prefix", "HTTP 403: x forbidden-prefix y"},
      {403, "sts-unsupported", "aws.sts-unsupported-provider", "HTTP 403: sts-unsupported"},
      {403, "over quota", "uploads.quota-exceeded", "HTTP 403: over quota"},
      {409, "conditional-conflict and project-locked", "uploads.conditional-conflict",
       "HTTP 409: conditional-conflict and project-locked"},
      {409, "project-locked", "uploads.project-locked", "HTTP 409: project-locked"},
      {409, "quota", "uploads.quota-exceeded", "HTTP 409: quota"},
      {412, "", "uploads.precondition-failed", "HTTP 412: "},
      {400, "Quota", "Quota", "Quota"},  // case-sensitive search
      {400, "bad key", "bad key", "bad key"},
      {500, "", "api.error", "HTTP 500: "},
  };
  for (const auto& c : cases) {
    const CmdError e = api_error_from_code(c.status, c.text);
    EXPECT_EQ(e.code, c.code) << c.status << " " << c.text;
    EXPECT_EQ(e.message, c.message) << c.status << " " << c.text;
  }
}

TEST(ApiErrorFromResponse, Table) {
  struct Case {
    std::uint16_t status;
    json body;
    std::string code;
  };
  // A 401 overrides the body's error_code, and render.job-not-found is renamed; render.bad passes
  // through. An empty code counts as absent, so the errors list or the status decides instead. The
  // extra braces around field and code matter: nlohmann reads a list of string-keyed pairs as an
  // object, and the additional level makes errors an array.
  const Case cases[] = {
      {401, {{"error_code", "x.y"}}, "auth.expired"},
      {404, {{"error_code", "render.job-not-found"}}, "job.not-found"},
      {400, {{"error_code", "render.bad"}}, "render.bad"},
      {400, {{"error_code", ""}}, "api.error"},
      {403, json::object(), "auth.forbidden"},
      {404, nullptr, "job.not-found"},
      {422, {{"errors", {{{"field", "f"}, {"code", "too-long"}}}}}, "too-long"},
      {409, {{"errors", json::array()}}, "api.error"},
      {422, {{"errors", {{{"code", ""}}}}}, "api.error"},
      {429, nullptr, "auth.throttled"},
      {502, nullptr, "api.server-error"},
      {418, nullptr, "api.error"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_error_from_response(c.status, c.body).code, c.code) << c.body.dump();
  EXPECT_EQ(api_error_from_response(503, json{{"message", "down"}}).message, "HTTP 503: down");
}

TEST(RetryAfter, OnlyDeltaSeconds) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> secs;
  };
  // Surrounding blanks and one leading plus are accepted. The largest unsigned 64-bit value
  // parses, and one more gives nullopt instead of wrapping. HTTP dates are not converted to a
  // delay.
  const Case cases[] = {
      {" +30 ", 30}, {"\t12", 12}, {"0", 0}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"30s", std::nullopt}, {"-1", std::nullopt}, {"+", std::nullopt},
      {"", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"3\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_secs({{"retry-after", c.value}}), c.secs) << c.value;
  }
  EXPECT_EQ(retry_after_secs({}), std::nullopt);
  // Header names match without regard to case, and the first of repeated headers wins.
  EXPECT_EQ(retry_after_secs({{"Retry-After", "5"}, {"Retry-After", "9"}}), 5u);
}

TEST(RequestErrors, CmdErrorThenTransportThenInternal) {
  // A CmdError keeps its own code even after context has been wrapped around it.
  EXPECT_EQ(cmd_error_from_request_error(ApiError(CmdError::make("auth.no-token", "m")).context("GET /x")).code,
            "auth.no-token");
  const auto unreachable =
      cmd_error_from_request_error(ApiError(http::TransportError{http::TransportKind::Connect, "refused"}));
  EXPECT_EQ(unreachable.code, "net.unreachable");
  EXPECT_EQ(unreachable.message, "Could not reach Velmora Farm. Check the internet connection and try again.");
  // A Build failure happens before anything is sent, so it maps to internal and not to
  // net.unreachable. The transport's own text, bad, is left out of the message.
  const auto build = cmd_error_from_request_error(ApiError(http::TransportError{http::TransportKind::Build, "bad"}));
  EXPECT_EQ(build.code, "internal");
  EXPECT_EQ(build.message, "could not build the request");
  const auto internal = cmd_error_from_request_error(ApiError(Error::msg("boom").context("serialize request body")));
  EXPECT_EQ(internal.code, "internal");
  EXPECT_EQ(internal.message, "serialize request body: boom");
}

TEST(LoginError, StatusRowsBeforeBodyCodes) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> error_code;
    std::string code;
    std::optional<std::uint64_t> retry;
  };
  // 423 wins over the auth.failed in its body, whereas 400 and 403 let a recognised body code
  // choose the result. An unknown code, as in the 401 row, falls back to invalid credentials.
  const Case cases[] = {
      {202, std::nullopt, "auth.mfa-required", std::nullopt},
      {423, "auth.failed", "auth.lockout", 120},
      {429, std::nullopt, "auth.throttled", 120},
      {400, "auth.failed", "auth.invalid-credentials", std::nullopt},
      {400, "auth.account_disabled", "auth.account-disabled", std::nullopt},
      {403, "auth.account_not_verified", "auth.account-not-verified", std::nullopt},
      {422, std::nullopt, "auth.invalid-credentials", std::nullopt},
      {401, "other", "auth.invalid-credentials", std::nullopt},
      {500, std::nullopt, "auth.server-error", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row is given a delay of 120, but only the 423 and 429 results may keep it.
    const CmdError e = auth::login_error(c.status, c.error_code, "why", 120);
    EXPECT_EQ(e.code, c.code) << c.status;
    EXPECT_EQ(e.retry_after_secs, c.retry) << c.status;
    EXPECT_EQ(e.message, "login HTTP " + std::to_string(c.status) + ": why");
    EXPECT_FALSE(e.params);
  }
}

TEST(JobIds, RangeAndResourcePath) {
  EXPECT_TRUE(validate_job_id(1));
  EXPECT_TRUE(validate_job_id(kMaxJobId));
  // The explicit casts give the braced list a single element type, which the range-for needs to
  // deduce it. The values sit just below, well below and just above the valid range of 1 to
  // kMaxJobId.
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-4}, kMaxJobId + 1}) {
    auto e = validate_job_id(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().code, "job.not-found");
    EXPECT_EQ(e.error().message, "job id " + std::to_string(bad));
  }
}

TEST(JobUpdatesPage, EventsJobsAndLastSeq) {
  // With no events field, the jobs array supplies the events. The second argument is the last_seq
  // to keep when the answer has no usable one.
  auto page = parse_job_updates_page(json{{"data", {{"jobs", {1, 2}}, {"last_seq", 9}}}}, 3);
  EXPECT_EQ(page.events.size(), 2u);
  EXPECT_EQ(page.last_seq, 9);
  // When both arrays are present, events wins, so the count is 1 and not 3. A fractional last_seq
  // is not rounded; the caller's 3 stays.
  page = parse_job_updates_page(json{{"events", {1}}, {"jobs", {1, 2, 3}}, {"last_seq", 1.5}}, 3);
  EXPECT_EQ(page.events.size(), 1u);
  EXPECT_EQ(page.last_seq, 3);
  // An unsigned value too large for a signed 64-bit integer also keeps the caller's number, here
  // 4, instead of turning negative.
  page = parse_job_updates_page(json{{"events", "x"}, {"last_seq", 18446744073709551615ull}}, 4);
  EXPECT_TRUE(page.events.empty());
  EXPECT_EQ(page.last_seq, 4);
}

TEST(AccountKeys, FromTokensAndBackToUserIds) {
  // {"sub":"42","exp":1}
  const std::string with_sub = "e30.eyJzdWIiOiI0MiIsImV4cCI6MX0.";
  EXPECT_EQ(account_key_of_token(with_sub), "sub:42");
  const auto a = account_key_of_token("not-a-jwt");
  const auto b = account_key_of_token("not-a-jwt-either");
  EXPECT_TRUE(a.starts_with("tok:"));
  // The prefix takes 4 characters and the remainder 64. The two tokens share their first nine
  // characters, so the inequality below shows that the key depends on more than the token's start.
  EXPECT_EQ(a.size(), 4u + 64u);
  EXPECT_NE(a, b);
  // {"exp":1}: no subject
  EXPECT_TRUE(account_key_of_token("e30.eyJleHAiOjF9.").starts_with("tok:"));

  struct Case {
    std::string key;
    std::optional<std::int64_t> id;
  };
  // A sign is allowed but needs digits after it, and the whole remainder must be a number.
  // Overflow gives nullopt, while the lowest signed 64-bit value still parses.
  const Case cases[] = {{"sub:42", 42},       {"sub:+42", 42},   {"sub:-3", -3},
                        {"sub:", std::nullopt}, {"sub:+", std::nullopt}, {"tok:abc", std::nullopt},
                        {"sub:4x", std::nullopt}, {"sub:99999999999999999999", std::nullopt},
                        {"sub:-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) EXPECT_EQ(user_id_of_account_key(c.key), c.id) << c.key;

  // A tok key carries no user id to compare, so it matches whatever id is given, even none. A sub
  // key needs an equal id, and a missing id does not match.
  EXPECT_TRUE(account_key_matches("tok:ff", 5));
  EXPECT_TRUE(account_key_matches("tok:ff", std::nullopt));
  EXPECT_TRUE(account_key_matches("sub:7", 7));
  EXPECT_FALSE(account_key_matches("sub:7", 8));
  EXPECT_FALSE(account_key_matches("sub:7", std::nullopt));
}

TEST(ExtractToken, DataFirstThenTopLevelNameByName) {
  // Each name is tried in data and then at the top level before the next name is considered. Here
  // token at the top level therefore beats access_token inside data.
  EXPECT_EQ(extract_token(json{{"data", {{"access_token", "in-data"}}}, {"token", "top"}}, {"token", "access_token"}),
            "top");
  EXPECT_EQ(extract_token(json{{"data", {{"token", "a"}}}, {"token", "b"}}, {"token"}), "a");
  // A non-string value is passed over and the search goes on: 5 is skipped, then access_token is
  // found at the top level.
  EXPECT_EQ(extract_token(json{{"data", {{"token", 5}}}, {"access_token", "c"}}, {"token", "access_token"}), "c");
  EXPECT_EQ(extract_token(json{{"data", nullptr}}, {"token"}), std::nullopt);
  EXPECT_EQ(extract_token(json("token"), {"token"}), std::nullopt);
}

TEST(Rfc2822, Forms) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> secs;
  };
  // Weekday and seconds are optional, but a weekday that is given must fit the date. The zone is
  // subtracted: 09:49 at +0100 is 08:49:00 UTC, 37 seconds before the first row. EST counts as
  // five hours behind, and year 94 reads as 1994.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"  6 Nov 1994 08:49:37 +0000 ", 784111777},
      {"Sun, 06 Nov 1994 09:49 +0100", 784111740},
      {"Sun, 06 Nov 94 03:49:37 EST", 784111777},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // wrong weekday
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"06 Nov 1994 08:49:37 +01", std::nullopt},
      {"06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc2822(c.text), c.secs) << c.text;
}

// Builds the date header a server would send at the given second. The weekday and month names come
// from the C locale, so a changed locale could make them unparsable. Returning std::string copies
// the local buffer.
std::string http_date(std::int64_t unix_secs) {
  const std::time_t t = unix_secs;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

TEST(ServerClock, FollowsAgreeingSamplesOnly) {
  constexpr std::int64_t local = 1'700'000'000;
  ServerClock clock;
  EXPECT_EQ(clock.offset(), std::nullopt);
  // The local time stays fixed, so the argument is exactly the offset that the clock should
  // derive.
  auto see = [&](std::int64_t offset) { clock.observe(http_date(local + offset), local); };
  see(30);
  EXPECT_EQ(clock.offset(), 30);
  // 200 is 170 seconds away from the current 30, so it is held as a candidate and the offset does
  // not move yet.
  see(200);
  EXPECT_EQ(clock.offset(), 30);
  EXPECT_EQ(clock.candidate(), 200);
  // 190 lies within 10 seconds of the candidate, and this second agreeing sample replaces the
  // offset and clears the candidate.
  see(190);
  EXPECT_EQ(clock.offset(), 190);
  EXPECT_EQ(clock.candidate(), std::nullopt);
  see(400);  // candidate
  see(150);  // near the current one: taken, candidate dropped
  EXPECT_EQ(clock.offset(), 150);
  EXPECT_EQ(clock.candidate(), std::nullopt);
  // A difference of exactly one day, in either direction, is discarded without even becoming a
  // candidate.
  see(86400);
  see(-86400);
  clock.observe("yesterday", local);
  clock.observe(std::nullopt, local);
  // Without the stray control character this date would mean offset 0, which would change either
  // the offset or the candidate checked below.
  clock.observe(http_date(local) + "\x7f", local);
  EXPECT_EQ(clock.offset(), 150);
  EXPECT_EQ(clock.candidate(), std::nullopt);
  // One second under a day is still accepted as a candidate, which fixes the limit as exclusive.
  see(86399);
  EXPECT_EQ(clock.candidate(), 86399);
}

}  // namespace
}  // namespace vlx::api
