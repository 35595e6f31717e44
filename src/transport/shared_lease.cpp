/*
 * Counts the runs in this process that share one project prefix, so that they use one upload lease
 * between them and the last of them gives it back. `acquire` hands out a guard carrying the
 * prefix's slot and project lock, and releasing that guard takes its share off the count. While
 * runs are active, the heartbeat loop reads the token from the slot and renews it at the service
 * and then in the lease book. At the end, `give_back_lease_after_run` or the destructor of
 * `PluginLeaseGuard` asks whether its guard is the last holder, which has to happen before that
 * guard is released.
 */
#include "transport/shared_lease.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "race.hpp"
#include "storage/object_key.hpp"
#include "transport/lease_book.hpp"

namespace vlx::transport {

// ---- the registry ----

bool roots_overlap(std::string_view a, std::string_view b) {
  // Equal roots leave here, so two different roots of the same length fail `starts_with` below and
  // the index after it stays in range.
  if (a == b) return true;
  const std::string_view shorter = a.size() < b.size() ? a : b;
  const std::string_view longer = a.size() < b.size() ? b : a;
  // The byte after the shorter root must be a slash, so "docs" overlaps "docs/a" but not "docs2".
  // Roots therefore have to come without a trailing slash.
  return longer.starts_with(shorter) && longer[shorter.size()] == '/';
}

// The prefix is normalised first, so spellings with and without the trailing slash share one
// entry. An empty root counts as a holder but is neither compared nor recorded.
SharedLeaseGuard SharedLeaseRegistry::acquire(std::string_view project_prefix, std::string_view root) {
  std::string prefix = storage::with_trailing_slash(project_prefix);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(prefix);
  if (it == entries_.end()) {
    it = entries_.emplace(prefix, Entry{}).first;
    if (book_) it->second.lease = std::make_shared<LeaseSlot>(book_);
  }
  Entry& entry = it->second;
  bool overlap = false;
  if (!root.empty()) {
    // The new root is compared before it is added, or it would overlap with itself. Only the later
    // guard learns of the overlap; guards handed out earlier keep their answer.
    for (const auto& holder : entry.holders) {
      if (roots_overlap(holder, root)) {
        overlap = true;
        break;
      }
    }
    entry.holders.emplace_back(root);
  }
  entry.count += 1;
  return SharedLeaseGuard(std::move(prefix), std::string(root), shared_from_this(), entry.lease, entry.project_lock,
                          overlap);
}

std::uint64_t SharedLeaseRegistry::holder_count(std::string_view project_prefix) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(storage::with_trailing_slash(project_prefix));
  return it == entries_.end() ? 0 : it->second.count;
}

// Takes effect for entries created from now on; a prefix already held keeps the slot it has.
void SharedLeaseRegistry::keep_leases_in(std::shared_ptr<LeaseBook> book) {
  std::lock_guard lock(mutex_);
  book_ = std::move(book);
}

void SharedLeaseRegistry::release(const SharedLeaseGuard& guard) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(guard.prefix_);
  // The slot tells this guard's entry from a later one of the same prefix; a guard can only outlive its entry when
  // the count went wrong, and must then not take a share of a newer run.
  if (it == entries_.end() || it->second.lease != guard.lease_) return;
  Entry& entry = it->second;
  // Two runs may hold the same root, so one matching record is erased and the other run's stays.
  if (!guard.root_.empty()) {
    for (auto holder = entry.holders.begin(); holder != entry.holders.end(); ++holder) {
      if (*holder == guard.root_) {
        entry.holders.erase(holder);
        break;
      }
    }
  }
  const std::uint64_t before = entry.count;
  entry.count = before == 0 ? 0 : before - 1;
  // A count of 2 drops to 1 and the entry stays; from 1 it goes, and the next `acquire` of the
  // prefix starts with a new entry.
  if (before <= 1) entries_.erase(it);
}

bool SharedLeaseRegistry::is_last_holder(const SharedLeaseGuard& guard) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(guard.prefix_);
  return it != entries_.end() && it->second.lease == guard.lease_ && it->second.count == 1;
}

// Moving `registry_` leaves the source's pointer null, so its later release does nothing and the
// share is given up once.
SharedLeaseGuard::SharedLeaseGuard(SharedLeaseGuard&& other) noexcept
    : prefix_(std::move(other.prefix_)),
      root_(std::move(other.root_)),
      registry_(std::move(other.registry_)),
      lease_(std::move(other.lease_)),
      project_lock_(std::move(other.project_lock_)),
      overlap_(other.overlap_) {}

SharedLeaseGuard& SharedLeaseGuard::operator=(SharedLeaseGuard&& other) noexcept {
  if (this != &other) {
    // The share held so far is given up first, while `prefix_`, `root_` and `lease_` still
    // describe it.
    release();
    prefix_ = std::move(other.prefix_);
    root_ = std::move(other.root_);
    registry_ = std::move(other.registry_);
    lease_ = std::move(other.lease_);
    project_lock_ = std::move(other.project_lock_);
    overlap_ = other.overlap_;
  }
  return *this;
}

bool SharedLeaseGuard::is_last_holder() const { return registry_ && registry_->is_last_holder(*this); }

void SharedLeaseGuard::release() {
  // Emptying `registry_` before the call makes a second release a no-op, and `is_last_holder`
  // answers false from then on.
  if (auto registry = std::move(registry_)) registry->release(*this);
}

// ---- the heartbeat ----

LeaseStopFlag start_lease_heartbeat(asio::any_io_executor executor, api::ApiClient api,
                                    std::string_view project_prefix, std::shared_ptr<LeaseSlot> lease,
                                    std::chrono::steady_clock::duration period) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(executor,
                 lease_heartbeat_loop(std::move(api), storage::with_trailing_slash(project_prefix), std::move(lease),
                                      period, stop),
                 asio::detached);
  return stop;
}

// The first beat comes one full period after the start. The stop flag is read only after a wait,
// so a stopped loop can linger for up to one period.
Task<void> lease_heartbeat_loop(api::ApiClient api, std::string project_prefix, std::shared_ptr<LeaseSlot> lease,
                                std::chrono::steady_clock::duration period, LeaseStopFlag stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled only when the runtime shuts down; the process is ending then.
    if (waited == asio::error::operation_aborted) co_return;
    if (stop->load()) co_return;
    // The token is read afresh for every beat, so a replaced one is picked up. An empty slot skips
    // the beat and leaves the loop running.
    auto token = lease->get();
    if (!token) continue;
    // A failed beat is left for the next one: the service keeps the lease 300 s, five periods.
    auto beat = co_await api.heartbeat_upload_lease(project_prefix, *token);
    const auto& account = api.account_pin();
    // The book is renewed only after the service accepted the beat, so its record never runs ahead
    // of the service on a failed one.
    if (beat && lease->book() && account) co_await lease->book()->renew(*account, project_prefix, std::move(*token));
  }
}

// ---- giving the lease back ----

std::string duration_text(std::chrono::steady_clock::duration duration) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(duration);
  // Whole seconds print as such, 10000 ms as "10s", and others in milliseconds, 1500 ms as
  // "1500ms". Anything below a millisecond is cut off.
  if (ms.count() % 1000 == 0) return fmt::format("{}s", ms.count() / 1000);
  return fmt::format("{}ms", ms.count());
}

Task<api::ApiResult<bool>> release_lease_within(api::ApiClient api, std::string project_prefix,
                                                std::string lease_token,
                                                std::chrono::steady_clock::duration limit) {
  auto raced = co_await within(limit, api.release_upload_lease(std::move(project_prefix), std::move(lease_token)));
  // An empty race result means the limit passed first. The error then tells nothing about whether
  // the service freed the lease.
  if (raced) co_return std::move(*raced);
  co_return api::api_fail(Error::msg(fmt::format("lease release timed out after {}", duration_text(limit))));
}

// The guard is taken by reference and must stay alive and unreleased until this coroutine ends.
// While other runs hold the prefix nothing happens, since they still upload under the same lease.
Task<void> give_back_lease_after_run(const SharedLeaseGuard& guard, bool completed, api::ApiClient api,
                                     std::string project_prefix, LeaseReleaseCall call) {
  if (!guard.is_last_holder()) co_return;
  auto token = guard.lease()->get();
  if (!token) co_return;
  std::string prefix = storage::with_trailing_slash(project_prefix);
  // Copied out before `api` is moved into the timed release below; the book needs it afterwards.
  const std::optional<std::string> account = api.account_pin();
  if (completed) {
    // The completed finalize ends the lease's use here: the service frees it, and no restart is to carry it on.
    if (guard.lease()->book() && account) co_await guard.lease()->book()->forget(*account, prefix, std::move(*token));
    co_return;
  }
  api::ApiResult<bool> released = false;
  if (call == LeaseReleaseCall::Within10s) {
    released = co_await release_lease_within_10s(std::move(api), prefix, *token);
  } else {
    released = co_await api.release_upload_lease(prefix, *token);
  }
  // Tests whether the call succeeded, not the bool it returned: an answer of false also clears the
  // book. After a failed call the book keeps its record.
  if (released) {
    VLX_INFO_F(log::fields("space_prefix", prefix, "released", *released),
               "terminal without finalize: project lease given back early (B2806)");
    if (guard.lease()->book() && account) co_await guard.lease()->book()->forget(*account, prefix, std::move(*token));
  } else {
    VLX_WARN_F(log::fields("space_prefix", prefix, "error", released.error().chain()),
               "terminal without finalize: lease release failed \u2014 the 300 s TTL still frees it");
  }
}

// Takes everything by value, because it runs detached after the guard that started it is gone. The
// shared slot keeps the book reachable until the request has ended.
Task<void> release_lease_on_drop(api::ApiClient api, std::string project_prefix, std::string lease_token,
                                 std::shared_ptr<LeaseSlot> lease) {
  std::string prefix = storage::with_trailing_slash(project_prefix);
  const std::optional<std::string> account = api.account_pin();
  auto released = co_await release_lease_within_10s(std::move(api), prefix, lease_token);
  if (released) {
    VLX_INFO_F(log::fields("space", prefix, "released", *released),
               "plugin upload dropped mid-run: project lease given back (B3544)");
    if (lease && lease->book() && account) co_await lease->book()->forget(*account, prefix, std::move(lease_token));
  } else {
    VLX_WARN_F(log::fields("space", prefix, "error", released.error().chain()),
               "plugin upload dropped mid-run: lease release failed \u2014 the 300 s TTL still frees it");
  }
}

PluginLeaseGuard::~PluginLeaseGuard() {
  // The last-holder question has to come before the release at the end, which would turn its
  // answer to false. A destructor cannot await, so the request is spawned on the executor, which
  // must keep running for it to be sent.
  if (armed_ && executor_ && guard_.is_last_holder()) {
    // The slot's lock is only ever held for a copy, so reading it here cannot wait on a request.
    if (auto token = guard_.lease()->get()) {
      asio::co_spawn(*executor_, release_lease_on_drop(api_, project_prefix_, std::move(*token), guard_.lease()),
                     asio::detached);
    }
  }
  // Runs whether or not a request was spawned, so an unarmed guard still gives up its share.
  guard_.release();
}

}  // namespace vlx::transport
