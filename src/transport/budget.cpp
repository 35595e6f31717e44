/*
 * Translates body sizes into semaphore permits and counts the exact bytes beside them. Admission
 * obtains the grant first, then raises `in_flight_` and, if needed, `peak_`; destroying the permit
 * takes the bytes off again. A request that has to queue triggers `reclaim`, which asks the
 * registered holders to give back what they can.
 */
#include "transport/budget.hpp"

namespace vlx::transport {

BudgetPermit::~BudgetPermit() {
  if (budget_) budget_->in_flight_.fetch_sub(bytes_);
}

std::uint32_t ByteBudget::permits_for(std::uint64_t bytes) const {
  // The remainder is tested apart because rounding up by addition could overflow for huge sizes;
  // 1,048,577 bytes give 1 + 1 = 2 permits.
  const std::uint64_t whole = bytes / kBudgetPermitBytes + (bytes % kBudgetPermitBytes != 0 ? 1 : 0);
  if (whole == 0) return 1;
  return whole >= semaphore_->capacity() ? semaphore_->capacity() : static_cast<std::uint32_t>(whole);
}

bool BudgetPermit::others_waiting() const { return budget_ && budget_->waiting() > 0; }

std::shared_ptr<ByteBudget> ByteBudget::make(std::uint32_t permits) {
  auto budget = std::shared_ptr<ByteBudget>(new ByteBudget(permits));
  // The budget owns the semaphore that stores this callback, so a shared pointer here would be a
  // cycle that frees neither.
  budget->semaphore_->set_on_wait([weak = std::weak_ptr<ByteBudget>(budget)] {
    if (auto self = weak.lock()) self->reclaim();
  });
  return budget;
}

BudgetPermit ByteBudget::admitted(SemaphoreGrant grant, std::uint64_t bytes) {
  const std::uint64_t now = in_flight_.fetch_add(bytes) + bytes;
  std::uint64_t peak = peak_.load();
  // A failed exchange reloads `peak`, so the loop also ends when another thread has stored a
  // higher value.
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  return BudgetPermit(std::move(grant), shared_from_this(), bytes);
}

Task<std::optional<BudgetPermit>> ByteBudget::acquire(std::uint64_t bytes) {
  auto grant = co_await semaphore_->acquire(permits_for(bytes));
  if (!grant) co_return std::nullopt;
  co_return admitted(std::move(*grant), bytes);
}

std::optional<BudgetPermit> ByteBudget::try_acquire(std::uint64_t bytes) {
  auto grant = semaphore_->try_acquire(permits_for(bytes));
  if (!grant) return std::nullopt;
  return admitted(std::move(*grant), bytes);
}

void ByteBudget::add_reclaimer(std::weak_ptr<void> owner, std::function<void()> give_back) {
  std::lock_guard lock(reclaimers_mutex_);
  reclaimers_.emplace_back(std::move(owner), std::move(give_back));
}

void ByteBudget::reclaim() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(reclaimers_mutex_);
    std::erase_if(reclaimers_, [](const auto& r) { return r.first.expired(); });
    for (const auto& r : reclaimers_) calls.push_back(r.second);
  }
  // Runs on copies outside the lock, so a callback may itself register a reclaimer without
  // deadlock.
  for (const auto& call : calls) call();
}

}  // namespace vlx::transport
