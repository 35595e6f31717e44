// Plug-in installs that were staged while their DCC ran, and are swapped in once it has closed.
#pragma once

#include <cstdint>
#include <memory>

#include "error.hpp"
#include "runtime.hpp"
#include "state/dcc_store.hpp"

namespace vlx::dcc {

// Swaps in every deferred install whose DCC no longer runs; answers how many were applied, or the error of
// reading the deferred rows. Callers drive it to completion on a thread of the blocking pool.
[[nodiscard]] Task<Result<std::uint64_t>> apply_deferred_installs(std::shared_ptr<state::DccStore> store);

}  // namespace vlx::dcc
