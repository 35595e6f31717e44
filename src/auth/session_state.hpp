// The session checks of the front end: auth_session_state (signed in, signed out, or the service cannot tell) and
// auth_current_user (who is signed in). Both confirm a session through the profile and the account switch, and
// sign out locally when the service says the session is gone for good.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "error.hpp"
#include "runtime.hpp"

namespace vlx::auth {

// The codes with which the service says the session is gone.
[[nodiscard]] bool is_session_gone_code(std::string_view code);

inline constexpr std::chrono::seconds kProfileProbeDeadline{30};

// "signed_in", "signed_out" or "offline"; an error only when the keychain cannot be read.
[[nodiscard]] Task<CmdResult<nlohmann::json>> auth_session_state(AppContext& ctx);
// null, or {user, space_prefix, features}; an error only when the keychain cannot be read.
[[nodiscard]] Task<CmdResult<nlohmann::ordered_json>> auth_current_user(AppContext& ctx);

}  // namespace vlx::auth
