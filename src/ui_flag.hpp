// The v2 interface flag: whether the last signed-in account uses the version-2 interface, as stored.
#pragma once

#include <nlohmann/json.hpp>

#include "runtime.hpp"
#include "state/app_settings.hpp"

namespace vlx {

struct UiV2Flag {
  bool ui_v2 = false;
  bool known = false;  // a value is stored (an account has signed in)

  // {"ui_v2", "known"}, in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const { return {{"ui_v2", ui_v2}, {"known", known}}; }
  [[nodiscard]] bool on() const { return ui_v2 && known; }

  friend bool operator==(const UiV2Flag&, const UiV2Flag&) = default;
};

// Setting ui_v2_last; an unreadable setting is logged and reads as unknown.
[[nodiscard]] Task<UiV2Flag> read_ui_v2_flag(state::AppSettingsStore& settings);

}  // namespace vlx
