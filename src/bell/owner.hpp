// The bell's owner as the sign-in moves it: the in-memory owner cell and the stored setting bell_owner.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime.hpp"
#include "state/app_settings.hpp"
#include "state/bell_store.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::bell {

// An account signed in (a user id of 1 or more, else none): the owner cell follows at once; while the v2
// interface is on, the other accounts' items are forgotten and the owner stored. Never fails (failures are logged).
[[nodiscard]] Task<void> switch_bell_owner(AppContext& ctx, std::optional<std::int64_t> user_id);

// The session is signed out: the owner cell is emptied; while the v2 interface is on, a stored owner of 1 or
// more is cleared. Never fails (an unreadable setting is logged).
[[nodiscard]] Task<void> clear_bell_owner(state::BellStore& bell, state::AppSettingsStore& settings);

// Stores bell_owner: the id in decimal, or the empty text; a failure is logged.
[[nodiscard]] Task<void> store_bell_owner(std::optional<std::int64_t> user_id, state::AppSettingsStore& settings);

}  // namespace vlx::bell
