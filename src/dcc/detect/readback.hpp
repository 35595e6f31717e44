// The installation list: every visible dcc_installations row with its detail, the state of the submit plug-in in
// that DCC version and whether the DCC runs now. Reads the database, the plug-in registry, the plug-in folders and
// the process table; writes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "context/app_context.hpp"
#include "dcc/detect/kind.hpp"
#include "dcc/install/plugin_state.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "state/dcc_store.hpp"

namespace vlx::dcc {

// The look at one DCC version's plug-in folder (`read_plugin_state` over the context's layout by default):
// kind, the row's version, the platform text, the registry's latest version ("" when none) and the deferred rows.
using PluginProber = std::function<PluginProbe(DccKind kind, std::string_view version, std::string_view platform,
                                               std::string_view latest_version,
                                               const std::vector<state::PluginInstallLedgerRow>& deferred)>;

// What one read-back asked of the outside world, for the checks that it asks each thing once.
struct ReadBackCounts {
  std::uint64_t process_listings = 0;
  std::uint64_t registry_calls = 0;
  std::uint64_t ledger_queries = 0;
  std::uint64_t probes = 0;
};

// The visible rows with their read-back: what every detection command answers.
[[nodiscard]] Task<CmdResult<std::vector<state::InstallationView>>> list_installation_views(AppContext& ctx);
// `rows` as `DccStore::list_installations` just gave them; the answer in `order_installation_rows` order.
[[nodiscard]] Task<CmdResult<std::vector<state::InstallationView>>> read_back_installations(
    AppContext& ctx, std::vector<state::DccInstallation> rows);
// The same with the probe given, and what it asked added to `counts` when given.
[[nodiscard]] Task<CmdResult<std::vector<state::InstallationView>>> read_back_installations(
    AppContext& ctx, std::vector<state::DccInstallation> rows, PluginProber probe, ReadBackCounts* counts);

// Stable: by dcc (bytes), then version (`compare_versions`), then install_path (bytes).
void order_installation_rows(std::vector<state::InstallationView>& views);

// The renderer records of a stored renderers_json; empty for anything but a JSON array of {name, version}.
[[nodiscard]] std::vector<state::RendererInstall> read_renderers_json(std::string_view text);

}  // namespace vlx::dcc
