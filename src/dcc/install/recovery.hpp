// Installs a crash cut short. Every install goes through a ledger row before anything on disk moves, so a row
// left in a state before the end (planned, downloaded, staged, swapping, swapped) is an install that was
// interrupted: recovery puts the old folder back from the row's backup, removes its staging folder and records
// the row failed with "recovered from crash — install was interrupted", so that the plug-in shows for repair.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dcc/install/deferred.hpp"
#include "error.hpp"
#include "runtime.hpp"

namespace vlx::dcc {

inline constexpr std::string_view kRecoveredText = "recovered from crash \u2014 install was interrupted";

// Rolls back every interrupted row, each under its folder's lock; the number of interrupted rows found, or the
// error of listing them ("recover incomplete").
[[nodiscard]] Task<Result<std::uint64_t>> recover_on_startup(InstallEnv env);
// Recovery, then the deferred swaps: recovered + applied, or the first error (a recovery error skips the swaps).
[[nodiscard]] Task<Result<std::uint64_t>> resume_installs(DeferredEnv env);
// Recovery, then the deferred swaps only when `apply_deferred`: (recovered, applied).
[[nodiscard]] Task<Result<std::pair<std::uint64_t, std::uint64_t>>> recover_and_finish(DeferredEnv env,
                                                                                      bool apply_deferred);

// Drives the task that `start` makes to completion from a thread of `pool` that blocks on it (the task itself runs
// on the calling coroutine's executor). A job that dies instead of answering fails with "{task}: {its failure}".
template <typename Fn>
Task<typename std::invoke_result_t<Fn>::value_type> drive_on_blocking(asio::thread_pool& pool, std::string task,
                                                                      Fn start) {
  using R = typename std::invoke_result_t<Fn>::value_type;
  auto ex = co_await asio::this_coro::executor;
  auto job = [ex, start = std::move(start)]() mutable { return block_on(ex, start()); };
  std::optional<R> done;
  std::exception_ptr died;
  try {
    done.emplace(co_await spawn_blocking(pool, std::move(job)));
  } catch (...) {
    died = std::current_exception();
  }
  if (died) co_return R(fail(fmt::format("{}: {}", task, panic_text(died))));
  co_return std::move(*done);
}

// The command: `resume_installs` driven on a thread of the blocking pool; the count as a JSON number.
[[nodiscard]] Task<CmdResult<nlohmann::json>> dcc_install_resume_all(DeferredEnv env);

}  // namespace vlx::dcc
