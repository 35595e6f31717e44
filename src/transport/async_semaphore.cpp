/*
 * Requests that fit are served at once; the others wait in a queue whose head alone decides when
 * those behind it may go. Permits move from `available_` into a grant under the mutex, on the
 * thread that releases or cancels, not by the waiter itself. Handlers taken off the queue are
 * collected in a local list and posted only after the lock is dropped, because a grant destroyed
 * under the lock would call `release` and lock the same mutex again.
 */
#include "transport/async_semaphore.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

namespace vlx::transport {

void SemaphoreGrant::release() {
  if (!semaphore_) return;
  // Emptying the members first makes a second call stop at the guard, and the local pointer keeps
  // the semaphore alive through the call even if this grant was its last owner.
  auto semaphore = std::move(semaphore_);
  semaphore_.reset();
  semaphore->release(std::exchange(count_, 0));
}

AsyncSemaphore::~AsyncSemaphore() = default;

std::uint32_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::optional<SemaphoreGrant> AsyncSemaphore::try_acquire(std::uint32_t count) {
  count = clamp(count);
  std::lock_guard lock(mutex_);
  if (!queue_.empty() || available_ < count) return std::nullopt;
  available_ -= count;
  return SemaphoreGrant(shared_from_this(), count);
}

Task<std::optional<SemaphoreGrant>> AsyncSemaphore::acquire(std::uint32_t count) {
  count = clamp(count);
  if (auto grant = try_acquire(count)) co_return std::move(*grant);
  auto ex = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  // Permits may have come free since `try_acquire` failed, so `enqueue` checks again under the
  // lock before it queues the handler.
  auto initiate = [self, count, ex](auto handler) { self->enqueue(std::move(handler), count, ex); };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [error, grant] = co_await asio::async_initiate<decltype(token), Signature>(std::move(initiate), token);
  if (error) co_return std::nullopt;
  co_return std::move(grant);
}

// Stops at the first waiter that does not fit: with 3 permits free and 2, 4 and 1 queued, the 2 is
// granted and the 1 stays behind the 4.
void AsyncSemaphore::take_ready(std::list<Completion>& out) {
  while (!queue_.empty() && queue_.front().count <= available_) {
    Waiter& head = queue_.front();
    available_ -= head.count;
    out.push_back(Completion{std::move(head.handler), std::move(head.work),
                             SemaphoreGrant(shared_from_this(), head.count), false});
    queue_.pop_front();
  }
}

void AsyncSemaphore::release(std::uint32_t count) {
  std::list<Completion> ready;
  {
    std::lock_guard lock(mutex_);
    available_ += count;
    take_ready(ready);
  }
  for (auto& completion : ready) complete(std::move(completion));
}

void AsyncSemaphore::cancel_waiter(std::uint64_t id) {
  std::list<Completion> ready;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [id](const Waiter& w) { return w.id == id; });
    // Already granted (or cancelled): its grant is on its way and goes back when the task drops it.
    if (it == queue_.end()) return;
    ready.push_back(Completion{std::move(it->handler), std::move(it->work), SemaphoreGrant(), true});
    queue_.erase(it);
    // A large request at the head held back the smaller ones behind it; with it gone they may fit now.
    take_ready(ready);
  }
  for (auto& completion : ready) complete(std::move(completion));
}

void AsyncSemaphore::complete(Completion completion) {
  auto work = completion.work;
  // Posting, not calling, keeps the resumed task off the stack of whoever released the permits.
  asio::post(work, [handler = std::move(completion.handler), grant = std::move(completion.grant),
                    aborted = completion.aborted]() mutable {
    const auto error = aborted ? boost::system::error_code(asio::error::operation_aborted) : boost::system::error_code();
    std::move(handler)(error, std::move(grant));
  });
}

}  // namespace vlx::transport
