// The detection commands over the installations cache (dcc_installations): `dcc_detect` scans, stores what it
// found, ages out what it no longer finds and answers the installation list; `dcc_detect_cached` answers the
// stored list; `dcc_browse_for_dcc` adds a folder the user picked as a pinned row. All three only read the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "error.hpp"
#include "ipc/state_registry.hpp"
#include "runtime.hpp"
#include "state/dcc_store.hpp"

namespace vlx::dcc {

// Whole Unix seconds; the wall clock when not given (tests give their own so that two scans differ).
using UnixClock = std::function<std::int64_t()>;

// `states`: the application's state registry, handed to the management run the scan asks for (may be null).
[[nodiscard]] Task<CmdResult<std::vector<state::InstallationView>>> dcc_detect(
    AppContext& ctx, std::shared_ptr<const ipc::StateRegistry> states, UnixClock now = {});

[[nodiscard]] Task<CmdResult<std::vector<state::InstallationView>>> dcc_detect_cached(AppContext& ctx);

// `must_exist` absent counts as false: the path is then not looked at before it is stored.
[[nodiscard]] Task<CmdResult<state::InstallationView>> dcc_browse_for_dcc(AppContext& ctx, std::string dcc,
                                                                          std::string path,
                                                                          std::optional<bool> must_exist,
                                                                          UnixClock now = {});

}  // namespace vlx::dcc
