// The process-wide byte budget: how many bytes of transfer bodies both engines hold at once. One permit stands for
// one started MiB of a body, so 2048 permits bound the bodies in flight to 2 GiB while the semaphore stays small.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime.hpp"
#include "transport/async_semaphore.hpp"

namespace vlx::transport {

inline constexpr std::uint64_t kBudgetPermitBytes = 1'048'576;
inline constexpr std::uint32_t kBudgetPermits = 2048;

class ByteBudget;

// The admission of one body. It is held by the step that moves the body for as long as that step lasts, across all
// of its attempts and back-off waits; destroying it releases the admission (in-flight bytes first, then the
// permits, which wake the queued requests in order).
class BudgetPermit {
 public:
  BudgetPermit(BudgetPermit&&) noexcept = default;
  BudgetPermit& operator=(BudgetPermit&&) = delete;
  BudgetPermit(const BudgetPermit&) = delete;
  BudgetPermit& operator=(const BudgetPermit&) = delete;
  ~BudgetPermit();

  [[nodiscard]] std::uint32_t permits() const { return grant_.count(); }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  // Whether another request of its budget is waiting now.
  [[nodiscard]] bool others_waiting() const;

 private:
  friend class ByteBudget;
  BudgetPermit(SemaphoreGrant grant, std::shared_ptr<ByteBudget> budget, std::uint64_t bytes)
      : grant_(std::move(grant)), budget_(std::move(budget)), bytes_(bytes) {}

  // Declared first so that it is destroyed last: the in-flight count drops before the permits go back.
  SemaphoreGrant grant_;
  std::shared_ptr<ByteBudget> budget_;  // empty once moved from
  std::uint64_t bytes_;
};

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  [[nodiscard]] static std::shared_ptr<ByteBudget> make(std::uint32_t permits = kBudgetPermits);

  // ceil(bytes / 1 MiB), and 1 for an empty body; a body above the whole budget asks for every permit and is then
  // admitted alone once the budget is otherwise idle.
  [[nodiscard]] std::uint32_t permits_for(std::uint64_t bytes) const;

  // Waits, first come first served, until the body's permits are free. Never fails; nothing only when the wait was
  // cancelled through Asio's cancellation (see async_semaphore.hpp), in which case no permit is held.
  [[nodiscard]] Task<std::optional<BudgetPermit>> acquire(std::uint64_t bytes);
  // The body's permits now, when they are free and nobody waits; never jumps the queue.
  [[nodiscard]] std::optional<BudgetPermit> try_acquire(std::uint64_t bytes);

  // Bytes admitted for bodies that no step is moving yet (read ahead of their turn) must never stand between a
  // waiting request and its grant: every time a request has to wait, `give_back` of each holder whose `owner` is
  // still alive is called, and drops what it can without waiting.
  void add_reclaimer(std::weak_ptr<void> owner, std::function<void()> give_back);

  // The capacity the permits stand for (permits x 1 MiB).
  [[nodiscard]] std::uint64_t total_bytes() const { return std::uint64_t{semaphore_->capacity()} * kBudgetPermitBytes; }
  // Bytes of the bodies admitted and not yet released.
  [[nodiscard]] std::uint64_t in_flight_bytes() const { return in_flight_.load(); }
  // The largest in-flight value since the budget was made; never lowered.
  [[nodiscard]] std::uint64_t peak_bytes() const { return peak_.load(); }
  [[nodiscard]] std::uint32_t available_permits() const { return semaphore_->available(); }
  [[nodiscard]] std::size_t waiting() const { return semaphore_->waiting(); }

 private:
  friend class BudgetPermit;
  explicit ByteBudget(std::uint32_t permits) : semaphore_(AsyncSemaphore::make(permits)) {}
  void reclaim();
  BudgetPermit admitted(SemaphoreGrant grant, std::uint64_t bytes);

  std::shared_ptr<AsyncSemaphore> semaphore_;
  std::mutex reclaimers_mutex_;
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> reclaimers_;
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<std::uint64_t> peak_{0};
};

}  // namespace vlx::transport
