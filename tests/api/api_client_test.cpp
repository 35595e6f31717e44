#include "api/api_client.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/errors.hpp"
#include "fakefarm.hpp"
#include "runtime.hpp"

namespace vlx::api {
namespace {

using nlohmann::json;
using testing::FakeFarm;

// The in-memory store, counting how often the session falls back to it.
class CountingStore : public auth::MemoryTokenStore {
 public:
  Result<std::optional<std::string>> load_access() override {
    ++access_reads;
    return MemoryTokenStore::load_access();
  }
  Result<std::optional<std::string>> load_refresh() override {
    ++refresh_reads;
    return MemoryTokenStore::load_refresh();
  }
  std::atomic<int> access_reads{0};
  std::atomic<int> refresh_reads{0};
};

std::shared_ptr<http::Client> new_http_client() { return *http::Client::create(http_client_config(kUserAgent)); }

class ApiClientTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }
  // A sign-in straight at the double, installed as a remembered session.
  std::pair<std::string, std::string> sign_in() {
    auto pair = farm_.sign_in();
    (void)store_->save_access(pair.first);
    (void)store_->save_refresh(pair.second);
    api_.install_session(pair.first, pair.second);
    return pair;
  }
  const CmdError* cmd_of(const ApiResult<ApiResponse>& r) { return r ? nullptr : r.error().cmd(); }

  Runtime runtime_{4, 4};
  FakeFarm farm_;
  std::shared_ptr<CountingStore> store_ = std::make_shared<CountingStore>();
  ApiClient api_{farm_.api_base(), new_http_client(), store_, runtime_.blocking_pool()};
};

TEST_F(ApiClientTest, WithoutTokenNothingIsSent) {
  auto answer = run(api_.get("/auth/profile", {}, true));
  ASSERT_TRUE(cmd_of(answer));
  EXPECT_EQ(cmd_of(answer)->code, "auth.no-token");
  EXPECT_EQ(cmd_of(answer)->message, "not signed in \u2014 no auth token available; please sign in again");
  EXPECT_EQ(farm_.all_calls(), json::object());
}

TEST_F(ApiClientTest, PinnedCopySendsOnlyUnderItsAccount) {
  sign_in();
  auto other = run(api_.for_account("sub:7").get("/auth/profile", {}, true));
  ASSERT_TRUE(cmd_of(other));
  EXPECT_EQ(cmd_of(other)->code, "auth.account-changed");
  EXPECT_EQ(farm_.calls("GET", "/auth/profile"), 0);
  auto own = run(api_.for_account("sub:42").get("/auth/profile", {}, true));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

TEST_F(ApiClientTest, OneRefreshAndOneResendPerRequest) {
  sign_in();
  farm_.fail("GET", "/auth/profile", 401, 2);
  auto answer = run(api_.get("/auth/profile", {}, true));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(farm_.calls("GET", "/auth/profile"), 2);
  EXPECT_EQ(farm_.calls("POST", "/auth/refresh"), 1);
  // The rotated pair went to the store as well (remember is on by default).
  EXPECT_NE(*store_->load_refresh().value(), "");
}

TEST_F(ApiClientTest, SixteenConcurrentUnauthorizedShareOneRefresh) {
  sign_in();
  farm_.control("expire-tokens", json::object());
  // The refresh answers late, so every first attempt surely goes out with the expired token.
  farm_.control("delay", json{{"method", "POST"}, {"path", "/api/v2/auth/refresh"}, {"seconds", 0.5}, {"count", 1}});
  std::vector<std::future<ApiResult<Profile>>> pending;
  for (int i = 0; i < 16; ++i) pending.push_back(asio::co_spawn(runtime_.executor(), api_.fetch_profile(), asio::use_future));
  for (auto& p : pending) {
    auto profile = p.get();
    ASSERT_TRUE(profile) << profile.error().chain();
    EXPECT_EQ(profile->user.id, 42);
  }
  EXPECT_EQ(farm_.calls("POST", "/auth/refresh"), 1);
  EXPECT_EQ(farm_.calls("GET", "/auth/profile"), 32);
}

TEST_F(ApiClientTest, RefreshTokenReuseWipesTheSession) {
  auto [access, refresh] = sign_in();
  // Someone else already spent this refresh token: the service revokes the whole sign-in when it comes back.
  ASSERT_EQ(testing::raw_request("POST", farm_.api_base() + "/auth/refresh", json{{"refresh_token", refresh}}).status, 200);
  farm_.control("expire-tokens", json::object());

  auto profile = run(api_.fetch_profile());
  ASSERT_FALSE(profile);
  ASSERT_TRUE(profile.error().cmd());
  EXPECT_EQ(profile.error().cmd()->code, "auth.reuse-detected");
  EXPECT_EQ(profile.error().cmd()->message, "refresh token reuse detected; the session was revoked \u2014 re-login");
  EXPECT_EQ(*store_->load_access(), std::nullopt);
  EXPECT_EQ(*store_->load_refresh(), std::nullopt);
  EXPECT_FALSE(api_.has_cached_session());
  EXPECT_TRUE(api_.signed_out());

  // Signed out: the store is not even asked, and nothing is sent.
  const int reads = store_->access_reads.load();
  auto after = run(api_.get("/auth/profile", {}, true));
  ASSERT_TRUE(cmd_of(after));
  EXPECT_EQ(cmd_of(after)->code, "auth.no-token");
  EXPECT_EQ(store_->access_reads.load(), reads);
  EXPECT_EQ(farm_.calls("GET", "/auth/profile"), 1);
}

// A sign-out waits for a refresh in flight, then wipes: no token survives in memory or in the store.
TEST_F(ApiClientTest, SignOutWaitsForARefreshInFlight) {
  sign_in();
  farm_.control("expire-tokens", json::object());
  farm_.control("delay", json{{"method", "POST"}, {"path", "/api/v2/auth/refresh"}, {"seconds", 1}, {"count", 1}});
  auto refreshing = asio::co_spawn(runtime_.executor(), api_.fetch_profile(), asio::use_future);
  while (farm_.calls("POST", "/auth/refresh") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(run(api_.sign_out_wipe()));
  (void)refreshing.get();  // its resend may or may not have gone out before the wipe
  EXPECT_FALSE(api_.has_cached_session());
  EXPECT_EQ(*store_->load_access(), std::nullopt);
  EXPECT_EQ(*store_->load_refresh(), std::nullopt);
  auto after = run(api_.get("/auth/profile", {}, true));
  ASSERT_TRUE(cmd_of(after));
  EXPECT_EQ(cmd_of(after)->code, "auth.no-token");
}

TEST_F(ApiClientTest, ExpiredRefreshTokenWipesToo) {
  sign_in();
  farm_.control("expire-tokens", json{{"refresh", true}});
  auto profile = run(api_.fetch_profile());
  ASSERT_FALSE(profile);
  ASSERT_TRUE(profile.error().cmd());
  EXPECT_EQ(profile.error().cmd()->code, "auth.expired");
  EXPECT_EQ(profile.error().cmd()->message, "refresh token expired \u2014 re-login");
  EXPECT_FALSE(api_.has_cached_session());
}

// A pooled connection that the service closes just as the refresh arrives must not make the refresh reach the
// service twice: the token rotates, and a second sight of it reads as reuse to a real service.
TEST_F(ApiClientTest, RefreshIsNeverReplayedAfterADroppedConnection) {
  sign_in();
  ASSERT_TRUE(run(api_.fetch_credits()));  // leaves a kept-alive connection in the pool
  farm_.control("expire-tokens", json::object());
  farm_.fail("POST", "/auth/refresh", 0);
  auto profile = run(api_.fetch_profile());
  ASSERT_FALSE(profile);
  ASSERT_TRUE(profile.error().cmd()) << profile.error().chain();
  EXPECT_EQ(profile.error().cmd()->code, "auth.refresh-failed");
  EXPECT_EQ(farm_.calls("POST", "/auth/refresh"), 1);
  // The refresh token was never spent, so the session carries on with the next refresh.
  auto again = run(api_.fetch_profile());
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(farm_.calls("POST", "/auth/refresh"), 2);
}

// An answer that stops moving ends the call as unreachable once the stall limit passes.
TEST_F(ApiClientTest, StalledAnswerEndsAsUnreachable) {
  using namespace std::chrono_literals;
  sign_in();
  farm_.control("delay", json{{"method", "GET"}, {"path", "/api/v2/auth/profile"}, {"seconds", 30}, {"count", 1}});
  auto profile = run(api_.with_stall_limit(1s).fetch_profile());
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().transport(), http::TransportKind::Timeout) << profile.error().chain();
  EXPECT_EQ(cmd_error_from_request_error(profile.error()), CmdError::from_literal("net.unreachable", kUnreachableMessage));
  // The limit is the copy's own: the shared client's next call is not held to it.
  ASSERT_TRUE(run(api_.fetch_profile()));
}

TEST_F(ApiClientTest, RememberedTokenIsReadFromTheStoreOnce) {
  auto [access, refresh] = farm_.sign_in();
  (void)store_->save_access(access);
  (void)store_->save_refresh(refresh);
  auto first = run(api_.fetch_profile());
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(api_.has_cached_session());
  EXPECT_EQ(api_.cached_user_id(), 42);
  ASSERT_TRUE(run(api_.fetch_profile()));
  EXPECT_EQ(store_->access_reads.load(), 1);

  // A session primed from the store refreshes with the stored refresh token.
  farm_.control("expire-tokens", json::object());
  ASSERT_TRUE(run(api_.fetch_profile()));
  EXPECT_EQ(store_->refresh_reads.load(), 1);
  EXPECT_EQ(farm_.calls("POST", "/auth/refresh"), 1);
}

TEST_F(ApiClientTest, EnvelopeRunnerAnswers) {
  sign_in();
  struct Case {
    std::string name;
    json fault;  // status and extra members of the injected answer
    std::optional<json> data;
    std::string code;
    std::string message;
    std::optional<std::uint64_t> retry;
  };
  const std::string envelope_message = "HTTP 200: /render/77 answered without a data envelope";
  const Case cases[] = {
      {"throttled", {{"status", 429}, {"retry_after", 12}}, std::nullopt, "auth.throttled", "HTTP 429: injected HTTP 429", 12},
      {"server error keeps no retry", {{"status", 503}, {"retry_after", 12}}, std::nullopt, "api.server-error",
       "HTTP 503: injected HTTP 503", std::nullopt},
      {"html gateway page", {{"status", 502}, {"raw", "<html><h1>502 Bad Gateway</h1></html>"}}, std::nullopt,
       "api.server-error", "HTTP 502: ", std::nullopt},
      {"job gone", {{"status", 404}, {"body", {{"message", "gone"}, {"error_code", "render.job-not-found"}}}},
       std::nullopt, "job.not-found", "HTTP 404: gone", std::nullopt},
      {"data null", {{"status", 200}, {"body", {{"data", nullptr}}}}, json(nullptr), "", "", std::nullopt},
      {"data", {{"status", 200}, {"body", {{"data", {{"id", 77}}}}}}, json{{"id", 77}}, "", "", std::nullopt},
      {"no envelope", {{"status", 200}, {"body", {{"id", 77}}}}, std::nullopt, "api.bad-response", envelope_message,
       std::nullopt},
      {"not json", {{"status", 200}, {"raw", "ok"}}, std::nullopt, "api.bad-response", envelope_message, std::nullopt},
      // Twice: libcurl sends once more on a fresh connection when a reused one dies before answering.
      {"dropped", {{"status", 0}, {"count", 2}}, std::nullopt, "net.unreachable",
       "Could not reach Velmora Farm. Check the internet connection and try again.", std::nullopt},
  };
  for (const auto& c : cases) {
    json fault = c.fault;
    fault["method"] = "GET";
    fault["path"] = "/api/v2/render/77";
    farm_.control("fail", fault);
    auto answer = run(get_render_job_resource(api_, 77, ""));
    farm_.control("fail", json{{"method", "GET"}, {"path", "/api/v2/render/77"}, {"status", 200}, {"count", 0}});
    if (c.data) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().debug();
      EXPECT_EQ(*answer, *c.data) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().code, c.code) << c.name;
      EXPECT_EQ(answer.error().message, c.message) << c.name;
      EXPECT_EQ(answer.error().retry_after_secs, c.retry) << c.name;
    }
  }

  auto refused = run(get_render_job_resource(api_, 0, "/board"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "job.not-found");
  EXPECT_EQ(farm_.calls("GET", "/render/0/board"), 0);
}

// What reaches the server: a POST without a body sends null as JSON, its query pairs are dropped, a GET carries its
// query form-encoded, and the bearer token goes with authenticated requests only.
TEST_F(ApiClientTest, WireForm) {
  sign_in();
  ApiClient echo(farm_.base() + "/__control", api_.http(), store_, runtime_.blocking_pool());
  echo.install_session(*store_->load_access().value(), std::nullopt);

  ApiRequest post{.method = ApiMethod::Post, .authenticated = false, .path = "/echo", .query = {{"q", "1"}}};
  auto posted = run(echo.send(post));
  ASSERT_TRUE(posted);
  json seen = json::parse(posted->body);
  EXPECT_EQ(seen["body"], "null");
  EXPECT_EQ(seen["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(seen["headers"]["User-Agent"], "vlx-desktop/0.1.50");
  EXPECT_EQ(seen["query"], json::object());
  EXPECT_FALSE(seen["headers"].contains("Authorization"));

  ApiRequest get{.path = "/echo", .query = {{"since", "5"}, {"q", "a b&c"}}, .headers = {{"If-None-Match", "\"v1\""}}};
  auto got = run(echo.send(get));
  ASSERT_TRUE(got);
  seen = json::parse(got->body);
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["query"], (json{{"since", {"5"}}, {"q", {"a b&c"}}}));
  EXPECT_EQ(seen["headers"]["If-None-Match"], "\"v1\"");
  EXPECT_EQ(seen["headers"]["Authorization"], "Bearer " + *store_->load_access().value());
}

TEST_F(ApiClientTest, ServerClockLearnsFromSuccessfulAnswersOnly) {
  sign_in();
  auto clock = api_.server_clock();
  farm_.control("date-offset", json{{"seconds", 30}});
  ASSERT_TRUE(run(api_.fetch_profile()));
  ASSERT_TRUE(clock->offset());
  EXPECT_NEAR(static_cast<double>(*clock->offset()), 30.0, 2.0);

  // Failed answers never teach it, and a date a day or more away is nonsense.
  farm_.control("date-offset", json{{"seconds", 600}});
  farm_.fail("GET", "/auth/profile", 500);
  ASSERT_TRUE(run(api_.get("/auth/profile", {}, true)));
  farm_.control("date-offset", json{{"seconds", 90000}});
  ASSERT_TRUE(run(api_.fetch_profile()));
  EXPECT_NEAR(static_cast<double>(*clock->offset()), 30.0, 2.0);
  EXPECT_EQ(clock->candidate(), std::nullopt);

  // A jump is taken once a second answer agrees with it.
  farm_.control("date-offset", json{{"seconds", 600}});
  ASSERT_TRUE(run(api_.fetch_profile()));
  EXPECT_NEAR(static_cast<double>(*clock->offset()), 30.0, 2.0);
  ASSERT_TRUE(run(api_.fetch_profile()));
  EXPECT_NEAR(static_cast<double>(*clock->offset()), 600.0, 2.0);
  EXPECT_NEAR(static_cast<double>(clock->now() - static_cast<std::int64_t>(std::time(nullptr))), 600.0, 3.0);
}

}  // namespace
}  // namespace vlx::api
