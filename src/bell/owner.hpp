// The bell's owner as the sign-in moves it: the in-memory owner and the stored setting bell_owner.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime.hpp"
#include "state/app_settings.hpp"
#include "state/bell_store.hpp"

namespace vlx::bell {

// Forgets the in-memory owner; while the v2 interface is on and known, also clears a stored owner of 1 or more.
// Never fails (an unreadable setting is logged).
[[nodiscard]] Task<void> check_bell_owner(state::BellStore& bell, state::AppSettingsStore& settings);

// Stores bell_owner: the id in decimal, or the empty text; a failure is logged.
[[nodiscard]] Task<void> store_bell_owner(std::optional<std::int64_t> user_id, state::AppSettingsStore& settings);

}  // namespace vlx::bell
