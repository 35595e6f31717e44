#include "auth/sign_in.hpp"

#include <cmath>

#include <fmt/format.h>

#include "api/errors.hpp"
#include "auth/account_switch.hpp"
#include "bell/owner.hpp"
#include "ipc/json_read.hpp"
#include "last_screen.hpp"
#include "log.hpp"
#include "ui_flag.hpp"

namespace vlx::auth {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kRefreshFailedSentence = "Could not renew the session with Velmora Farm. Try again in a moment.";
constexpr std::string_view kInternalSentence =
    "Signing in did not complete. Try again; if it keeps happening, contact support.";

// An internal failure reads as one fixed sentence while the v2 interface is on.
Task<CmdError> sign_in_fixed_sentence(AppContext& ctx, CmdError error) {
  if (error.code != "internal") co_return error;
  if (!(co_await read_ui_v2_flag(*ctx.settings)).on()) co_return error;
  VLX_WARN_F(log::fields("error", error.message), "auth_login: internal (v2 fixed sentence)");
  co_return CmdError::from_literal("internal", kInternalSentence);
}

// Both stored tokens go, whatever fails (a delete of a missing item counts as done).
Status clear_stored(auth::TokenStore& store) {
  (void)store.clear_access();
  (void)store.clear_refresh();
  return {};
}

// Writes the new pair as one step: the stored refresh token always belongs to the stored access token. A sign-in
// without a refresh token clears the stored one, and a failed write takes both entries out again, so an earlier
// account's refresh token can never be paired with the new access token.
Status store_pair(auth::TokenStore& store, const std::string& access, const std::optional<std::string>& refresh) {
  Status written = store.save_access(access);
  if (written) written = refresh ? store.save_refresh(*refresh) : store.clear_refresh();
  if (!written) (void)clear_stored(store);
  return written;
}

struct TokenPair {
  std::string access;
  std::optional<std::string> refresh;
};

// Steps 1 to 5: the credentials request and its answer.
Task<tl::expected<TokenPair, api::ApiError>> request_tokens(AppContext& ctx, std::string username,
                                                            std::string password) {
  json body = {{"username", std::move(username)}, {"password", std::move(password)}};
  auto answer = co_await ctx.api.post_json("/auth/credentials", std::move(body), false);
  if (!answer && answer.error().transport() == http::TransportKind::Body) {
    co_return api::api_fail(std::move(answer.error()).context("login: reading the response body"));
  }
  if (!answer) co_return api::api_fail(std::move(answer.error()));
  const auto retry_after = api::retry_after_secs(answer->headers);
  if (answer->status != 200) {
    const json parsed = api::json_or_null(answer->body);
    const std::string message = api::error_message_of(parsed);
    VLX_DEBUG_F(log::fields("status", answer->status, "message", message), "auth: login non-200");
    co_return api::api_fail(login_error(answer->status, api::error_code_of(parsed), message, retry_after));
  }
  auto parsed = ipc::parse_strict(answer->body);
  if (!parsed) co_return api::api_fail(Error::msg("login: non-JSON response"));
  auto access = api::extract_token(parsed->value, {"token", "access_token"});
  if (!access) co_return api::api_fail(Error::msg("login 200 but no token in response"));
  auto refresh = api::extract_token(parsed->value, {"refresh_token"});
  VLX_DEBUG_F(log::fields("status", answer->status, "token_bytes", access->size(), "has_refresh", refresh.has_value()),
              "auth: login 200, token extracted from envelope");
  co_return TokenPair{std::move(*access), std::move(refresh)};
}

// Tokens this sign-in received but does not keep are signed out on the service, so that their refresh token
// cannot stay valid there with nobody holding it. The pair is not the session's, so its access token goes as the
// bearer itself (no token lookup, no refresh); the outcome does not change the sign-in's answer.
Task<void> revoke_dropped_tokens(AppContext& ctx, const std::string& access) {
  api::ApiRequest request;
  request.method = api::ApiMethod::Post;
  request.authenticated = false;
  request.path = "/auth/logout";
  request.headers = {{"Authorization", "Bearer " + access}};
  request.body = json::object();
  (void)co_await ctx.api.send(std::move(request));
  VLX_DEBUG("auth_login: dropped tokens signed out on the service");
}

CmdError superseded_sign_in() {
  return CmdError::from_literal("auth.account-changed",
                                "a sign-out or a later sign-in came first \u2014 this sign-in was dropped");
}

Task<CmdResult<ordered_json>> sign_in(AppContext& ctx, std::string username, std::string password, bool remember) {
  const std::uint64_t turn = ctx.sign_in_turns->take();
  auto tokens = co_await request_tokens(ctx, std::move(username), std::move(password));
  if (!tokens) co_return tl::unexpected(co_await map_login_failure(ctx, tokens.error()));

  // Why the new pair was not installed; it is then revoked once the gate is free again.
  std::optional<CmdError> dropped;
  {
    // A refresh in flight belongs to the earlier session: it must finish (or give up) before the new pair is
    // stored and installed, or its own keychain write and clean-up would overwrite or delete the new pair.
    auto hold = co_await ctx.api.refresh_gate()->gate->lock();
    auto store = ctx.token_store;
    Status kept;
    if (!ctx.sign_in_turns->is_latest(turn)) {
      dropped = superseded_sign_in();
    } else if (remember) {
      auto write = [store, access = tokens->access, refresh = tokens->refresh] {
        return store_pair(*store, access, refresh);
      };
      kept = co_await ctx.api.keychain(std::move(write));
      if (kept) VLX_DEBUG("auth_login: keychain write ok (remember)");
    } else {
      auto clear = [store] { return clear_stored(*store); };
      kept = co_await ctx.api.keychain(std::move(clear));
      if (kept) VLX_DEBUG("auth_login: session-only (keychain cleared, RAM tokens)");
    }
    if (!kept) dropped = CmdError::from_error(std::move(kept.error()));
    if (!dropped) {
      // The choice belongs to the session it is installed with: a refused sign-in leaves the earlier session's
      // choice, so a session-only session never starts writing its refreshed tokens to the keychain.
      const bool installed = ctx.sign_in_turns->install_if_latest(turn, [&] {
        ctx.api.exchange_remember(remember);
        ctx.api.install_session(tokens->access, tokens->refresh);
      });
      if (!installed) {
        dropped = superseded_sign_in();
        // The pair just written belongs to nobody now.
        if (remember) (void)co_await ctx.api.keychain([store] { return clear_stored(*store); });
      }
    }
  }
  if (dropped) {
    co_await revoke_dropped_tokens(ctx, tokens->access);
    co_return tl::unexpected(std::move(*dropped));
  }

  (void)co_await sign_out_local(ctx, SignOutMode::Switch);

  auto profile = co_await ctx.api.fetch_profile();
  if (!profile) co_return tl::unexpected(co_await map_login_failure(ctx, profile.error()));
  VLX_DEBUG_F(log::fields("space_prefix", profile->space_prefix), "auth_login: profile ok");

  const AccountSwitch switched = co_await on_account_signed_in(ctx, *profile);
  if (switched.other_account) {
    co_return tl::unexpected(CmdError::from_literal(
        "auth.account-changed", "another account signed in while this sign-in completed \u2014 sign in again"));
  }

  ordered_json answer = ordered_json::object();
  answer["user"] = api::user_answer(profile->user);
  answer["space_prefix"] = profile->space_prefix;
  answer["credits"] = profile->credits && std::isfinite(*profile->credits) ? ordered_json(*profile->credits)
                                                                           : ordered_json(nullptr);
  answer["features"] = ordered_json{{"ui_v2", switched.ui_v2}};
  co_return answer;
}

}  // namespace

CmdError login_error(std::uint16_t status, const std::optional<std::string>& error_code, std::string_view message,
                     std::optional<std::uint64_t> retry_after) {
  const std::string text = fmt::format("login HTTP {}: {}", status, message);
  auto with = [&](std::string_view code) { return CmdError::make(code, text); };
  if (status == 202) return with("auth.mfa-required");
  if (status == 423) {
    auto error = with("auth.lockout");
    error.retry_after_secs = retry_after;
    return error;
  }
  if (status == 429) {
    auto error = with("auth.throttled");
    error.retry_after_secs = retry_after;
    return error;
  }
  if (error_code == "auth.failed") return with("auth.invalid-credentials");
  if (error_code == "auth.account_disabled") return with("auth.account-disabled");
  if (error_code == "auth.account_not_verified") return with("auth.account-not-verified");
  if (status == 401 || status == 422) return with("auth.invalid-credentials");
  return with("auth.server-error");
}

Task<CmdError> map_login_failure(AppContext& ctx, const api::ApiError& error) {
  std::optional<CmdError> candidate;
  const CmdError* cmd = error.cmd();
  const auto transport = error.transport();
  if (!cmd && transport && *transport != http::TransportKind::Build && *transport != http::TransportKind::Decode) {
    candidate = CmdError::from_literal("net.unreachable", api::kUnreachableMessage);
  } else if (cmd && cmd->code == "auth.refresh-failed") {
    candidate = CmdError::from_literal("auth.refresh-failed", kRefreshFailedSentence);
  }
  if (!candidate) co_return CmdError::from_error(error.error());
  if (!(co_await read_ui_v2_flag(*ctx.settings)).on()) co_return CmdError::from_error(error.error());
  VLX_WARN_F(log::fields("error", error.chain()), "auth_login: no answer / refresh-failed (v2 fixed sentence)");
  co_return std::move(*candidate);
}

void clear_current_account(AppContext& ctx) { ctx.current_account->set(std::nullopt); }

Task<CmdResult<void>> sign_out_local(AppContext& ctx, SignOutMode mode) {
  switch (mode) {
    case SignOutMode::Logout: {
      Status wiped = co_await ctx.api.sign_out_wipe();
      clear_current_account(ctx);
      co_await forget_last_screen(*ctx.settings);
      co_await bell::clear_bell_owner(*ctx.bell, *ctx.settings);
      transfers::set_signed_in_owner(ctx.recorder, std::nullopt, false);
      if (!wiped) co_return tl::unexpected(CmdError::from_error(std::move(wiped.error())));
      co_return CmdResult<void>{};
    }
    case SignOutMode::Expired:
      co_await bell::clear_bell_owner(*ctx.bell, *ctx.settings);
      co_await forget_last_screen(*ctx.settings);
      clear_current_account(ctx);
      transfers::set_signed_in_owner(ctx.recorder, std::nullopt, false);
      (void)co_await ctx.api.sign_out_wipe();
      co_return CmdResult<void>{};
    case SignOutMode::Switch:
      clear_current_account(ctx);
      co_await bell::clear_bell_owner(*ctx.bell, *ctx.settings);
      transfers::set_signed_in_owner(ctx.recorder, std::nullopt, false);
      co_return CmdResult<void>{};
  }
  co_return CmdResult<void>{};
}

Task<void> sign_out_after_expiry(AppContext& ctx) { (void)co_await sign_out_local(ctx, SignOutMode::Expired); }

Task<CmdResult<ordered_json>> auth_login(AppContext& ctx, std::string username, std::string password,
                                         bool remember) {
  auto answer = co_await sign_in(ctx, std::move(username), std::move(password), remember);
  if (answer) co_return answer;
  co_return tl::unexpected(co_await sign_in_fixed_sentence(ctx, std::move(answer.error())));
}

Task<CmdResult<json>> auth_logout(AppContext& ctx) {
  // A sign-in still on its way started before this sign-out: it must not install its session afterwards.
  (void)ctx.sign_in_turns->take();
  // The service is told when it can be; the local sign-out never depends on it.
  (void)co_await ctx.api.post_json("/auth/logout", json::object(), true);
  auto local = co_await sign_out_local(ctx, SignOutMode::Logout);
  if (!local) co_return tl::unexpected(std::move(local.error()));
  co_return json(nullptr);
}

}  // namespace vlx::auth
