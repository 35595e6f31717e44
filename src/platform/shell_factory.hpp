// Builds the shell this machine can show. Defined in the window-shell target (platform/gtk/), which only the
// executables link; the library's tests build the browser shell directly.
#pragma once

#include <memory>

#include "error.hpp"
#include "platform/app_dirs.hpp"
#include "platform/shell.hpp"

namespace vlx::platform {

// The GTK window when `choose_shell_kind` says so and a display can be opened, otherwise the browser shell (with a
// warning when a display was named but could not be opened). Call on the main thread, before anything else
// touches GTK.
[[nodiscard]] Result<std::unique_ptr<Shell>> make_shell(ShellOptions options, const EnvLookup& env = process_env());

}  // namespace vlx::platform
