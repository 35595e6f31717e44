// Automatic plug-in management: the runs that install, update and repair the submit plug-in in the DCC versions
// the user lets the client manage, and the requests that start them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "ipc/state_registry.hpp"

namespace vlx::dcc {

// Why a run happens, in declared order.
enum class AutoManageTrigger : std::uint8_t { AppStart, Interval, AfterScan, ToggleOn, UpdateAll, Remanage };

// "app_start", "interval", "after_scan", "toggle_on", "update_all", "remanage".
[[nodiscard]] std::string_view auto_manage_trigger_token(AutoManageTrigger trigger);

// Asks for a run in the background and returns at once; `states` is the application's state registry (may be
// null in tests that run a command without one).
void spawn_auto_manage(std::shared_ptr<const ipc::StateRegistry> states, AutoManageTrigger trigger);

}  // namespace vlx::dcc
