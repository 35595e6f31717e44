#include "transport/pause.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "race.hpp"

namespace vlx::transport {

using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct PauseGate::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  // Thread-safe: a set on any thread posts into it; only the waiting task receives.
  WakeChannel wake;
};

bool PauseGate::set(bool paused) {
  std::vector<std::shared_ptr<Waiter>> woken;
  bool old = false;
  {
    std::unique_lock lock(mutex_);
    old = std::exchange(paused_, paused);
    ++version_;
    woken.assign(waiters_.begin(), waiters_.end());
  }
  // A full wake slot already holds a wake-up the waiter has not taken yet; one is enough.
  for (const auto& waiter : woken) waiter->wake.try_send(boost::system::error_code());
  return old;
}

bool PauseGate::toggle() {
  std::vector<std::shared_ptr<Waiter>> woken;
  bool now = false;
  {
    std::unique_lock lock(mutex_);
    paused_ = !paused_;
    now = paused_;
    ++version_;
    woken.assign(waiters_.begin(), waiters_.end());
  }
  for (const auto& waiter : woken) waiter->wake.try_send(boost::system::error_code());
  return now;
}

Task<void> PauseGate::wait_change(std::uint64_t seen_version, std::chrono::nanoseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  std::list<std::shared_ptr<Waiter>>::iterator entry;
  {
    std::unique_lock lock(mutex_);
    // Registered under the same lock that a set bumps the version under: a set either came before (seen here) or
    // finds this waiter in the list.
    if (version_ != seen_version) co_return;
    entry = waiters_.insert(waiters_.end(), waiter);
  }
  // Leaves the list however the wait ends, also when the task is destroyed while it waits.
  struct Unlist {
    PauseGate* gate;
    std::list<std::shared_ptr<Waiter>>::iterator entry;
    ~Unlist() {
      std::unique_lock lock(gate->mutex_);
      gate->waiters_.erase(entry);
    }
  } unlist{this, entry};
  co_await within(timeout, waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable)));
}

namespace {

// Waits until one gate runs; the cancel flag is read before the gate on every round.
// Parameters by value: a coroutine must not hold references into its caller.
Task<PauseWait> wait_until_running(std::shared_ptr<PauseGate> gate, RunHandle cancel) {
  for (;;) {
    if (cancel.cancelled()) co_return PauseWait::Cancelled;
    const std::pair<bool, std::uint64_t> seen = gate->read();
    if (!seen.first) co_return PauseWait::Resumed;
    co_await gate->wait_change(seen.second, kPauseRecheck);
  }
}

}  // namespace

Task<PauseWait> PauseHandle::wait_resumed(std::shared_ptr<PauseGate> all_transfers, std::shared_ptr<PauseGate> run_gate,
                                          RunHandle cancel) {
  for (;;) {
    const PauseWait all = co_await wait_until_running(all_transfers, cancel);
    if (all == PauseWait::Cancelled) co_return PauseWait::Cancelled;
    const PauseWait run = co_await wait_until_running(run_gate, cancel);
    if (run == PauseWait::Cancelled) co_return PauseWait::Cancelled;
    // Paused again while the run's own gate was awaited: back to the all-transfers gate. The run gate is not read
    // a second time.
    if (!all_transfers->is_paused()) co_return PauseWait::Resumed;
  }
}

std::optional<RunHandle> ActiveRuns::insert(std::string engine_id, RunHandle handle) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = runs_.try_emplace(std::move(engine_id), handle);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(handle));
}

bool ActiveRuns::contains(std::string_view engine_id) const {
  std::lock_guard lock(mutex_);
  return runs_.find(engine_id) != runs_.end();
}

std::optional<RunHandle> ActiveRuns::remove(std::string_view engine_id) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(engine_id);
  if (it == runs_.end()) return std::nullopt;
  RunHandle handle = std::move(it->second);
  runs_.erase(it);
  return handle;
}

bool ActiveRuns::remove_if_same(std::string_view engine_id, const RunHandle& handle) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(engine_id);
  if (it == runs_.end() || !it->second.same_as(handle)) return false;
  runs_.erase(it);
  return true;
}

bool ActiveRuns::cancel(std::string_view engine_id) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(engine_id);
  if (it == runs_.end()) return false;
  it->second.cancel();
  return true;
}

std::size_t ActiveRuns::cancel_with_prefix(std::string_view prefix) {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& [id, handle] : runs_) {
    if (id.size() >= prefix.size() && std::string_view(id).starts_with(prefix)) {
      handle.cancel();
      ++n;
    }
  }
  return n;
}

std::size_t ActiveRuns::size() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

std::optional<std::vector<std::string>> ActiveRuns::try_engine_ids() const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(runs_.size());
  for (const auto& [id, handle] : runs_) ids.push_back(id);
  return ids;
}

PauseHandle::~PauseHandle() {
  if (registry_) registry_->release(engine_id_);
}

PauseHandle PauseRegistry::handle(EngineKind kind, const std::string& engine_id) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(engine_id, Entry{PauseGate::make(), kind, 0});
  ++it->second.handles;
  return PauseHandle(engine_id, shared_from_this(), it->second.gate);
}

bool PauseRegistry::contains(std::string_view engine_id, EngineKind kind) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(engine_id);
  return it != entries_.end() && it->second.kind == kind;
}

bool PauseRegistry::set_paused(std::string_view engine_id, EngineKind kind, bool paused) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(engine_id);
  if (it == entries_.end() || it->second.kind != kind) return false;
  it->second.gate->set(paused);
  return true;
}

void PauseRegistry::release(const std::string& engine_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(engine_id);
  if (it == entries_.end()) return;
  if (--it->second.handles == 0) entries_.erase(it);
}

bool ActiveRuns::insert_if_absent(std::string engine_id, RunHandle handle) {
  std::lock_guard lock(mutex_);
  return runs_.try_emplace(std::move(engine_id), std::move(handle)).second;
}

std::optional<RunHandle> ActiveRuns::find(std::string_view engine_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(engine_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vlx::transport
