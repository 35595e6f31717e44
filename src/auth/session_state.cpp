/*
 * Answers the session checks by first asking whether a session exists at all and then requesting
 * the profile. A profile goes through on_account_signed_in before the answer is given, so
 * account-bound state has been moved by then. Failures are sorted by error code: a session that is
 * gone is wiped locally, and other failures leave the stored tokens alone. auth_session_state
 * reports the state as a word and auth_current_user reports the user or null.
 */
#include "auth/session_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "api/errors.hpp"
#include "auth/account_switch.hpp"
#include "auth/sign_in.hpp"
#include "bell/owner.hpp"
#include "log.hpp"
#include "race.hpp"

namespace vlx::auth {

using nlohmann::json;
using nlohmann::ordered_json;

bool is_session_gone_code(std::string_view code) { return code == "auth.expired" || code == "auth.reuse-detected"; }

namespace {

// The signed-out path of both checks: only the bell's and the history's owners are reset.
Task<void> forget_owners(AppContext& ctx) {
  co_await bell::clear_bell_owner(*ctx.bell, *ctx.settings);
  transfers::set_signed_in_owner(ctx.recorder, std::nullopt, false);
}

// Takes the client by value, so the coroutine holds its own copy while it is suspended. The error
// codes made here decide what auth_session_state answers.
Task<CmdResult<api::Profile>> probe_profile(api::ApiClient client) {
  auto answer = co_await client.get("/auth/profile", {}, true);
  if (!answer) co_return tl::unexpected(api::cmd_error_from_request_error(answer.error()));
  const std::uint16_t status = answer->status;
  if (status < 200 || status > 299) {
    const json body = api::json_or_null(answer->body);
    // Server failures get their own code before the general mapping: a 503 becomes
    // "api.server-error", which the caller reports as "offline" rather than signed out.
    if (status >= 500 && status <= 599) {
      co_return tl::unexpected(
          CmdError::make("api.server-error", fmt::format("HTTP {}: {}", status, api::error_message_of(body))));
    }
    co_return tl::unexpected(api::api_error_from_response(status, body));
  }
  auto parsed = ipc::parse_strict(answer->body);
  if (parsed) {
    std::string pointer;
    const json& payload = api::detail::payload_of(parsed->value, pointer);
    auto profile = api::decode<api::Profile>(api::JsonIn{payload, pointer, parsed->duplicates});
    if (profile) co_return std::move(*profile);
  }
  // Reached both when the body is not valid JSON and when it does not decode as a profile.
  co_return tl::unexpected(CmdError::make("api.bad-response", fmt::format("profile HTTP {}", status)));
}

}  // namespace

Task<CmdResult<json>> auth_session_state(AppContext& ctx) {
  auto absent = co_await api::session_absent(ctx.api);
  if (!absent) co_return tl::unexpected(std::move(absent.error()));
  if (*absent) {
    co_await forget_owners(ctx);
    co_return json("signed_out");
  }

  // An empty race result means the deadline passed; it is turned into "net.unreachable" and so
  // ends as "offline".
  auto raced = co_await within(kProfileProbeDeadline, probe_profile(ctx.api));
  CmdResult<api::Profile> probed =
      raced ? std::move(*raced)
            : CmdResult<api::Profile>(tl::unexpected(CmdError::from_literal("net.unreachable", api::kUnreachableMessage)));

  if (probed) {
    const AccountSwitch switched = co_await on_account_signed_in(ctx, *probed);
    // A profile of another account changed nothing, so it cannot confirm this session, yet it does
    // not end it either.
    co_return json(switched.other_account ? "offline" : "signed_in");
  }
  const std::string& code = probed.error().code;
  // Only these codes wipe the tokens. The answer waits for the wipe, so the front end hears
  // "signed_out" after it is done.
  if (is_session_gone_code(code)) {
    co_await sign_out_after_expiry(ctx);
    co_return json("signed_out");
  }
  if (code == "auth.refresh-failed" || code == "api.server-error" || code == "net.unreachable") {
    VLX_DEBUG_F(log::fields("code", code), "auth_session_state: farm did not answer \u2014 offline");
    co_return json("offline");
  }
  // What remains, such as "api.bad-response", answers "signed_out" without a wipe, so a later
  // check can still find the session.
  VLX_DEBUG_F(log::fields("code", code), "auth_session_state: not signed in (tokens kept)");
  co_return json("signed_out");
}

Task<CmdResult<ordered_json>> auth_current_user(AppContext& ctx) {
  auto absent = co_await api::session_absent(ctx.api);
  if (!absent) co_return tl::unexpected(std::move(absent.error()));
  if (*absent) {
    co_await forget_owners(ctx);
    co_return ordered_json(nullptr);
  }
  auto profile = co_await ctx.api.fetch_profile();
  if (!profile) {
    // cmd() is null when the failure carries no coded error, so it is tested before the code is
    // read. Whatever the failure, the answer is null, not an error.
    const CmdError* cmd = profile.error().cmd();
    if (cmd && is_session_gone_code(cmd->code)) co_await sign_out_after_expiry(ctx);
    co_return ordered_json(nullptr);
  }
  const AccountSwitch switched = co_await on_account_signed_in(ctx, *profile);
  if (switched.other_account) co_return ordered_json(nullptr);
  ordered_json answer = ordered_json::object();
  answer["user"] = api::user_answer(profile->user);
  answer["space_prefix"] = profile->space_prefix;
  answer["features"] = ordered_json{{"ui_v2", switched.ui_v2}};
  co_return answer;
}

}  // namespace vlx::auth
