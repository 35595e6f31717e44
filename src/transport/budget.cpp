#include "transport/budget.hpp"

namespace vlx::transport {

BudgetPermit::~BudgetPermit() {
  if (budget_) budget_->in_flight_.fetch_sub(bytes_);
}

std::uint32_t ByteBudget::permits_for(std::uint64_t bytes) const {
  const std::uint64_t whole = bytes / kBudgetPermitBytes + (bytes % kBudgetPermitBytes != 0 ? 1 : 0);
  if (whole == 0) return 1;
  return whole >= semaphore_->capacity() ? semaphore_->capacity() : static_cast<std::uint32_t>(whole);
}

Task<std::optional<BudgetPermit>> ByteBudget::acquire(std::uint64_t bytes) {
  auto grant = co_await semaphore_->acquire(permits_for(bytes));
  if (!grant) co_return std::nullopt;
  const std::uint64_t now = in_flight_.fetch_add(bytes) + bytes;
  std::uint64_t peak = peak_.load();
  while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
  }
  co_return BudgetPermit(std::move(*grant), shared_from_this(), bytes);
}

}  // namespace vlx::transport
