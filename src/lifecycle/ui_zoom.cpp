#include "lifecycle/ui_zoom.hpp"

#include <cmath>

#include <fmt/format.h>

namespace vlx::lifecycle {

CmdResult<void> ui_zoom_set(const state::AppSettingsStore& settings, platform::Shell* shell, double scale) {
  if (!settings.ui_v2_cached_on()) {
    return tl::unexpected(CmdError::from_literal("settings.zoom-ui-v2-off", "text size is part of the new App only"));
  }
  // The argument is a factor; the message speaks in percent, as the settings screen does.
  constexpr double kAllowed[] = {1.0, 1.5, 2.0};
  bool allowed = false;
  for (double a : kAllowed) allowed = allowed || std::fabs(scale - a) <= 1e-9;
  if (!allowed) {
    return tl::unexpected(
        CmdError::make("settings.invalid-zoom", fmt::format("zoom {} is not one of 100 / 150 / 200 %", scale)));
  }
  if (shell == nullptr) return tl::unexpected(CmdError::from_literal("settings.zoom", "the main window is gone"));
  if (auto set = shell->set_zoom(scale); !set) {
    return tl::unexpected(CmdError::make("settings.zoom", set.error().chain()));
  }
  return {};
}

}  // namespace vlx::lifecycle
