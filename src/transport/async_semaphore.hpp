// A counting semaphore for coroutines on the asynchronous runtime, granting strictly in request order. A waiting task
// holds no thread; a grant is an owned value that gives its permits back when it goes.
//
// Cancellation: a waiting `acquire` ends with nothing when the Asio cancellation slot of the awaiting operation is
// emitted (for example the losing side of `acquire(...) || timer.async_wait(...)`, or a task spawned with a bound
// cancellation slot). A cancelled waiter leaves the queue without taking a permit; a waiter that was granted just
// before its cancellation gets its grant, and dropping that grant gives the permits back, once.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include "runtime.hpp"

namespace vlx::transport {

class AsyncSemaphore;

// Permits taken from a semaphore; they go back when the grant is destroyed (not when it is moved from).
class SemaphoreGrant {
 public:
  SemaphoreGrant() = default;
  SemaphoreGrant(SemaphoreGrant&& other) noexcept
      : semaphore_(std::move(other.semaphore_)), count_(std::exchange(other.count_, 0)) {}
  SemaphoreGrant& operator=(SemaphoreGrant&& other) noexcept {
    if (this != &other) {
      release();
      semaphore_ = std::move(other.semaphore_);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  SemaphoreGrant(const SemaphoreGrant&) = delete;
  SemaphoreGrant& operator=(const SemaphoreGrant&) = delete;
  ~SemaphoreGrant() { release(); }

  [[nodiscard]] std::uint32_t count() const { return count_; }
  [[nodiscard]] explicit operator bool() const { return semaphore_ != nullptr; }

 private:
  friend class AsyncSemaphore;
  SemaphoreGrant(std::shared_ptr<AsyncSemaphore> semaphore, std::uint32_t count)
      : semaphore_(std::move(semaphore)), count_(count) {}
  void release();

  std::shared_ptr<AsyncSemaphore> semaphore_;
  std::uint32_t count_ = 0;
};

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  [[nodiscard]] static std::shared_ptr<AsyncSemaphore> make(std::uint32_t permits) {
    return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
  }
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits until `count` permits are free and no earlier request is still waiting, then takes them all at once.
  // A later request queues behind an earlier one even when fewer permits would satisfy it. A count above the
  // capacity is taken as the whole capacity: such a request is admitted alone, once every permit is free. Nothing
  // when the wait was cancelled.
  [[nodiscard]] Task<std::optional<SemaphoreGrant>> acquire(std::uint32_t count);
  // The permits now, when they are free and nobody waits; never jumps the queue.
  [[nodiscard]] std::optional<SemaphoreGrant> try_acquire(std::uint32_t count);

  [[nodiscard]] std::uint32_t capacity() const { return capacity_; }
  [[nodiscard]] std::uint32_t available() const;
  [[nodiscard]] std::size_t waiting() const;
  // Called, outside the lock, each time a request has queued to wait. Set once, before the semaphore is used.
  void set_on_wait(std::function<void()> on_wait) { on_wait_ = std::move(on_wait); }

 private:
  friend class SemaphoreGrant;
  using Signature = void(boost::system::error_code, SemaphoreGrant);
  using Handler = asio::any_completion_handler<Signature>;

  struct Waiter {
    Waiter(std::uint64_t id_, std::uint32_t count_, Handler handler_, asio::any_io_executor work_)
        : id(id_), count(count_), handler(std::move(handler_)), work(std::move(work_)) {}
    std::uint64_t id;
    std::uint32_t count;
    Handler handler;
    // Keeps the waiter's executor from running out of work while the task waits.
    asio::any_io_executor work;
  };
  // A waiter taken off the queue, to be completed once the lock is released.
  struct Completion {
    Handler handler;
    asio::any_io_executor work;
    SemaphoreGrant grant;
    bool aborted = false;
  };

  explicit AsyncSemaphore(std::uint32_t permits) : capacity_(permits), available_(permits) {}

  [[nodiscard]] std::uint32_t clamp(std::uint32_t count) const { return count > capacity_ ? capacity_ : count; }

  template <typename H>
  void enqueue(H handler, std::uint32_t count, const asio::any_io_executor& fallback) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto ex = asio::get_associated_executor(handler, fallback);
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    std::unique_lock lock(mutex_);
    if (queue_.empty() && available_ >= count) {
      available_ -= count;
      lock.unlock();
      complete({Handler(std::move(handler)), std::move(work), SemaphoreGrant(shared_from_this(), count), false});
      return;
    }
    const std::uint64_t id = next_id_++;
    queue_.emplace_back(id, count, Handler(std::move(handler)), std::move(work));
    // Under the lock, so that no grant can complete the waiter (and resume its task elsewhere) before the slot is
    // set up.
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        if (auto self = weak.lock()) self->cancel_waiter(id);
      });
    }
    lock.unlock();
    if (on_wait_) on_wait_();
  }

  void release(std::uint32_t count);
  void cancel_waiter(std::uint64_t id);
  // Under the lock: takes the waiters at the head of the queue that now fit.
  void take_ready(std::list<Completion>& out);
  static void complete(Completion completion);

  const std::uint32_t capacity_;
  mutable std::mutex mutex_;
  std::uint32_t available_;
  std::uint64_t next_id_ = 1;
  std::list<Waiter> queue_;
  std::function<void()> on_wait_;
};

}  // namespace vlx::transport
