// The project lease as this process holds it: one lease per project prefix, shared by every run that uploads into
// the prefix at the same time (upload start, resume, plug-in submission upload), kept alive by a heartbeat per run
// and given back only by the last run of the prefix when that run ends without a completed finalize.
//
// The service refuses a second client's upload into a leased project ("uploads.project-locked") and frees a lease
// that is neither renewed nor given back after 300 s, so a lost give-back costs at most that wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_client.hpp"
#include "runtime.hpp"
#include "transport/orchestrator.hpp"

namespace vlx::transport {

// The heartbeat's period: well inside the service's 300 s TTL, so that a beat or two may fail without the lease
// running out.
inline constexpr std::chrono::seconds kLeaseHeartbeatPeriod{60};
// How long a plug-in submission upload waits for its give-back before it leaves the lease to the TTL.
inline constexpr std::chrono::seconds kPluginLeaseReleaseLimit{10};

class SharedLeaseRegistry;

// One run's share of a project's lease. Moving is allowed; destroying (or `release`) gives up the share: the last
// share of a prefix removes its entry, after which the next run of the prefix starts without a token.
class SharedLeaseGuard {
 public:
  SharedLeaseGuard(SharedLeaseGuard&& other) noexcept;
  SharedLeaseGuard& operator=(SharedLeaseGuard&& other) noexcept;
  SharedLeaseGuard(const SharedLeaseGuard&) = delete;
  SharedLeaseGuard& operator=(const SharedLeaseGuard&) = delete;
  ~SharedLeaseGuard() { release(); }

  // True while this guard's entry exists and no other run of the prefix shares it.
  [[nodiscard]] bool is_last_holder() const;
  // Idempotent; the guard holds nothing afterwards.
  void release();

  // The registry's key: the caller's prefix with a trailing "/".
  [[nodiscard]] const std::string& project_prefix() const { return prefix_; }
  [[nodiscard]] const std::string& root() const { return root_; }
  // Whether another run of the prefix was uploading a folder that contains this run's root or lies inside it.
  [[nodiscard]] bool overlap() const { return overlap_; }
  [[nodiscard]] const std::shared_ptr<LeaseSlot>& lease() const { return lease_; }
  [[nodiscard]] const std::shared_ptr<ProjectLock>& project_lock() const { return project_lock_; }

 private:
  friend class SharedLeaseRegistry;
  SharedLeaseGuard(std::string prefix, std::string root, std::shared_ptr<SharedLeaseRegistry> registry,
                   std::shared_ptr<LeaseSlot> lease, std::shared_ptr<ProjectLock> project_lock, bool overlap)
      : prefix_(std::move(prefix)),
        root_(std::move(root)),
        registry_(std::move(registry)),
        lease_(std::move(lease)),
        project_lock_(std::move(project_lock)),
        overlap_(overlap) {}

  std::string prefix_;
  std::string root_;
  std::shared_ptr<SharedLeaseRegistry> registry_;
  std::shared_ptr<LeaseSlot> lease_;
  std::shared_ptr<ProjectLock> project_lock_;
  bool overlap_ = false;
};

// `AppContext.shared_leases`: the project prefix's entry while any run of it holds a guard. The prefix is kept with
// a trailing "/", so that "users/42/proj" and "users/42/proj/" (both reach the registry: the front end's prefix
// carries the slash, stored rows may not) share one lease instead of fighting over it.
class SharedLeaseRegistry : public std::enable_shared_from_this<SharedLeaseRegistry> {
 public:
  [[nodiscard]] static std::shared_ptr<SharedLeaseRegistry> make() {
    return std::shared_ptr<SharedLeaseRegistry>(new SharedLeaseRegistry());
  }

  // Joins or creates the prefix's entry. A non-empty root (the common leading folder of an upload start's keys) is
  // tested for overlap with the roots of the runs already holding the entry; an empty root (resume, plug-in
  // upload) is not recorded and never overlaps.
  [[nodiscard]] SharedLeaseGuard acquire(std::string_view project_prefix, std::string_view root);

  // Runs holding the prefix's entry (0 when there is none).
  [[nodiscard]] std::uint64_t holder_count(std::string_view project_prefix) const;

  // From now on the lease slots of new entries keep their tokens in `book` (the application's settings store).
  void keep_leases_in(std::shared_ptr<LeaseBook> book);

 private:
  friend class SharedLeaseGuard;
  struct Entry {
    std::vector<std::string> holders;
    std::shared_ptr<LeaseSlot> lease = std::make_shared<LeaseSlot>();
    std::shared_ptr<ProjectLock> project_lock = std::make_shared<ProjectLock>();
    std::uint64_t count = 0;
  };

  SharedLeaseRegistry() = default;
  void release(const SharedLeaseGuard& guard);
  [[nodiscard]] bool is_last_holder(const SharedLeaseGuard& guard) const;

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::shared_ptr<LeaseBook> book_;
};

// Whether two upload roots cover one another: equal, or one is the other's leading folder ("proj/a" and
// "proj/a/b" do; "proj/a" and "proj/ab" do not).
[[nodiscard]] bool roots_overlap(std::string_view a, std::string_view b);

// The heartbeat's stop flag; the run's caller sets it when the run ends.
using LeaseStopFlag = std::shared_ptr<std::atomic<bool>>;

// Spawns the heartbeat of one run on `executor` (detached) and returns its stop flag. Every `period` it copies the
// token from the slot and, when there is one, renews the lease. The flag is read only after each sleep, so the task
// ends at its first wake after the flag was set. `period` is `kLeaseHeartbeatPeriod` except in tests.
[[nodiscard]] LeaseStopFlag start_lease_heartbeat(asio::any_io_executor executor, api::ApiClient api,
                                                  std::string_view project_prefix, std::shared_ptr<LeaseSlot> lease,
                                                  std::chrono::steady_clock::duration period = kLeaseHeartbeatPeriod);

// The heartbeat task itself.
Task<void> lease_heartbeat_loop(api::ApiClient api, std::string project_prefix, std::shared_ptr<LeaseSlot> lease,
                                std::chrono::steady_clock::duration period, LeaseStopFlag stop);

// "10s" for whole seconds, "250ms" otherwise: the duration as the time-out errors show it.
[[nodiscard]] std::string duration_text(std::chrono::steady_clock::duration duration);

// `release_upload_lease` with a time limit; past the limit the error "lease release timed out after {}" (10s), and
// the request in flight is abandoned.
[[nodiscard]] Task<api::ApiResult<bool>> release_lease_within(api::ApiClient api, std::string project_prefix,
                                                              std::string lease_token,
                                                              std::chrono::steady_clock::duration limit);
[[nodiscard]] inline Task<api::ApiResult<bool>> release_lease_within_10s(api::ApiClient api,
                                                                         std::string project_prefix,
                                                                         std::string lease_token) {
  return release_lease_within(std::move(api), std::move(project_prefix), std::move(lease_token),
                              kPluginLeaseReleaseLimit);
}

// How a starter gives the lease back: the upload start and the resume wait for the service's answer; the plug-in
// submission upload waits at most `kPluginLeaseReleaseLimit`, because its submission is waiting behind it.
enum class LeaseReleaseCall : std::uint8_t { Unbounded, Within10s };

// The end-of-run give-back, after the run and after the heartbeat's stop flag was set: nothing when the run ended
// Complete (a completed finalize leaves the lease to the service) or another run of the prefix still holds it;
// otherwise the token, when the project ever got one, goes back to the service. The caller drops its guard after.
// The last run's token is no longer kept for a restart once the run completed or gave it back.
Task<void> give_back_lease_after_run(const SharedLeaseGuard& guard, bool completed, api::ApiClient api,
                                     std::string project_prefix, LeaseReleaseCall call);

// The background give-back of a plug-in upload that was dropped mid-run; logs its outcome. A token given back is
// no longer kept in the slot's book.
Task<void> release_lease_on_drop(api::ApiClient api, std::string project_prefix, std::string lease_token,
                                 std::shared_ptr<LeaseSlot> lease = {});

// The lease share of a plug-in submission upload. While armed (the upload runs), dropping it as the prefix's last
// holder gives the lease back in the background on `executor`, so that a cancelled submission does not keep the
// project locked for the TTL.
class PluginLeaseGuard {
 public:
  PluginLeaseGuard(SharedLeaseGuard guard, api::ApiClient api, std::optional<asio::any_io_executor> executor)
      : guard_(std::move(guard)),
        project_prefix_(guard_.project_prefix()),
        api_(std::move(api)),
        executor_(std::move(executor)) {}
  // The moved-from guard is disarmed, so only one of the two can give the lease back.
  PluginLeaseGuard(PluginLeaseGuard&& other) noexcept
      : guard_(std::move(other.guard_)),
        project_prefix_(std::move(other.project_prefix_)),
        api_(other.api_),
        executor_(std::move(other.executor_)),
        armed_(std::exchange(other.armed_, false)) {}
  PluginLeaseGuard(const PluginLeaseGuard&) = delete;
  PluginLeaseGuard& operator=(const PluginLeaseGuard&) = delete;
  PluginLeaseGuard& operator=(PluginLeaseGuard&&) = delete;
  ~PluginLeaseGuard();

  // The upload reached its own end (and its own give-back): dropping no longer releases anything.
  void disarm() { armed_ = false; }
  [[nodiscard]] bool armed() const { return armed_; }
  [[nodiscard]] SharedLeaseGuard& shared() { return guard_; }
  [[nodiscard]] const SharedLeaseGuard& shared() const { return guard_; }

 private:
  SharedLeaseGuard guard_;
  std::string project_prefix_;
  api::ApiClient api_;
  std::optional<asio::any_io_executor> executor_;
  bool armed_ = true;
};

}  // namespace vlx::transport
