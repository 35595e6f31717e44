/*
 * Lends one gate to one holder at a time, in arrival order. A caller takes a free gate at once, or
 * queues a waiter and suspends on its channel until an unlock grants it. The mutex guards the held
 * flag, the queue and the grants, and is not kept across a suspension. The gate must be owned by a
 * shared_ptr, because each hold is built with shared_from_this.
 */
#include "api/async_gate.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>

#include "race.hpp"

namespace vlx::api {

std::shared_ptr<AsyncGate::Waiter> AsyncGate::enter(const asio::any_io_executor& ex) {
  std::lock_guard lock(mutex_);
  if (!held_) {
    held_ = true;
    return nullptr;
  }
  auto waiter = std::make_shared<Waiter>(ex);
  waiters_.push_back(waiter);
  return waiter;
}

bool AsyncGate::settle(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->granted) return true;
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
  return false;
}

void AsyncGate::unlock() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  // The gate passes straight to the next waiter; it never looks free in between.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  // The channel buffers one message, so a grant sent before the waiter starts to receive is kept.
  next->channel.try_send(boost::system::error_code{});
}

Task<AsyncGate::Hold> AsyncGate::lock() {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = enter(ex);
  if (!waiter) co_return Hold(shared_from_this());
  auto [ec] = co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  // The grant outranks the receive's error: a wait cancelled just after it was granted still
  // returns the hold, which otherwise nobody would release.
  if (!settle(waiter)) throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
  co_return Hold(shared_from_this());
}

std::optional<AsyncGate::Hold> AsyncGate::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Hold(shared_from_this());
}

Task<std::optional<AsyncGate::Hold>> AsyncGate::lock_for(std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = enter(ex);
  if (!waiter) co_return Hold(shared_from_this());
  co_await within(limit, waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable)));
  // Decided under the gate's mutex: a grant that raced with the time limit still counts.
  if (settle(waiter)) co_return Hold(shared_from_this());
  co_return std::nullopt;
}

}  // namespace vlx::api
