// Deadlines raced against tasks on the runtime's several threads.
#include "race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace vlx {
namespace {

using namespace std::chrono_literals;
using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

TEST(Within, AnswersTheTaskOrNothingOnceTheDeadlineCame) {
  Runtime runtime(4, 1);
  auto sleeper = [](std::chrono::milliseconds pause, bool* cancelled) -> Task<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    *cancelled = ec == asio::error::operation_aborted;
    co_return 7;
  };
  bool cancelled = false;
  EXPECT_EQ(block_on(runtime.executor(), within(10s, sleeper(1ms, &cancelled))), std::optional<int>(7));
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(block_on(runtime.executor(), within(5ms, sleeper(10s, &cancelled))), std::nullopt);
  EXPECT_TRUE(cancelled) << "the task that lost was cancelled, not left running";
}

// A task waits on a channel that lives and dies with it, and another thread rings the channel just as the deadline
// passes: the cancellation of the wait and the wait's own completion meet. Neither may reach the channel (or the
// timer) once the task that owned it has ended; the sanitizer build would report it.
TEST(Within, AWakeUpMeetingTheDeadlineNeverReachesWhatTheTaskFreed) {
  Runtime runtime(4, 1);
  std::mutex mu;
  std::weak_ptr<Bell> current;
  auto wait = [&]() -> Task<int> {
    auto bell = std::make_shared<Bell>(co_await asio::this_coro::executor, 1);
    {
      std::lock_guard lock(mu);
      current = bell;
    }
    co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return 1;
  };
  std::atomic<int> ended{0};
  constexpr int kRounds = 5000;
  for (int i = 0; i < kRounds; ++i) {
    asio::co_spawn(
        runtime.executor(),
        [&]() -> Task<void> {
          co_await within(20us, wait());
          ++ended;
        },
        asio::detached);
    const auto ring_at = std::chrono::steady_clock::now() + std::chrono::microseconds(15 + i % 10);
    while (std::chrono::steady_clock::now() < ring_at) {
    }
    std::shared_ptr<Bell> bell;
    {
      std::lock_guard lock(mu);
      bell = current.lock();
    }
    if (bell) bell->try_send(boost::system::error_code{});
    bell.reset();
    while (ended.load() < i + 1) std::this_thread::yield();
  }
  EXPECT_EQ(ended.load(), kRounds);
}

}  // namespace
}  // namespace vlx
