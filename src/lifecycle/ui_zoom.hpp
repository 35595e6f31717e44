// `ui_zoom_set`: the text size of the new interface, applied as the main window's web-view zoom. Nothing is
// stored; the front end keeps the choice and applies it again when its page loads.
#pragma once

#include "error.hpp"
#include "platform/shell.hpp"
#include "state/app_settings.hpp"

namespace vlx::lifecycle {

// `shell` may be null (no window shell registered), which reads as a main window that is gone.
[[nodiscard]] CmdResult<void> ui_zoom_set(const state::AppSettingsStore& settings, platform::Shell* shell,
                                          double scale);

}  // namespace vlx::lifecycle
