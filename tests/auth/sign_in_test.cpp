// Sign-in, sign-out and the session checks, through the shared context against the service double.
#include "auth/sign_in.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../api/fakefarm.hpp"
#include "api/errors.hpp"
#include "auth/session_state.hpp"
#include "commands.hpp"
#include "context/app_context.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/json_read.hpp"
#include "runtime.hpp"

namespace vlx::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeFarm;

class SignInTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }
  std::shared_ptr<AppContext> build(std::shared_ptr<TokenStore> store,
                                    std::chrono::seconds stall_limit = api::kServiceStallLimit) {
    // A trailing "/" on the base URL must not double the slash in requests.
    auto ctx = run(AppContext::create(runtime_.blocking_pool(), farm_->api_base() + "/", dir_.path() / "resume.sqlite3",
                                      ContextOptions{.token_store = std::move(store), .service_stall_limit = stall_limit}));
    if (!ctx) throw std::runtime_error(ctx.error().chain());
    return *ctx;
  }
  CmdResult<json> login(std::string user = std::string(testing::kEmail),
                        std::string password = std::string(testing::kPassword), bool remember = true) {
    auto answer = run(auth_login(*ctx_, std::move(user), std::move(password), remember));
    if (!answer) return tl::unexpected(answer.error());
    return json::parse(answer->dump());
  }
  std::string state() { return run(auth_session_state(*ctx_)).value().get<std::string>(); }
  std::optional<std::string> setting(std::string_view key) {
    return run(ctx_->settings->get(std::string(key))).value();
  }

  Runtime runtime_{4, 4};
  testing::ScratchDir dir_;
  std::unique_ptr<FakeFarm> farm_ = std::make_unique<FakeFarm>(testing::two_user_seed());
  std::shared_ptr<MemoryTokenStore> store_ = std::make_shared<MemoryTokenStore>();
  std::shared_ptr<AppContext> ctx_ = build(store_);
};

TEST_F(SignInTest, RememberedSignInSurvivesARebuiltContext) {
  auto answer = run(auth_login(*ctx_, std::string(testing::kEmail), std::string(testing::kPassword), true));
  ASSERT_TRUE(answer) << answer.error().debug();
  EXPECT_EQ(answer->dump(),
            R"({"user":{"id":42,"email":"artist@example.com","username":"artist"},"space_prefix":"users/42/",)"
            R"("credits":250.5,"features":{"ui_v2":true}})");
  EXPECT_TRUE(store_->load_access().value());
  EXPECT_TRUE(store_->load_refresh().value());
  EXPECT_EQ(ctx_->current_account->get(), (CurrentAccount{42, "users/42/"}));
  EXPECT_EQ(ctx_->recorder.owner(), "42");
  EXPECT_EQ(setting("ui_v2_last"), "1");
  EXPECT_EQ(setting("last_screen_owner"), "42");
  EXPECT_EQ(setting("realtime_owner"), "42");

  // The next launch: a new context over the same database and keyring.
  ctx_.reset();
  ctx_ = build(store_);
  EXPECT_EQ(ctx_->recorder.owner(), "42");  // primed before any service call
  EXPECT_EQ(state(), "signed_in");
  auto user = run(auth_current_user(*ctx_));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->dump(),
            R"({"user":{"id":42,"email":"artist@example.com","username":"artist"},"space_prefix":"users/42/",)"
            R"("features":{"ui_v2":true}})");
  EXPECT_EQ(farm_->calls("POST", "/auth/credentials"), 1);
}

TEST_F(SignInTest, SessionOnlySignInIsForgottenOnRestart) {
  // An earlier remembered sign-in is dropped from the store as well.
  ASSERT_TRUE(login());
  ASSERT_TRUE(login(std::string(testing::kEmail), std::string(testing::kPassword), false));
  EXPECT_EQ(store_->load_access().value(), std::nullopt);
  EXPECT_EQ(store_->load_refresh().value(), std::nullopt);
  EXPECT_EQ(state(), "signed_in");

  ctx_.reset();
  ctx_ = build(store_);
  EXPECT_EQ(state(), "signed_out");
  EXPECT_EQ(run(auth_current_user(*ctx_)).value(), nullptr);
  EXPECT_EQ(farm_->calls("GET", "/auth/profile"), 3);  // the sign-ins' own and the check; none after the restart
}

TEST_F(SignInTest, SignOutWipesEverythingEvenWithoutTheService) {
  ASSERT_TRUE(login());
  const auto token = *store_->load_access().value();
  EXPECT_EQ(run(auth_logout(*ctx_)).value(), nullptr);
  EXPECT_EQ(farm_->calls("POST", "/auth/logout"), 1);
  EXPECT_EQ(testing::raw_request("GET", farm_->api_base() + "/auth/profile", std::nullopt, token).status, 401);
  EXPECT_EQ(store_->load_access().value(), std::nullopt);
  EXPECT_EQ(store_->load_refresh().value(), std::nullopt);
  EXPECT_TRUE(ctx_->api.signed_out());
  EXPECT_EQ(ctx_->current_account->get(), std::nullopt);
  EXPECT_EQ(ctx_->recorder.owner(), std::nullopt);
  EXPECT_EQ(setting("last_screen"), "");
  EXPECT_EQ(state(), "signed_out");

  ASSERT_TRUE(login());
  farm_->fail("POST", "/auth/logout", 0);
  EXPECT_EQ(run(auth_logout(*ctx_)).value(), nullptr);
  EXPECT_EQ(store_->load_access().value(), std::nullopt);
  // And with nobody signed in at all.
  EXPECT_EQ(run(auth_logout(*ctx_)).value(), nullptr);
}

TEST_F(SignInTest, RefusedSignIns) {
  struct Case {
    std::string name;
    json fault;  // empty: no injected answer
    std::string password;
    std::string code;
    std::string message;
    std::optional<std::uint64_t> retry;
  };
  const std::string pw(testing::kPassword);
  const Case cases[] = {
      {"wrong password", {}, "nope", "auth.invalid-credentials", "login HTTP 401: invalid username or password",
       std::nullopt},
      {"lockout", {{"status", 423}, {"retry_after", 120}, {"body", {{"message", "locked"}, {"error_code", "auth.failed"}}}},
       pw, "auth.lockout", "login HTTP 423: locked", 120},
      {"second factor", {{"status", 202}, {"retry_after", 5}, {"body", {{"message", "code sent"}}}}, pw,
       "auth.mfa-required", "login HTTP 202: code sent", std::nullopt},
      {"disabled", {{"status", 400}, {"body", {{"message", "off"}, {"error_code", "auth.account_disabled"}}}}, pw,
       "auth.account-disabled", "login HTTP 400: off", std::nullopt},
      {"server", {{"status", 500}, {"raw", "<html>oops</html>"}}, pw, "auth.server-error", "login HTTP 500: ",
       std::nullopt},
      {"no token", {{"status", 200}, {"body", {{"data", {{"refresh_token", "r"}}}}}}, pw, "internal",
       "login 200 but no token in response", std::nullopt},
      {"not json", {{"status", 200}, {"raw", "welcome"}}, pw, "internal", "login: non-JSON response", std::nullopt},
  };
  for (const auto& c : cases) {
    if (!c.fault.empty()) {
      json fault = c.fault;
      fault["method"] = "POST";
      fault["path"] = "/api/v2/auth/credentials";
      farm_->control("fail", fault);
    }
    auto answer = login(std::string(testing::kEmail), c.password);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().code, c.code) << c.name;
    EXPECT_EQ(answer.error().message, c.message) << c.name;
    EXPECT_EQ(answer.error().retry_after_secs, c.retry) << c.name;
  }
  EXPECT_EQ(store_->load_access().value(), std::nullopt);
  EXPECT_EQ(state(), "signed_out");
}

// While the v2 interface is off, a failure without an answer shows its cause; once on, fixed sentences.
TEST_F(SignInTest, NoAnswerAndInternalFailuresReadAsFixedSentencesUnderV2) {
  farm_->fail("POST", "/auth/credentials", 0);
  auto dropped = login();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code, "internal");
  EXPECT_TRUE(dropped.error().message.starts_with("POST /auth/credentials: ")) << dropped.error().message;

  ASSERT_TRUE(login());  // an account with the v2 interface signed in once
  // Twice: libcurl sends once more on a fresh connection when a reused one dies before answering.
  farm_->fail("POST", "/auth/credentials", 0, 2);
  dropped = login();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), CmdError::from_literal("net.unreachable",
                                                    "Could not reach Velmora Farm. Check the internet connection and try again."));
  farm_->fail("POST", "/auth/credentials", 200, 1, {{"raw", "welcome"}});
  auto internal = login();
  ASSERT_FALSE(internal);
  EXPECT_EQ(internal.error(),
            CmdError::from_literal("internal",
                                   "Signing in did not complete. Try again; if it keeps happening, contact support."));
}

// The password goes nowhere but the service's own origin, whatever a redirect says.
TEST_F(SignInTest, PasswordNeverFollowsARedirectToAnotherOrigin) {
  FakeFarm elsewhere;
  const std::string refusal =
      "POST /auth/credentials: redirect to " + elsewhere.base() + " refused: a request body is never sent to another origin";
  for (int status : {307, 308}) {
    farm_->fail("POST", "/auth/credentials", status, 1,
                {{"headers", {{"Location", elsewhere.base() + "/steal?from=sign-in"}}}, {"body", json::object()}});
    auto answer = login();
    ASSERT_FALSE(answer) << status;
    EXPECT_EQ(answer.error(), CmdError::from_literal("internal", refusal)) << status;
  }
  // Under the v2 interface the refusal reads as any exchange without a usable answer.
  ASSERT_TRUE(login());
  farm_->fail("POST", "/auth/credentials", 307, 1,
              {{"headers", {{"Location", elsewhere.base() + "/steal"}}}, {"body", json::object()}});
  auto answer = login();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), CmdError::from_literal("net.unreachable", api::kUnreachableMessage));
  EXPECT_EQ(elsewhere.all_calls(), json::object());
  EXPECT_EQ(farm_->calls("POST", "/auth/credentials"), 4);
}

// A sign-in or profile answer that stalls ends once the stall limit passes instead of holding the command.
TEST_F(SignInTest, StalledAnswersEndTheCommands) {
  ctx_ = build(store_, 1s);
  ASSERT_TRUE(login());  // an account with the v2 interface signed in once
  farm_->control("delay", json{{"method", "POST"}, {"path", "/api/v2/auth/credentials"}, {"seconds", 30}, {"count", 1}});
  auto stalled = login();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), CmdError::from_literal("net.unreachable", api::kUnreachableMessage));

  farm_->control("delay", json{{"method", "GET"}, {"path", "/api/v2/auth/profile"}, {"seconds", 30}, {"count", 1}});
  EXPECT_EQ(run(auth_current_user(*ctx_)).value(), nullptr);
  EXPECT_TRUE(store_->load_access().value());  // no answer is not a signed-out session
}

// A sign-in answer whose body breaks off says where the sign-in failed.
TEST_F(SignInTest, BodyCutShortIsAFailedBodyRead) {
  auto [access, refresh] = farm_->sign_in();
  farm_->fail("POST", "/auth/credentials", 200, 1,
              {{"body", {{"data", {{"access_token", access}, {"refresh_token", refresh}}}}}, {"cut_body", true}});
  auto answer = login();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "internal");
  EXPECT_TRUE(answer.error().message.starts_with("login: reading the response body: POST /auth/credentials: "))
      << answer.error().message;
  EXPECT_EQ(store_->load_access().value(), std::nullopt);
  EXPECT_FALSE(ctx_->api.has_cached_session());
}

TEST_F(SignInTest, ProfileOfAnotherAccountIsRefused) {
  farm_->fail("GET", "/auth/profile", 200, 1, {{"body", {{"data", {{"id", 7}, {"space_prefix", "users/7/"}}}}}});
  auto answer = login();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "auth.account-changed");
  EXPECT_EQ(answer.error().message, "another account signed in while this sign-in completed \u2014 sign in again");
  // The new tokens stay; nothing of account 7 was taken over.
  EXPECT_TRUE(ctx_->api.has_cached_session());
  EXPECT_EQ(ctx_->current_account->get(), std::nullopt);
  EXPECT_EQ(setting("realtime_owner"), std::nullopt);
  EXPECT_EQ(state(), "signed_in");
}

TEST_F(SignInTest, SessionChecksTellOfflineFromSignedOut) {
  ASSERT_TRUE(login());
  farm_->fail("GET", "/auth/profile", 503);
  EXPECT_EQ(state(), "offline");
  farm_->fail("GET", "/auth/profile", 200, 1, {{"raw", "<html>portal</html>"}});
  EXPECT_EQ(state(), "signed_out");  // a bad answer: tokens kept
  EXPECT_TRUE(store_->load_access().value());
  farm_->fail("GET", "/auth/profile", 503);
  EXPECT_EQ(run(auth_current_user(*ctx_)).value(), nullptr);
  EXPECT_EQ(state(), "signed_in");
}

TEST_F(SignInTest, ReusedRefreshTokenSignsOut) {
  ASSERT_TRUE(login());
  const auto refresh = *store_->load_refresh().value();
  ASSERT_EQ(testing::raw_request("POST", farm_->api_base() + "/auth/refresh", json{{"refresh_token", refresh}}).status, 200);
  farm_->control("expire-tokens", json::object());

  EXPECT_EQ(state(), "signed_out");
  EXPECT_EQ(store_->load_access().value(), std::nullopt);
  EXPECT_EQ(store_->load_refresh().value(), std::nullopt);
  EXPECT_EQ(ctx_->current_account->get(), std::nullopt);
  EXPECT_EQ(run(auth_current_user(*ctx_)).value(), nullptr);
  EXPECT_EQ(farm_->calls("POST", "/auth/refresh"), 2);  // ours and the reused one
}

// A sign-in answered without a refresh token must not leave the previous account's refresh token behind: the next
// refresh would silently bring that account back.
TEST_F(SignInTest, SignInWithoutRefreshTokenNeverRefreshesWithAnEarlierOne) {
  ASSERT_TRUE(login());  // account 42, remembered with its refresh token
  auto [second_access, second_refresh] = farm_->sign_in("second@example.com", "second-password");
  farm_->fail("POST", "/auth/credentials", 200, 1, {{"body", {{"data", {{"access_token", second_access}}}}}});
  auto second = login("second@example.com", "second-password");
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second.value()["user"]["id"], 7);
  EXPECT_EQ(store_->load_access().value(), second_access);
  EXPECT_EQ(store_->load_refresh().value(), std::nullopt);

  farm_->control("expire-tokens", json::object());
  auto profile = run(ctx_->api.fetch_profile());
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().cmd()->code, "auth.expired");
  EXPECT_EQ(profile.error().cmd()->message, "no refresh token \u2014 re-login");
  EXPECT_EQ(farm_->calls("POST", "/auth/refresh"), 0);
  EXPECT_EQ(ctx_->api.cached_account_key(), "sub:7");
}

// A store whose refresh-token write fails.
class FailingRefreshStore : public MemoryTokenStore {
 public:
  Status save_refresh(std::string_view token) override {
    if (fail) return fail_with("keyring refused the refresh token");
    return MemoryTokenStore::save_refresh(token);
  }
  static Status fail_with(std::string text) { return vlx::fail(std::move(text)); }
  std::atomic<bool> fail{false};
};

TEST_F(SignInTest, HalfWrittenPairIsTakenBackOut) {
  auto store = std::make_shared<FailingRefreshStore>();
  ctx_ = build(store);
  ASSERT_TRUE(login());  // account 42 stored
  store->fail = true;
  auto second = login("second@example.com", "second-password");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "internal");
  EXPECT_EQ(second.error().message, "Signing in did not complete. Try again; if it keeps happening, contact support.");
  // Neither the new access token beside the old refresh token, nor the old pair.
  EXPECT_EQ(store->load_access().value(), std::nullopt);
  EXPECT_EQ(store->load_refresh().value(), std::nullopt);
}

// A store whose next access-token write waits until the test lets it go.
class GatedStore : public MemoryTokenStore {
 public:
  Status save_access(std::string_view token) override {
    if (hold_next.exchange(false)) {
      entered.set_value();
      released.get_future().wait();
    }
    return MemoryTokenStore::save_access(token);
  }
  std::atomic<bool> hold_next{false};
  std::promise<void> entered;
  std::promise<void> released;
};

// A refresh of the earlier session that is writing its rotated pair when a sign-in completes must neither
// overwrite nor delete the new sign-in's stored tokens.
TEST_F(SignInTest, RefreshInFlightCannotTouchANewSignInsTokens) {
  auto store = std::make_shared<GatedStore>();
  ctx_ = build(store);
  ASSERT_TRUE(login());
  farm_->control("expire-tokens", json::object());

  store->hold_next = true;
  auto refreshing = asio::co_spawn(runtime_.executor(), ctx_->api.fetch_profile(), asio::use_future);
  ASSERT_EQ(store->entered.get_future().wait_for(20s), std::future_status::ready);
  auto signing_in = asio::co_spawn(
      runtime_.executor(),
      auth_login(*ctx_, std::string(testing::kEmail), std::string(testing::kPassword), true), asio::use_future);
  // Room for the sign-in to run ahead, were it not waiting for the refresh.
  std::this_thread::sleep_for(300ms);
  store->released.set_value();

  auto profile = refreshing.get();
  EXPECT_TRUE(profile) << profile.error().chain();
  auto signed_in = signing_in.get();
  ASSERT_TRUE(signed_in) << signed_in.error().debug();
  const auto stored = store->load_access().value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(ctx_->api.cached_account_key(), "sub:42");
  EXPECT_TRUE(store->load_refresh().value());
  // The stored access token is the sign-in's, the one in use.
  auto confirm = run(ctx_->api.resolve_bearer_token());
  ASSERT_TRUE(confirm);
  EXPECT_EQ(*confirm, stored);
}

// A sign-in whose answer is still on its way when a later sign-in or a sign-out completes must not install its
// session afterwards; the service forgets the tokens it dropped.
TEST_F(SignInTest, SlowSignInCannotUndoALaterSignInOrSignOut) {
  for (const bool sign_out : {false, true}) {
    SCOPED_TRACE(sign_out ? "later sign-in, then sign-out" : "later sign-in");
    farm_->control("reset", json::object());
    farm_->hold("POST", "/auth/credentials");
    auto slow = asio::co_spawn(
        runtime_.executor(),
        auth_login(*ctx_, std::string(testing::kEmail), std::string(testing::kPassword), true), asio::use_future);
    ASSERT_TRUE(farm_->wait_held("POST", "/auth/credentials"));

    auto later = login("second@example.com", "second-password");
    ASSERT_TRUE(later) << later.error().debug();
    if (sign_out) { EXPECT_EQ(run(auth_logout(*ctx_)).value(), nullptr); }
    farm_->release("POST", "/auth/credentials");

    auto late = slow.get();
    EXPECT_FALSE(late) << "the slow sign-in was answered as signed in";
    if (!late) {
      EXPECT_EQ(late.error(),
                CmdError::from_literal("auth.account-changed",
                                       "a sign-out or a later sign-in came first \u2014 this sign-in was dropped"));
    }
    const json sign_ins = farm_->sign_ins();
    ASSERT_EQ(sign_ins.size(), 2U) << sign_ins.dump();
    for (const auto& s : sign_ins) {
      // The slow sign-in (42) is revoked; the later one (7) only when it was signed out.
      EXPECT_EQ(s["revoked"], s["user_id"] == 42 || sign_out) << sign_ins.dump();
    }
    if (sign_out) {
      EXPECT_EQ(state(), "signed_out");
      EXPECT_FALSE(ctx_->api.has_cached_session());
      EXPECT_EQ(store_->load_access().value(), std::nullopt);
      EXPECT_EQ(store_->load_refresh().value(), std::nullopt);
      EXPECT_EQ(ctx_->current_account->get(), std::nullopt);
    } else {
      EXPECT_EQ(state(), "signed_in");
      EXPECT_EQ(ctx_->api.cached_account_key(), "sub:7");
      const auto stored = store_->load_access().value();
      ASSERT_TRUE(stored);
      EXPECT_EQ(api::account_key_of_token(*stored), "sub:7");
      EXPECT_EQ(ctx_->current_account->get(), (CurrentAccount{7, "users/7/"}));
      EXPECT_EQ(ctx_->recorder.owner(), "7");
      ASSERT_TRUE(run(auth_logout(*ctx_)));
    }
  }
}

TEST_F(SignInTest, CommandRowsReadTheirArguments) {
  auto states = std::make_shared<ipc::StateRegistry>();
  states->manage(ctx_);
  ipc::Dispatcher dispatcher(command_table(), runtime_.executor(), states);
  auto call = [&](std::string name, std::string payload) {
    std::promise<std::pair<bool, json>> answered;
    ipc::Call c;
    c.name = std::move(name);
    auto parsed = ipc::parse_strict(payload);
    c.payload = ipc::JsonPayload{parsed->value, parsed->duplicates};
    c.answer = ipc::AnswerSlot([&](bool ok, json v) { answered.set_value({ok, std::move(v)}); });
    EXPECT_TRUE(dispatcher.dispatch_command(std::move(c)));
    return answered.get_future().get();
  };
  auto refused = call("auth_login", R"({"username":"artist@example.com","password":"render-farm-test","remember":"yes"})");
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second, "invalid args `remember` for command `auth_login`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(farm_->all_calls(), json::object());

  auto state_answer = call("auth_session_state", "{}");
  EXPECT_EQ(state_answer, std::make_pair(true, json("signed_out")));
  auto signed_in = call("auth_login", R"({"username":"artist@example.com","password":"render-farm-test","remember":false})");
  ASSERT_TRUE(signed_in.first) << signed_in.second.dump();
  EXPECT_EQ(signed_in.second["space_prefix"], "users/42/");
  EXPECT_EQ(call("auth_current_user", "{}").second["user"]["id"], 42);
  EXPECT_EQ(call("auth_logout", "{}"), std::make_pair(true, json(nullptr)));
  auto wrong = call("auth_login", R"({"username":"artist@example.com","password":"x","remember":false})");
  EXPECT_EQ(wrong.second, (json{{"code", "auth.invalid-credentials"}, {"message", "login HTTP 401: invalid username or password"}}));
}

}  // namespace
}  // namespace vlx::auth
