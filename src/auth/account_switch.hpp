// The account switch: after every profile answer for the signed-in session, everything in the client that belongs
// to an account moves to the profile's user (v2 flag, last screen, bell, current account, history owner, realtime
// state), once the profile is known to belong to the token in use.
#pragma once

#include <optional>
#include <string>

#include "api/records.hpp"
#include "context/app_context.hpp"
#include "runtime.hpp"

namespace vlx::auth {

struct AccountSwitch {
  // The profile is not the signed-in account's; nothing was changed.
  bool other_account = false;
  // The profile's v2 interface flag.
  bool ui_v2 = false;
};

// The owner text of a user id: its decimal digits, none without an id.
[[nodiscard]] std::optional<std::string> owner_text(std::optional<std::int64_t> user_id);

[[nodiscard]] Task<AccountSwitch> on_account_signed_in(AppContext& ctx, const api::Profile& profile);

}  // namespace vlx::auth
