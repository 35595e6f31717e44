// Pausing and cancelling transfers: a pause gate per running engine plus the one all-transfers gate, the registry
// that hands out an engine's gate by its engine id so that commands can find the run they pause, the wait every
// transfer step makes before it moves bytes, and the table of running runs with their cancel flags.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime.hpp"

namespace vlx::transport {

enum class EngineKind : std::uint8_t { Upload = 0, Download = 1 };

// "Upload" or "Download", as messages show the kind.
[[nodiscard]] constexpr std::string_view engine_kind_text(EngineKind kind) {
  return kind == EngineKind::Upload ? "Upload" : "Download";
}

// A shared paused/running switch. Every set bumps the change version and wakes every task waiting on the gate, so
// a waiter that remembered the version it saw can tell that something happened even when the value was set to what
// it already was.
class PauseGate {
 public:
  [[nodiscard]] static std::shared_ptr<PauseGate> make() { return std::make_shared<PauseGate>(); }

  // Stores `paused` and answers the value before the call; the waiters are woken after the lock is released.
  bool set(bool paused);
  // Flips the switch in one step under the lock (a set made at the same moment is never lost) and answers the new
  // value; wakes the waiters like `set`.
  bool toggle();
  [[nodiscard]] bool is_paused() const {
    std::shared_lock lock(mutex_);
    return paused_;
  }
  [[nodiscard]] std::uint64_t version() const {
    std::shared_lock lock(mutex_);
    return version_;
  }
  // The value and the version it belongs to, read together.
  [[nodiscard]] std::pair<bool, std::uint64_t> read() const {
    std::shared_lock lock(mutex_);
    return {paused_, version_};
  }

  // Suspends the calling task until a set made after `seen_version` (at once when one already happened) or until
  // `timeout` has passed, whichever comes first.
  [[nodiscard]] Task<void> wait_change(std::uint64_t seen_version, std::chrono::nanoseconds timeout);

 private:
  struct Waiter;
  mutable std::shared_mutex mutex_;
  bool paused_ = false;
  std::uint64_t version_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// A run's cancel flag, shared by the run's tasks and the table that commands cancel it through. It only goes from
// false to true. Copies share one flag; two handles are the same run only when they share it.
class RunHandle {
 public:
  RunHandle() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  // Copy-only: a moved-from handle must still be a flag, never an empty one.
  RunHandle(const RunHandle&) = default;
  RunHandle& operator=(const RunHandle&) = default;

  void cancel() const { flag_->store(true); }
  [[nodiscard]] bool cancelled() const { return flag_->load(); }
  [[nodiscard]] bool same_as(const RunHandle& other) const { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// How a wait for running transfers ended. A cancelled wait is not a failure: the step that waited stops without
// counting against the file or the run.
enum class PauseWait : std::uint8_t { Resumed, Cancelled };

// How often a paused wait looks at the cancel flag; a set of either gate wakes it sooner.
inline constexpr std::chrono::milliseconds kPauseRecheck{20};

class PauseRegistry;

// One holder's claim on an engine's registry entry; the entry goes when its last handle does.
class PauseHandle {
 public:
  PauseHandle(const PauseHandle&) = delete;
  PauseHandle& operator=(const PauseHandle&) = delete;
  PauseHandle(PauseHandle&& other) noexcept = default;
  PauseHandle& operator=(PauseHandle&&) = delete;
  ~PauseHandle();

  [[nodiscard]] const std::string& engine_id() const { return engine_id_; }
  [[nodiscard]] const std::shared_ptr<PauseGate>& gate() const { return gate_; }

  // Every part, chunk or file step calls this before it moves bytes: answers once neither the all-transfers gate
  // nor the run's gate is paused (at once when neither is), or `Cancelled` as soon as the run's cancel flag is seen,
  // which is checked before the gates, so a cancelled run that is not paused ends as cancelled too. While a gate
  // stays paused the flag is looked at every 20 ms.
  [[nodiscard]] static Task<PauseWait> wait_resumed(std::shared_ptr<PauseGate> all_transfers,
                                                    std::shared_ptr<PauseGate> run_gate, RunHandle cancel);
  // Whether either gate is paused now (an absent gate is not).
  [[nodiscard]] static bool paused(const std::shared_ptr<PauseGate>& all_transfers,
                                   const std::shared_ptr<PauseGate>& run_gate) {
    return (all_transfers && all_transfers->is_paused()) || (run_gate && run_gate->is_paused());
  }

 private:
  friend class PauseRegistry;
  PauseHandle(std::string engine_id, std::shared_ptr<PauseRegistry> registry, std::shared_ptr<PauseGate> gate)
      : engine_id_(std::move(engine_id)), registry_(std::move(registry)), gate_(std::move(gate)) {}

  std::string engine_id_;
  std::shared_ptr<PauseRegistry> registry_;  // empty once moved from
  std::shared_ptr<PauseGate> gate_;
};

// The running engines by engine id: each entry's gate, kind and number of handles, under one lock.
class PauseRegistry : public std::enable_shared_from_this<PauseRegistry> {
 public:
  [[nodiscard]] static std::shared_ptr<PauseRegistry> make() { return std::make_shared<PauseRegistry>(); }

  // Gets or creates the engine's entry and counts one more handle.
  [[nodiscard]] PauseHandle handle(EngineKind kind, const std::string& engine_id);
  // Whether an entry of this engine id and kind is registered.
  [[nodiscard]] bool contains(std::string_view engine_id, EngineKind kind) const;
  // Sets the gate of the engine's entry under the registry's lock (registry, then gate). False when there is no
  // entry of that kind any more.
  bool set_paused(std::string_view engine_id, EngineKind kind, bool paused);

 private:
  friend class PauseHandle;
  struct Entry {
    std::shared_ptr<PauseGate> gate;
    EngineKind kind;
    std::size_t handles = 0;
  };
  void release(const std::string& engine_id);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The running transfer runs of both engines by engine id, with the cancel flag of each: how the cancel commands
// reach a run, and what the quit census counts. The lock is held for one map operation and never across an await.
class ActiveRuns {
 public:
  // Registers the run; answers the handle that the engine id held before (that older run can no longer be
  // cancelled through the table).
  std::optional<RunHandle> insert(std::string engine_id, RunHandle handle);
  // Registers the run only when no run holds the engine id; the check and the insert are one step under the lock,
  // so of two starters of one id exactly one gets in. True when it was inserted.
  bool insert_if_absent(std::string engine_id, RunHandle handle);
  // The handle registered under the id, if any.
  [[nodiscard]] std::optional<RunHandle> find(std::string_view engine_id) const;
  [[nodiscard]] bool contains(std::string_view engine_id) const;
  std::optional<RunHandle> remove(std::string_view engine_id);
  // Removes the entry only when it still holds this very run, so a run that ends after a newer run took its engine
  // id leaves the newer entry alone. True when it removed it.
  bool remove_if_same(std::string_view engine_id, const RunHandle& handle);
  // Sets the run's cancel flag; false when no run is registered under the id.
  bool cancel(std::string_view engine_id);
  // Sets the cancel flag of every run whose engine id begins with `prefix`; answers how many.
  std::size_t cancel_with_prefix(std::string_view prefix);
  [[nodiscard]] std::size_t size() const;
  // The registered engine ids, or nothing when the lock is busy (the quit census must not wait for it).
  [[nodiscard]] std::optional<std::vector<std::string>> try_engine_ids() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RunHandle, std::less<>> runs_;
};

}  // namespace vlx::transport
