// The installation list: every visible dcc_installations row with its detail, the state of the submit plug-in in
// that DCC version and whether the DCC runs now. Reads the database, the plug-in registry, the plug-in folders and
// the process table; writes nothing.
#pragma once

#include <vector>

#include "context/app_context.hpp"
#include "error.hpp"
#include "runtime.hpp"
#include "state/dcc_store.hpp"

namespace vlx::dcc {

// `rows` as `DccStore::list_installations` just gave them; the answer in `order_installation_rows` order.
[[nodiscard]] Task<CmdResult<std::vector<state::InstallationView>>> read_back_installations(
    AppContext& ctx, std::vector<state::DccInstallation> rows);

// Stable: by dcc (bytes), then version (`compare_versions`), then install_path (bytes).
void order_installation_rows(std::vector<state::InstallationView>& views);

}  // namespace vlx::dcc
