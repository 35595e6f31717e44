// An asynchronous mutual-exclusion lock for coroutines: waiters queue in order and are resumed on their own
// executors; a hold releases the gate when it goes out of scope, on whatever thread that happens.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "runtime.hpp"

namespace vlx::api {

class AsyncGate : public std::enable_shared_from_this<AsyncGate> {
  struct Waiter;

 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : gate_(std::move(other.gate_)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::move(other.gate_);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    [[nodiscard]] bool held() const { return gate_ != nullptr; }
    void release() {
      if (auto gate = std::move(gate_)) gate->unlock();
    }

   private:
    friend class AsyncGate;
    explicit Hold(std::shared_ptr<AsyncGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<AsyncGate> gate_;
  };

  // Waits as long as it takes.
  [[nodiscard]] Task<Hold> lock();
  // Takes the gate only when it is free at once.
  [[nodiscard]] std::optional<Hold> try_lock();
  // Waits at most `limit`; none when the gate was not obtained in time.
  [[nodiscard]] Task<std::optional<Hold>> lock_for(std::chrono::steady_clock::duration limit);

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
    Channel channel;
    bool granted = false;  // under the gate's mutex
  };

  // Takes the gate when free; otherwise queues and returns the waiter.
  std::shared_ptr<Waiter> enter(const asio::any_io_executor& ex);
  // After a wait ended (granted, cancelled or timed out): whether the gate is ours; a waiter that was not granted
  // leaves the queue.
  bool settle(const std::shared_ptr<Waiter>& waiter);
  void unlock();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vlx::api
