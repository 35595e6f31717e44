// The asynchronous runtime: an io_context run by a pool of worker threads, on which every command body, engine and
// long-lived task runs as a coroutine, plus a separate pool for blocking work (keychain, archives, file walks).
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vlx {

namespace asio = boost::asio;
template <typename T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor executor() { return io_.get_executor(); }
  [[nodiscard]] asio::io_context& io() { return io_; }
  [[nodiscard]] asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops the workers and joins them; idempotent.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// The blocking pool as a state the dispatcher injects, for commands that do file work without the shared context.
struct BlockingPool {
  asio::thread_pool* pool = nullptr;
};

// The text of what ended a blocking job abnormally (the exception `spawn_blocking` rethrew).
[[nodiscard]] std::string panic_text(const std::exception_ptr& error);

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor with the result.
// Exceptions thrown by `fn` are rethrown in the awaiting coroutine.
template <typename Fn>
auto spawn_blocking(asio::thread_pool& pool, Fn fn) -> Task<std::invoke_result_t<Fn>> {
  using R = std::invoke_result_t<Fn>;
  auto ex = co_await asio::this_coro::executor;
  auto token = asio::use_awaitable;
  auto initiate = [&pool, ex, fn = std::move(fn)](auto handler) mutable {
    asio::post(pool, [ex, fn = std::move(fn), handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
      } else {
        std::optional<R> value;
        try {
          value.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
          std::move(handler)(error, std::move(value));
        });
      }
    });
  };
  if constexpr (std::is_void_v<R>) {
    co_return co_await asio::async_initiate<decltype(token), void(std::exception_ptr)>(std::move(initiate), token);
  } else {
    std::optional<R> value = co_await asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<R>)>(
        std::move(initiate), token);
    co_return std::move(*value);
  }
}

}  // namespace vlx

#include <boost/asio/use_future.hpp>

namespace vlx {

// Runs a task on `ex` and waits for it from the calling thread, which must not be one of the runtime's workers.
// Used at start-up (the setup hook awaits the shared context) and by tests.
template <typename T>
T block_on(asio::any_io_executor ex, Task<T> task) {
  auto future = asio::co_spawn(ex, std::move(task), asio::use_future);
  return future.get();
}

}  // namespace vlx
