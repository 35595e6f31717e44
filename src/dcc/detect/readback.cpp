#include "dcc/detect/readback.hpp"

// Placeholder definitions, replaced by the read-back itself.
namespace vlx::dcc {

Task<CmdResult<std::vector<state::InstallationView>>> read_back_installations(AppContext&,
                                                                              std::vector<state::DccInstallation>) {
  co_return std::vector<state::InstallationView>{};
}

void order_installation_rows(std::vector<state::InstallationView>&) {}

}  // namespace vlx::dcc
