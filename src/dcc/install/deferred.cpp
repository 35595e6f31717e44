#include "dcc/install/deferred.hpp"

namespace vlx::dcc {

DeferredEnv deferred_env(const AppContext& ctx, asio::thread_pool& blocking, std::shared_ptr<PluginFileOps> files) {
  return DeferredEnv{.install = InstallEnv{.store = ctx.dcc, .blocking = &blocking, .files = std::move(files)},
                     .processes = ctx.processes,
                     .home = ctx.dcc_layout ? ctx.dcc_layout->home : std::nullopt};
}

Task<Result<std::uint64_t>> apply_deferred_installs(DeferredEnv env) {
  (void)env;
  co_return std::uint64_t{0};
}

}  // namespace vlx::dcc
