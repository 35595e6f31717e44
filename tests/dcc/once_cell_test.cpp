// The once-cell map that lets requests for one submission share one run.
#include "dcc/once_cell.hpp"

#include <atomic>
#include <future>
#include <set>
#include <stdexcept>
#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "runtime.hpp"

namespace vlx::dcc {
namespace {

using namespace std::chrono_literals;
using Map = IdempotencyMap<std::string>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A run that counts itself and ends when the test opens its gate.
struct GatedRun {
  std::shared_ptr<Channel> gate;
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);

  explicit GatedRun(asio::any_io_executor ex) : gate(std::make_shared<Channel>(ex, 64)) {}
  auto callable(std::string answer) const {
    return [gate = gate, started = started, answer]() -> Task<std::string> {
      started->fetch_add(1);
      auto [ec] = co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
      // A cancelled run ends without an answer, as a task that goes away does.
      if (ec) throw std::runtime_error("run cancelled");
      co_return answer;
    };
  }
  void open() const { gate->try_send(boost::system::error_code{}); }
};

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(IdempotencyMap, CallersOfOneKeyShareOneRunAndTheKeyGoesWithIt) {
  Runtime runtime(4, 2);
  Map map;
  GatedRun run(runtime.executor());
  constexpr int kCallers = 50;
  std::vector<std::future<Map::Outcome>> answers;
  for (int i = 0; i < kCallers; ++i) {
    // What the coroutine uses comes in as parameters, which live in its frame: a lambda's captures live in the
    // lambda, which is gone once this iteration ends.
    auto call = [](Map& map, GatedRun& run, int i) -> Task<Map::Outcome> {
      co_return co_await map.run("42|maya|scene-1", run.callable("answer " + std::to_string(i)));
    };
    answers.push_back(asio::co_spawn(runtime.executor(), call(map, run, i), asio::use_future));
  }
  ASSERT_TRUE(eventually([&] { return run.started->load() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(run.started->load(), 1);
  EXPECT_TRUE(map.contains("42|maya|scene-1"));
  run.open();
  std::set<std::string> values;
  int ran = 0;
  for (auto& f : answers) {
    auto outcome = f.get();
    values.insert(outcome.value);
    ran += outcome.ran ? 1 : 0;
  }
  EXPECT_EQ(values.size(), 1u);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(map.size(), 0u);

  // After the run a new call starts a new run: nobody is handed the finished one's answer.
  GatedRun again(runtime.executor());
  again.open();
  auto later = block_on(runtime.executor(), map.run("42|maya|scene-1", again.callable("fresh")));
  EXPECT_EQ(later.value, "fresh");
  EXPECT_TRUE(later.ran);
  EXPECT_FALSE(later.joined);
}

TEST(IdempotencyMap, ADroppedRunnerHandsTheRunOnAndLeavesNoStaleKey) {
  using namespace asio::experimental::awaitable_operators;
  Runtime runtime(4, 2);
  Map map;
  GatedRun stuck(runtime.executor());
  // The creator runs under a timer that wins: its coroutine (and with it the run) is destroyed mid-run.
  auto creator = [&]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto runner = [&]() -> Task<Map::Outcome> { co_return co_await map.run("k", stuck.callable("never")); };
    (void)co_await (runner() || timer.async_wait(asio::use_awaitable));
  };
  auto creator_done = asio::co_spawn(runtime.executor(), creator(), asio::use_future);
  ASSERT_TRUE(eventually([&] { return stuck.started->load() == 1; }));
  // A second caller joins while the first run is stuck, then takes the turn when the first goes away.
  GatedRun second(runtime.executor());
  second.open();
  auto joined = asio::co_spawn(runtime.executor(), map.run("k", second.callable("second")), asio::use_future);
  creator_done.get();
  auto outcome = joined.get();
  EXPECT_EQ(outcome.value, "second");
  EXPECT_TRUE(outcome.ran);
  EXPECT_EQ(map.size(), 0u);
}

TEST(IdempotencyMap, AnEmptyCellLeftByAnAbandonedCreatorIsRunAfresh) {
  using namespace asio::experimental::awaitable_operators;
  Runtime runtime(2, 1);
  Map map;
  GatedRun stuck(runtime.executor());
  auto creator = [&]() -> Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto runner = [&]() -> Task<Map::Outcome> { co_return co_await map.run("k", stuck.callable("never")); };
    (void)co_await (runner() || timer.async_wait(asio::use_awaitable));
  };
  block_on(runtime.executor(), creator());
  EXPECT_EQ(map.size(), 0u);
  GatedRun next(runtime.executor());
  next.open();
  auto outcome = block_on(runtime.executor(), map.run("k", next.callable("next")));
  EXPECT_EQ(outcome.value, "next");
  EXPECT_FALSE(outcome.joined);
}

}  // namespace
}  // namespace vlx::dcc
