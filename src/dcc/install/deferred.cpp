#include "dcc/install/deferred.hpp"

namespace vlx::dcc {

// Nothing is staged yet: the install pipeline that leaves deferred installs behind comes with the plug-in
// installer, and with it the swap. Until then no row is ever applied.
Task<Result<std::uint64_t>> apply_deferred_installs(std::shared_ptr<state::DccStore> store) {
  (void)store;
  co_return std::uint64_t{0};
}

}  // namespace vlx::dcc
