// Racing tasks safely on the runtime's several threads.
//
// Awaitable operators (`||`, `&&`) and parallel groups cancel the operations that lost from the thread on which the
// winner completed. On a loop run by several threads nothing stops the lost operation's own completion from resuming
// its task on another thread meanwhile, and that task may free what the cancellation is still working on: a channel
// whose receive is being cancelled is read again after the cancelled receive was handed back, and freeing it in that
// moment is a use after free. A race is therefore run on a strand of its own: every handler of the race, and of the
// tasks it awaits, runs one at a time, so a cancellation has ended before anything it cancelled resumes.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime.hpp"

namespace vlx {

// Awaits `task` run on a strand of its own. A cancellation of the awaiting task reaches `task` on that strand.
template <typename T>
Task<T> on_strand(Task<T> task) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
}

inline Task<void> on_strand(Task<void> task) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
}

namespace detail {

template <typename T>
Task<std::optional<T>> race_timer(std::chrono::steady_clock::time_point deadline, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto raced = co_await (std::move(task) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

}  // namespace detail

// The task's result, or none when `deadline` came first (the task is then cancelled).
template <typename T>
Task<std::optional<T>> within(std::chrono::steady_clock::time_point deadline, Task<T> task) {
  return on_strand(detail::race_timer(deadline, std::move(task)));
}

template <typename T>
Task<std::optional<T>> within(std::chrono::steady_clock::duration limit, Task<T> task) {
  return within(std::chrono::steady_clock::now() + limit, std::move(task));
}

}  // namespace vlx
