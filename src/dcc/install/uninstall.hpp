// Removing the submit plug-in from one DCC version: the staged install and its marker, the pointer files, the
// plug-in folder, the backups the ledger names; the folder's ledger rows become uninstalled and the installation
// is no longer managed, so that the automatic management does not put the plug-in back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "dcc/detect/kind.hpp"
#include "dcc/install/pipeline.hpp"
#include "dcc/install/target.hpp"
#include "error.hpp"
#include "runtime.hpp"

namespace vlx::dcc {

struct UninstallReport {
  bool plugin_dir_removed = false;
  std::uint64_t pointers_removed = 0;
  bool staged_removed = false;
  bool marker_removed = false;
  std::uint64_t backups_removed = 0;
  std::uint64_t ledger_rows = 0;
  std::uint64_t unmanaged_rows = 0;

  friend bool operator==(const UninstallReport&, const UninstallReport&) = default;
};
// The command's answer: the fields as members in declared order.
[[nodiscard]] nlohmann::ordered_json uninstall_report_json(const UninstallReport& report);
// "UninstallReport { plugin_dir_removed: true, pointers_removed: 1, ... }"
[[nodiscard]] std::string uninstall_report_debug(const UninstallReport& report);

// Under the folder's lock. Every folder goes by one rename to a trash name and is then deleted, so a kill half-way
// never leaves half a folder under its own name. The first failure ends it ("remove staged {}", "remove marker {}",
// "remove pointer {}", "remove plugin dir {}", "remove backup {}", or a ledger statement's error).
[[nodiscard]] Task<Result<UninstallReport>> uninstall_plugin(InstallEnv env, DccKind kind, std::string version,
                                                             PluginTarget target);

// "dcc.running", "{} is running — close it, then uninstall", params {"app"}.
[[nodiscard]] CmdError running_guard_error(DccKind kind);

}  // namespace vlx::dcc
