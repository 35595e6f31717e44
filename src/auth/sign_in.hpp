// Sign-in and sign-out: the commands auth_login and auth_logout, and the local sign-out that the session checks
// share with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/api_error.hpp"
#include "context/app_context.hpp"
#include "error.hpp"
#include "runtime.hpp"

namespace vlx::auth {

enum class SignOutMode : std::uint8_t {
  Logout,   // auth_logout
  Expired,  // the service says the session is gone
  Switch,   // between installing a new sign-in and reading its profile
};

// The answer of a refused sign-in: status rows first (202, 423, 429), then the body's code, then 401/422.
[[nodiscard]] CmdError login_error(std::uint16_t status, const std::optional<std::string>& error_code,
                                   std::string_view message, std::optional<std::uint64_t> retry_after);

// A failure of the sign-in request or of its profile: "no answer" and a failed refresh become fixed sentences
// while the v2 interface is on; everything else comes out as it was built.
[[nodiscard]] Task<CmdError> map_login_failure(AppContext& ctx, const api::ApiError& error);

[[nodiscard]] Task<CmdResult<void>> sign_out_local(AppContext& ctx, SignOutMode mode);
[[nodiscard]] Task<void> sign_out_after_expiry(AppContext& ctx);
void clear_current_account(AppContext& ctx);

// The front end's sign-in: answers {user, space_prefix, credits, features} (keys in that order).
[[nodiscard]] Task<CmdResult<nlohmann::ordered_json>> auth_login(AppContext& ctx, std::string username,
                                                                 std::string password, bool remember);
// Tells the service, then wipes the local session; answers null unless the local wipe failed.
[[nodiscard]] Task<CmdResult<nlohmann::json>> auth_logout(AppContext& ctx);

}  // namespace vlx::auth
