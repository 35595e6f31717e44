// An unbounded first-in, first-out queue between threads that must never wait (a realtime listener) and one task
// on the runtime that takes the items. A push takes the queue's lock for one append and wakes the task only when
// it sleeps, so a burst of pushes costs one wake-up.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "runtime.hpp"

namespace vlx {

template <typename T>
class AsyncQueue {
 public:
  explicit AsyncQueue(asio::any_io_executor ex) : wake_(std::move(ex), 1) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // False when the item was dropped: the queue is closed or its receiver is gone.
  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || !receiver_) return false;
      items_.push_back(std::move(item));
      if (!sleeping_) return true;
      sleeping_ = false;
    }
    wake();
    return true;
  }

  // No more pushes; the receiver takes what is queued, then learns the end.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      sleeping_ = false;
    }
    wake();
  }

  // The receiver is gone: queued items are let go of and later pushes dropped.
  void receiver_gone() {
    std::deque<T> dropped;
    std::lock_guard lock(mutex_);
    receiver_ = false;
    dropped.swap(items_);
  }

  // Wakes a waiting `wait` without an item (a timer of the receiver's own); kept until the next `wait`.
  void poke() {
    {
      std::lock_guard lock(mutex_);
      poked_ = true;
      if (!sleeping_) return;
      sleeping_ = false;
    }
    wake();
  }

  [[nodiscard]] std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // True when the queue is closed and nothing is left in it.
  [[nodiscard]] bool ended() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }

  // Returns once an item is queued, the queue is closed, or a poke came; at once when one of them holds already.
  Task<void> wait() {
    {
      std::lock_guard lock(mutex_);
      if (poked_) {
        poked_ = false;
        co_return;
      }
      if (!items_.empty() || closed_) co_return;
      sleeping_ = true;
    }
    (void)co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    poked_ = false;
  }

  // The next item, or none once the queue is closed and empty.
  Task<std::optional<T>> pop() {
    for (;;) {
      if (auto item = try_pop()) co_return item;
      if (ended()) co_return std::nullopt;
      co_await wait();
    }
  }

 private:
  // At most one wake-up waits in the channel; a second one finds it full and is not needed.
  void wake() { (void)wake_.try_send(boost::system::error_code{}); }

  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  bool receiver_ = true;
  bool sleeping_ = false;
  bool poked_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// The sending side: the queue is closed when the last holder of this handle lets go of it.
template <typename T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<AsyncQueue<T>> queue) : queue_(std::move(queue)) {}
  ~QueueSender() {
    if (queue_) queue_->close();
  }
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;

  bool send(T item) const { return queue_->push(std::move(item)); }

 private:
  std::shared_ptr<AsyncQueue<T>> queue_;
};

// The receiving side: when it goes, later sends are dropped.
template <typename T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<AsyncQueue<T>> queue) : queue_(std::move(queue)) {}
  ~QueueReceiver() {
    if (queue_) queue_->receiver_gone();
  }
  QueueReceiver(QueueReceiver&& other) noexcept : queue_(std::move(other.queue_)) {}
  QueueReceiver& operator=(QueueReceiver&&) = delete;
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;

  [[nodiscard]] AsyncQueue<T>& queue() const { return *queue_; }
  [[nodiscard]] const std::shared_ptr<AsyncQueue<T>>& shared() const { return queue_; }

 private:
  std::shared_ptr<AsyncQueue<T>> queue_;
};

// One queue with its two ends.
template <typename T>
std::pair<std::shared_ptr<QueueSender<T>>, QueueReceiver<T>> make_queue(asio::any_io_executor ex) {
  auto queue = std::make_shared<AsyncQueue<T>>(std::move(ex));
  return {std::make_shared<QueueSender<T>>(queue), QueueReceiver<T>(queue)};
}

}  // namespace vlx
