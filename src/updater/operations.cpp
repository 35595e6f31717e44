/*
 * Connects the page's updater operations to the shared `Updater`. Each handler fetches its state
 * and channel by position, awaits the updater and turns a failure into a `CmdError`. Downloads
 * take the offer remembered by an earlier `check`, so the page supplies neither address nor
 * signature. Installing goes through the blocking pool.
 */
#include "updater/operations.hpp"

#include "runtime.hpp"
#include "updater/updater.hpp"

namespace vlx::updater {
namespace {

using ipc::Invocation;
using nlohmann::json;

tl::unexpected<CmdError> refused(Error error) { return tl::unexpected(CmdError::from_error(std::move(error))); }

// Works on a copy of the offer. The updater keeps its own, so a failed download can be tried again
// without another check.
Result<UpdateInfo> offer_of(const Updater& updater) {
  auto offer = updater.offered();
  if (!offer) return fail(CmdError::make("updater.failed", "no update has been offered; check for updates first"));
  return std::move(*offer);
}

// Captures the channel by value, because the callback is used while the download is suspended and
// must not depend on the caller's reference.
Updater::OnEvent forward_to(const ipc::Channel& channel) {
  return [channel](const json& event) { channel.send(event); };
}

// The install copies the verified bytes and syncs them to disk: file work, kept off the runtime's threads.
Task<Status> install_on(asio::thread_pool& pool, std::shared_ptr<Updater> updater) {
  // The captured shared_ptr keeps the updater alive while a pool thread runs the install.
  auto work = [updater] { return updater->install(); };
  co_return co_await spawn_blocking(pool, std::move(work));
}

Task<CmdResult<ipc::ordered_json>> check_op(Invocation inv) {
  auto updater = inv.state<Updater>(0);
  auto offer = co_await updater->check();
  if (!offer) co_return refused(std::move(offer.error()));
  // No newer version is a successful answer of null, not an error.
  co_return *offer ? ipc::ordered_json((*offer)->to_json()) : ipc::ordered_json(nullptr);
}

Task<CmdResult<ipc::ordered_json>> download_op(Invocation inv) {
  auto updater = inv.state<Updater>(0);
  auto offer = offer_of(*updater);
  if (!offer) co_return refused(std::move(offer.error()));
  auto on_event = forward_to(inv.channel(1));
  auto done = co_await updater->download(std::move(*offer), std::move(on_event));
  if (!done) co_return refused(std::move(done.error()));
  co_return json(nullptr);
}

Task<CmdResult<ipc::ordered_json>> install_op(Invocation inv) {
  auto updater = inv.state<Updater>(0);
  auto pool = inv.state<BlockingPool>(1);
  auto done = co_await install_on(*pool->pool, updater);
  if (!done) co_return refused(std::move(done.error()));
  co_return json(nullptr);
}

Task<CmdResult<ipc::ordered_json>> download_and_install_op(Invocation inv) {
  auto updater = inv.state<Updater>(0);
  auto pool = inv.state<BlockingPool>(1);
  auto offer = offer_of(*updater);
  if (!offer) co_return refused(std::move(offer.error()));
  auto on_event = forward_to(inv.channel(2));
  auto downloaded = co_await updater->download(std::move(*offer), std::move(on_event));
  if (!downloaded) co_return refused(std::move(downloaded.error()));
  // Reached only after the download has verified its bytes; `install` takes them from the updater,
  // not from this handler.
  auto installed = co_await install_on(*pool->pool, updater);
  if (!installed) co_return refused(std::move(installed.error()));
  co_return json(nullptr);
}

}  // namespace

std::vector<ipc::CommandRow> operation_rows() {
  using namespace ipc::arg;
  // The order of the arguments in a row is a contract with its handler: `download_and_install_op`
  // reads the updater at 0, the pool at 1 and the channel at 2. Reordering a row means changing
  // those indexes too.
  return {
      {"updater.check", {state<Updater>("updater")}, nullptr, &check_op},
      {"updater.download", {state<Updater>("updater"), channel("onEvent")}, nullptr, &download_op},
      {"updater.install", {state<Updater>("updater"), state<BlockingPool>("pool")}, nullptr, &install_op},
      {"updater.download_and_install",
       {state<Updater>("updater"), state<BlockingPool>("pool"), channel("onEvent")},
       nullptr,
       &download_and_install_op},
  };
}

}  // namespace vlx::updater
