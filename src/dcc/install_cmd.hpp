// The plug-in commands that name one DCC version: their shared argument checks, and opening the plug-in folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dcc/detect/kind.hpp"
#include "dcc/install/operations.hpp"
#include "error.hpp"
#include "platform/dcc_layout.hpp"
#include "platform/opener.hpp"
#include "runtime.hpp"

namespace vlx::dcc {

// The kind of an exact token; anything else is "dcc.unknown" with "unknown dcc '{}'".
[[nodiscard]] CmdResult<DccKind> parse_dcc_arg(std::string_view dcc);
// 1 to 16 bytes of digit runs joined by single dots, given back unchanged; anything else is "dcc.target-unresolved"
// with "'{}' is not a DCC version (expected e.g. 2026 or 4.4)".
[[nodiscard]] CmdResult<std::string> check_version_arg(std::string_view version);

// Opens the plug-in folder of one DCC version with the default handler, or, before the plug-in is installed, the
// folder it would go into; nothing is created. Null, or "dcc.unknown", "dcc.target-unresolved", "dcc.folder-missing",
// "shell.open-failed", "internal".
[[nodiscard]] Task<CmdResult<nlohmann::json>> dcc_open_plugin_folder(
    std::shared_ptr<const platform::DccLayout> layout, asio::thread_pool& blocking, platform::Opener& opener,
    std::string dcc, std::string version);

// Installs the latest published plug-in into one DCC version: "installed", or "deferred" while the DCC runs (the
// staged install waits for the next deferred swap). `confirm` accepts a version outside the farm's window.
[[nodiscard]] Task<CmdResult<nlohmann::json>> dcc_install_plugin(PluginOpsEnv env, std::string dcc,
                                                                 std::string version, bool confirm);
// The same over whatever is installed, never confirming an unsupported version.
[[nodiscard]] Task<CmdResult<nlohmann::json>> dcc_reinstall_plugin(PluginOpsEnv env, std::string dcc,
                                                                   std::string version);
// Repairs the plug-in when it needs it: "healthy", "missing", "corrupt" or "outdated", what was found.
[[nodiscard]] Task<CmdResult<nlohmann::json>> dcc_repair_plugin(PluginOpsEnv env, std::string dcc,
                                                                std::string version);

// Removes the plug-in of one DCC version and stops managing it: the uninstall report. "dcc.running" while the DCC
// runs (nothing is removed), "dcc.unknown", "dcc.target-unresolved", "internal".
[[nodiscard]] Task<CmdResult<nlohmann::ordered_json>> dcc_uninstall_plugin(PluginOpsEnv env, std::string dcc,
                                                                           std::string version);

}  // namespace vlx::dcc
