// The presigned-URL maps of a download signing answer in each shape the service writes them.
#include "api/download_signing.hpp"

#include <gtest/gtest.h>

#include "api/api_client.hpp"

namespace vlx::api {
namespace {

// Status 200 is the same for each row, so the body text alone decides whether decoding succeeds.
ApiResult<DownloadSignBatchResp> decode(std::string body) {
  return decode_data_answer<DownloadSignBatchResp>(ApiResponse{200, {}, std::move(body)});
}

TEST(DownloadSignBatchResp, Shapes) {
  struct Case {
    std::string body;
    KeyUrlMap urls;
    KeyUrlMap heads;
    std::int64_t expires_at;
  };
  // An outer data wrapper is optional, an absent or null map decodes as empty, and an absent
  // expiry becomes 0. Unknown item fields such as extra are ignored. When a key repeats across
  // item forms the last one wins: a is first, then later.
  const Case cases[] = {
      {R"({"data":{"urls":[{"key":"a","url":"ua","extra":1}],"expiresAt":1700000000}})", {{"a", "ua"}}, {}, 1700000000},
      {R"({"urls":{"a":"ua","b":"ub"},"heads":null})", {{"a", "ua"}, {"b", "ub"}}, {}, 0},
      {R"({"urls":[["a","ua"]],"heads":[{"key":"h","url":"uh"}]})", {{"a", "ua"}}, {{"h", "uh"}}, 0},
      {R"({"urls":[{"key":"a","url":"first"},["a","later"]]})", {{"a", "later"}}, {}, 0},
      {R"({})", {}, {}, 0},
      {R"({"expires_at":-5})", {}, {}, -5},
      // The positional form [urls, heads, expiresAt], trailing items left out.
      {R"({"data":[{"a":"ua"},[["h","uh"]],1700000001]})", {{"a", "ua"}}, {{"h", "uh"}}, 1700000001},
      {R"([[["a","ua"]]])", {{"a", "ua"}}, {}, 0},
      {R"({"data":[]})", {}, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = decode(c.body);
    // This has to be an ASSERT, because the lines below dereference r. The streamed text is
    // evaluated only on failure, so error() is not called on a decoded value.
    ASSERT_TRUE(r) << c.body << ": " << r.error().chain();
    EXPECT_EQ(r->urls, c.urls) << c.body;
    EXPECT_EQ(r->heads, c.heads) << c.body;
    EXPECT_EQ(r->expires_at, c.expires_at) << c.body;
  }
  // A map that fits no accepted form gives one shared message, whatever the defect, while expiry
  // faults name the exact type. Both expiry spellings fill one field, so sending the two together
  // is a duplicate even with different values.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"urls":[{"key":"a"}]})", "data did not match any variant of untagged enum Shape"},
      {R"({"urls":{"a":1}})", "data did not match any variant of untagged enum Shape"},
      {R"({"urls":"a"})", "data did not match any variant of untagged enum Shape"},
      {R"({"urls":[["a","b","c"]]})", "data did not match any variant of untagged enum Shape"},
      {R"({"expiresAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"expiresAt":1,"expires_at":2})", "duplicate field `expiresAt`"},
      {R"([{},{},1,2])", "invalid length 4, expected at most 3 elements"},
      {R"([{},{},null])", "invalid type: null, expected i64"},
  };
  for (const auto& [body, cause] : refused) {
    auto r = decode(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().chain(), "API response shape mismatch: " + cause) << body;
  }
}

}  // namespace
}  // namespace vlx::api
