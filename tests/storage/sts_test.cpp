// Reading the storage session in every shape the service writes it.
#include "storage/sts.hpp"

#include <gtest/gtest.h>

namespace vlx::storage {
namespace {

api::ApiResponse answer(std::uint16_t status, std::string body) { return {status, {}, std::move(body)}; }

// The rows differ in layout but carry the same credentials, region, bucket and prefix, so one set
// of checks serves them all; only expiration and accelerate vary and are stated per row.
TEST(StsSession, AcceptedShapes) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> expiration;
    bool accelerate;
  };
  // Members without braces: a row puts the opening brace before them and goes on with a comma. The
  // array rows give the same three values by position instead.
  const std::string place = R"("region":"eu-west-1","bucket":"b-1","prefix":"users/42/")";
  // Decoy values show precedence: in the third row the flat `accessKeyId` is "no" and the outer
  // expiration "top", so "AK" and "inner" can come only from the nested object. In array form,
  // index 0 holds nested credentials, 1 to 3 flat ones, 4 to 6 region, bucket and prefix, 7
  // accelerate and 8 expiration; the last two may be left off.
  const Case cases[] = {
      {"nested camelCase in data",
       R"({"data":{)" + place + R"(,"credentials":{"accessKeyId":"AK","secretAccessKey":"SK","sessionToken":"ST"}}})",
       std::nullopt, false},
      {"nested without envelope, top-level expiration",
       "{" + place + R"(,"expiration":"top","credentials":{"access_key_id":"AK","secret_access_key":"SK","session_token":"ST"}})",
       "top", false},
      {"nested wins over flat, nested expiration first",
       "{" + place + R"(,"expiration":"top","accessKeyId":"no","credentials":{"accessKeyId":"AK","secretAccessKey":"SK","sessionToken":"ST","expiration":"inner"}})",
       "inner", false},
      {"flat snake_case",
       "{" + place + R"(,"access_key_id":"AK","secret_access_key":"SK","session_token":"ST","expiration":"e"})", "e",
       false},
      {"flat camelCase, accelerate",
       "{" + place + R"(,"accessKeyId":"AK","secretAccessKey":"SK","sessionToken":"ST","useAccelerateEndpoint":true})",
       std::nullopt, true},
      {"nulls count as absent",
       "{" + place + R"(,"credentials":null,"accessKeyId":"AK","secretAccessKey":"SK","sessionToken":"ST","expiration":null})",
       std::nullopt, false},
      {"array with nested array credentials", R"([["AK","SK","ST","x"],null,null,null,"eu-west-1","b-1","users/42/"])",
       "x", false},
      {"array, flat, all nine",
       R"({"data":[null,"AK","SK","ST","eu-west-1","b-1","users/42/",true,"e"]})", "e", true},
  };
  for (const auto& c : cases) {
    auto session = read_sts_answer(answer(200, c.body));
    // Must be an ASSERT, since the checks below dereference the session and a refusal leaves none.
    ASSERT_TRUE(session) << c.name << ": " << session.error().chain();
    EXPECT_EQ(session->access_key_id, "AK") << c.name;
    EXPECT_EQ(session->secret_access_key, "SK") << c.name;
    EXPECT_EQ(session->session_token, "ST") << c.name;
    EXPECT_EQ(session->region, "eu-west-1") << c.name;
    EXPECT_EQ(session->bucket, "b-1") << c.name;
    EXPECT_EQ(session->prefix, "users/42/") << c.name;
    // Compared as optionals: nullopt demands an absent expiration, and an empty string would not
    // pass.
    EXPECT_EQ(session->expiration, c.expiration) << c.name;
    EXPECT_EQ(session->accelerate, c.accelerate) << c.name;
  }
}

TEST(StsSession, Refusals) {
  const std::string place = R"("region":"r","bucket":"b","prefix":"p")";
  // A token that is empty or only whitespace is refused like a missing one. Both spellings of a
  // key are one field, so `accessKeyId` followed by `access_key_id` is a duplicate even with
  // different values. In the first 403 row the error code has a hyphen where the message has a
  // space, while the message text stays as sent.
  const std::pair<api::ApiResponse, std::string> cases[] = {
      {answer(200, "{" + place + R"(,"accessKeyId":"AK","secretAccessKey":"SK"})"),
       "API response shape mismatch: StsSession: missing `sessionToken`"},
      {answer(200, "{" + place + R"(,"accessKeyId":"AK","secretAccessKey":"SK","sessionToken":""})"),
       "API response shape mismatch: StsSession: missing `sessionToken`"},
      {answer(200, "{" + place + R"(,"credentials":{"accessKeyId":"AK","secretAccessKey":"SK","sessionToken":" \t"}})"),
       "API response shape mismatch: StsSession: missing `sessionToken`"},
      {answer(200, R"([["AK","SK",""],null,null,null,"r","b","p"])"),
       "API response shape mismatch: StsSession: missing `sessionToken`"},
      {answer(200, "{" + place + R"(,"sessionToken":"ST"})"),
       "API response shape mismatch: StsSession: missing credentials (neither nested `credentials` nor flat "
       "`accessKeyId`)"},
      {answer(200, R"({"region":"r","prefix":"p","credentials":["A","S","T"]})"),
       "API response shape mismatch: missing field `bucket`"},
      {answer(200, "{" + place + R"(,"accessKeyId":"A","access_key_id":"B","secretAccessKey":"S","sessionToken":"T"})"),
       "API response shape mismatch: duplicate field `access_key_id`"},
      {answer(200, R"({"region":null,"bucket":"b","prefix":"p"})"),
       "API response shape mismatch: invalid type: null, expected a string"},
      {answer(200, R"([null,"A","S"])"),
       "API response shape mismatch: invalid length 3, expected struct StsSessionWire with 9 elements"},
      {answer(200, R"([null,"A","S","T","r","b","p",false,null,1])"),
       "API response shape mismatch: invalid length 10, expected fewer elements in array"},
      {answer(403, R"({"message":"sts-unsupported provider"})"),
       "aws.sts-unsupported-provider: HTTP 403: sts-unsupported provider"},
      {answer(403, R"({"message":"forbidden-prefix"})"), "aws.forbidden-prefix: HTTP 403: forbidden-prefix"},
  };
  for (const auto& [response, chain] : cases) {
    auto session = read_sts_answer(response);
    ASSERT_FALSE(session) << response.body;
    EXPECT_EQ(session.error().chain(), chain);
  }
  // The pairs deduce int for the status, hence the cast. Both 200 and 502 must give the same error
  // for a body that is not JSON.
  for (const auto& [status, body] : {std::pair{200, "not json"}, std::pair{502, "<html>Bad Gateway</html>"}}) {
    auto session = read_sts_answer(answer(static_cast<std::uint16_t>(status), body));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().error().what(), "non-JSON API response");
  }
}

}  // namespace
}  // namespace vlx::storage
