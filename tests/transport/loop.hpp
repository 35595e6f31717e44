// A single-threaded event loop that tests step by hand: tasks are spawned onto it and `settle` runs everything that
// is ready, so a test can look at the state between steps without sleeping. A task that waits for something the
// test has not done yet simply stays pending.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime.hpp"

namespace vlx::transport::test {

class Loop {
 public:
  // Runs the ready handlers until none is left.
  void settle() {
    io_.restart();
    io_.poll();
  }
  // Blocks until one handler ran (a timer that has to expire, for instance).
  void run_one() {
    io_.restart();
    io_.run_one();
  }

  // Spawns `task`; its result lands in the returned slot once it finishes.
  template <typename T>
  std::shared_ptr<std::optional<T>> spawn(Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, std::move(task), [out](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(value));
    });
    return out;
  }
  // The same, cancellable through `signal` (the Asio cancellation of the task's current wait).
  template <typename T>
  std::shared_ptr<std::optional<T>> spawn(Task<T> task, asio::cancellation_signal& signal) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, std::move(task), asio::bind_cancellation_slot(signal.slot(), [out](std::exception_ptr e, T value) {
                     if (e) std::rethrow_exception(e);
                     out->emplace(std::move(value));
                   }));
    return out;
  }

  [[nodiscard]] asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
};

}  // namespace vlx::transport::test
