// The subscriber token: its answer's forms against the service double, the renewal delay and the hub URL rules.
#include "realtime_fixture.hpp"

namespace vlx::realtime::test {
namespace {

// With no life left (exp of 0, in the past, or equal to now) the delay is the fallback given as
// the third argument, 720 seconds here.
TEST(RenewalDelay, EightyPercentOfTheRemainingLifeWithAOneSecondFloor) {
  const std::uint64_t now = 1'000'000;
  struct Case {
    std::int64_t exp;
    std::int64_t seconds;
  };
  // Fractions are dropped and the result is held at one second or more: 10 seconds left give 8, 2
  // give 1.6 and so 1, 1 gives 0.8 and is raised to 1, and 3600 give 2880.
  for (const Case c : {Case{0, 720}, Case{999'990, 720}, Case{1'000'000, 720}, Case{1'000'010, 8},
                       Case{1'000'001, 1}, Case{1'000'002, 1}, Case{1'003'600, 2880}}) {
    EXPECT_EQ(renewal_delay(c.exp, now, std::chrono::seconds(720)).count(), c.seconds) << c.exp;
  }
}

TEST(SubscriptionUrl, HttpsOnlyAndTheTopicAppended) {
  struct Case {
    const char* hub;
    bool loopback_allowed;
    const char* expected;  // null: refused
  };
  const Case cases[] = {
      {"https://hub.example/.well-known/mercure", false, "https://hub.example/.well-known/mercure?topic=a%2Fb+c"},
      {"https://hub.example/m?x=1", false, "https://hub.example/m?x=1&topic=a%2Fb+c"},
      {"https://hub.example/m?", false, "https://hub.example/m?topic=a%2Fb+c"},
      {"http://hub.example/m", false, nullptr},
      {"http://hub.example/m", true, nullptr},
      {"http://127.0.0.1:9/m", false, nullptr},
      {"http://127.0.0.1:9/m", true, "http://127.0.0.1:9/m?topic=a%2Fb+c"},
      {"http://127.0.0.1:@evil.example/m", true, nullptr},  // user information, then another host
      {"http://localhost.evil.example/m", true, nullptr},
      {"ftp://hub.example/m", true, nullptr},
      {"https:///m", false, nullptr},
      {"not a url", false, nullptr},
  };
  for (const auto& c : cases) {
    auto url = subscription_url(c.hub, "a/b c", c.loopback_allowed);
    if (c.expected == nullptr) {
      EXPECT_FALSE(url) << c.hub;
    } else {
      ASSERT_TRUE(url) << c.hub;
      EXPECT_EQ(*url, c.expected);
    }
  }
}

TEST_F(RealtimeFixture, TheTokenAnswersFormsAndRefusals) {
  // No fault is set yet, so this reads the double's ordinary answer.
  auto real = run(request_mercure_token(ctx_->api));
  ASSERT_TRUE(real) << real.error().chain();
  EXPECT_FALSE(real->token.empty());
  EXPECT_GT(real->exp, 0);

  struct Case {
    json body;
    const char* expected_hub;  // null: refused as a shape mismatch
    std::int64_t exp = 0;
  };
  // The fields may sit under data or at the top level, be spelled hubUrl or hub_url, or come as an
  // array in the order token, hub, topic, exp. A missing exp reads as 0, but one that is null,
  // text or a fraction is refused, as are both hub spellings together or no hub at all.
  const std::vector<Case> cases = {
      {{{"data", {{"token", "t"}, {"hubUrl", "https://h/m"}, {"topic", "x"}}}}, "https://h/m", 0},
      {{{"token", "t"}, {"hub_url", "https://h/m"}, {"topic", "x"}, {"exp", 5}}, "https://h/m", 5},
      {{{"data", json::array({"t", "https://h/m", "x", 7})}}, "https://h/m", 7},
      {{{"data", {{"token", "t"}, {"hub_url", "https://h/m"}, {"topic", "x"}, {"exp", nullptr}}}}, nullptr},
      {{{"data", {{"token", "t"}, {"hub_url", "https://h/m"}, {"topic", "x"}, {"exp", "5"}}}}, nullptr},
      {{{"data", {{"token", "t"}, {"hub_url", "https://h/m"}, {"topic", "x"}, {"exp", 1.5}}}}, nullptr},
      {{{"data", {{"token", "t"}, {"hub_url", "https://h/m"}, {"hubUrl", "https://h/n"}, {"topic", "x"}}}}, nullptr},
      {{{"data", {{"token", "t"}, {"topic", "x"}}}}, nullptr},
  };
  for (const auto& c : cases) {
    // The fault replaces one answer, so each case sets its own just before the request that uses
    // it up.
    farm_.fail("POST", "/realtime/mercure-token", 200, 1, json{{"body", c.body}});
    auto token = run(request_mercure_token(ctx_->api));
    if (c.expected_hub == nullptr) {
      ASSERT_FALSE(token) << c.body.dump();
      EXPECT_NE(token.error().chain().find("API response shape mismatch"), std::string::npos) << token.error().chain();
      continue;
    }
    ASSERT_TRUE(token) << c.body.dump() << ": " << token.error().chain();
    EXPECT_EQ(token->hub_url, c.expected_hub);
    EXPECT_EQ(token->exp, c.exp);
  }

  // A body that is not JSON gets its own error, distinct from the shape mismatch above.
  farm_.fail("POST", "/realtime/mercure-token", 200, 1, json{{"raw", "<html>"}});
  auto html = run(request_mercure_token(ctx_->api));
  ASSERT_FALSE(html);
  EXPECT_NE(html.error().chain().find("non-JSON API response"), std::string::npos);
  // Still 401 after the client's own refresh and resend: the session is gone.
  farm_.fail("POST", "/realtime/mercure-token", 401, 2);
  auto refused = run(request_mercure_token(ctx_->api));
  ASSERT_FALSE(refused);
  // The error must carry a command error before its code can be read, hence the ASSERT.
  ASSERT_TRUE(refused.error().cmd());
  EXPECT_EQ(refused.error().cmd()->code, "auth.expired");
}

}  // namespace
}  // namespace vlx::realtime::test
