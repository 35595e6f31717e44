// The clean-up of what the older standalone app of the service left in the DCCs (its own plug-in hooks and its
// uninstaller). That app never ran on this desktop, so the scan finds nothing, the clean-up has nothing to remove and
// there is no uninstaller to open. The commands read and write nothing and start no process.
#pragma once

#include "error.hpp"
#include "ipc/args.hpp"

namespace vlx::dcc {

// `dcc_legacy_scan`: {"app_uninstaller": null, "plugin_markers": []}.
[[nodiscard]] CmdResult<nlohmann::ordered_json> dcc_legacy_scan(const ipc::Invocation& inv);
// `dcc_legacy_cleanup`: {"results": [], "report": the scan of what is left}.
[[nodiscard]] CmdResult<nlohmann::ordered_json> dcc_legacy_cleanup(const ipc::Invocation& inv);
// `dcc_legacy_open_uninstaller`: always "dcc.legacy-not-found".
[[nodiscard]] CmdResult<nlohmann::ordered_json> dcc_legacy_open_uninstaller(const ipc::Invocation& inv);

}  // namespace vlx::dcc
