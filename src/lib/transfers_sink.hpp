// The history's event hook as the application installs it.
#pragma once

#include "platform/shell.hpp"
#include "transfers/recorder.hpp"

namespace vlx::lib {

// Emits "transfers-changed" and "download-dest-unavailable" to the whole front end. The shell must outlive the
// hook (it lives for the whole process); an emit that fails is the shell's to drop.
[[nodiscard]] transfers::EventHook transfers_event_sink(platform::Shell& shell);

}  // namespace vlx::lib
