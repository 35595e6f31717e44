// The byte budget: whole-MiB permits, first come first served, counters, and waiters that are cancelled while they
// queue or just as they are granted.
#include "transport/budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "loop.hpp"

namespace vlx::transport::test {
namespace {

constexpr std::uint64_t MiB = 1'048'576;

using Held = std::shared_ptr<std::optional<std::optional<BudgetPermit>>>;

// The outer optional is empty while acquire is pending, and the inner one is empty when the wait
// was cancelled. Clearing the outer one, as in first->reset(), destroys the permit and gives its
// bytes back; the shared pointer itself stays valid.
bool granted(const Held& held) { return held->has_value() && held->value().has_value(); }
bool cancelled(const Held& held) { return held->has_value() && !held->value().has_value(); }

TEST(ByteBudget, PermitsAreStartedMebibytesClampedToTheBudget) {
  auto budget = ByteBudget::make();
  EXPECT_EQ(budget->total_bytes(), 2'147'483'648u);
  struct Case {
    std::uint64_t bytes;
    std::uint32_t permits;
  };
  // Sizes round up, to at least 1 and at most 2048 permits: MiB + 1 takes 2, while 2048 MiB + 1
  // would need 2049 but gets 2048. UINT64_MAX checks that rounding up does not wrap round to a
  // small number.
  for (const Case& c : std::vector<Case>{{0, 1},
                                         {1, 1},
                                         {MiB, 1},
                                         {MiB + 1, 2},
                                         {16 * MiB, 16},
                                         {2048 * MiB, 2048},
                                         {2048 * MiB + 1, 2048},
                                         {5ull << 30, 2048},
                                         {UINT64_MAX, 2048}}) {
    EXPECT_EQ(budget->permits_for(c.bytes), c.permits) << c.bytes;
  }
}

TEST(ByteBudget, GrantsInRequestOrderEvenWhenASmallerRequestWouldFit) {
  Loop loop;
  auto budget = ByteBudget::make();
  Held first = loop.spawn(budget->acquire(1500 * MiB));
  loop.settle();
  ASSERT_TRUE(granted(first));
  Held second = loop.spawn(budget->acquire(1500 * MiB));
  Held tiny = loop.spawn(budget->acquire(1));
  loop.settle();
  EXPECT_FALSE(second->has_value());
  EXPECT_FALSE(tiny->has_value()) << "548 permits are free, but the 1-byte request queues behind the second";
  EXPECT_EQ(budget->available_permits(), 548u);
  EXPECT_EQ(budget->waiting(), 2u);

  first->reset();  // the first body is done
  loop.settle();
  EXPECT_TRUE(granted(second));
  EXPECT_TRUE(granted(tiny));
  EXPECT_EQ(budget->in_flight_bytes(), 1500 * MiB + 1);
  // Bytes are counted as requested, not as rounded permits. The peak would be near 3000 MiB if the
  // second request were admitted before the first was released.
  EXPECT_EQ(budget->peak_bytes(), 1500 * MiB + 1);
  EXPECT_EQ(budget->available_permits(), 2048u - 1500u - 1u);
}

TEST(ByteBudget, ReleasingEmptiesInFlightAndKeepsThePeak) {
  Loop loop;
  auto budget = ByteBudget::make();
  Held a = loop.spawn(budget->acquire(3 * MiB));
  Held b = loop.spawn(budget->acquire(5 * MiB));
  loop.settle();
  ASSERT_TRUE(granted(a) && granted(b));
  EXPECT_EQ(a->value()->permits(), 3u);
  EXPECT_EQ(budget->in_flight_bytes(), 8 * MiB);

  // A moved permit is still one admission: it is released once, by its last owner.
  std::optional<BudgetPermit> moved(std::move(*a->value()));
  // What is left in a is a moved-from permit, and destroying it must not release anything: the
  // count stays at 8 MiB until moved goes.
  a->reset();
  EXPECT_EQ(budget->in_flight_bytes(), 8 * MiB);
  moved.reset();
  b->reset();
  EXPECT_EQ(budget->in_flight_bytes(), 0u);
  EXPECT_EQ(budget->peak_bytes(), 8'388'608u);
  EXPECT_EQ(budget->available_permits(), 2048u);
}

TEST(ByteBudget, ABodyAboveTheBudgetIsAdmittedAloneOnceIdle) {
  Loop loop;
  auto budget = ByteBudget::make();
  Held small = loop.spawn(budget->acquire(MiB));
  loop.settle();
  // 3 GiB would need 3072 permits. Clamped to 2048 it can be admitted, but only once the single
  // permit of small is back too.
  Held huge = loop.spawn(budget->acquire(3ull << 30));
  Held after = loop.spawn(budget->acquire(1));
  loop.settle();
  EXPECT_FALSE(huge->has_value());
  small->reset();
  loop.settle();
  ASSERT_TRUE(granted(huge));
  EXPECT_EQ(huge->value()->permits(), 2048u);
  // The clamp applies to permits only, so the bytes in flight can exceed total_bytes() here.
  EXPECT_EQ(budget->in_flight_bytes(), 3ull << 30);
  EXPECT_FALSE(after->has_value());
  huge->reset();
  loop.settle();
  EXPECT_TRUE(granted(after));
}

TEST(ByteBudget, ACancelledWaiterLeavesTheQueueAndUnblocksThoseBehindIt) {
  Loop loop;
  auto budget = ByteBudget::make();
  Held first = loop.spawn(budget->acquire(1500 * MiB));
  loop.settle();
  asio::cancellation_signal signal;
  Held blocked = loop.spawn(budget->acquire(1500 * MiB), signal);
  Held tiny = loop.spawn(budget->acquire(1));
  loop.settle();
  ASSERT_FALSE(tiny->has_value());

  // No permit is released here, so the cancellation itself has to serve the queue again: 548
  // permits were free all along and tiny needs 1.
  signal.emit(asio::cancellation_type::terminal);
  loop.settle();
  EXPECT_TRUE(cancelled(blocked));
  EXPECT_TRUE(granted(tiny)) << "with the large head request gone, the 1-byte request fits";
  EXPECT_EQ(budget->waiting(), 0u);
  EXPECT_EQ(budget->in_flight_bytes(), 1500 * MiB + 1);

  first->reset();
  tiny->reset();
  EXPECT_EQ(budget->available_permits(), 2048u) << "the cancelled waiter took nothing";
  EXPECT_EQ(budget->in_flight_bytes(), 0u);
}

TEST(ByteBudget, ACancellationThatComesAfterTheGrantKeepsTheGrantAndGivesItBackOnce) {
  Loop loop;
  auto budget = ByteBudget::make();
  Held first = loop.spawn(budget->acquire(2048 * MiB));
  loop.settle();
  asio::cancellation_signal signal;
  Held second = loop.spawn(budget->acquire(10 * MiB), signal);
  loop.settle();
  ASSERT_FALSE(second->has_value());

  first->reset();  // grants the second; its completion is queued but has not run yet
  // Emitting before settle puts the cancellation between the grant and the waiter's resumption.
  // The 10 permits are already taken by then, so handling this as an ordinary cancelled wait would
  // lose them or return them twice.
  signal.emit(asio::cancellation_type::terminal);
  loop.settle();
  ASSERT_TRUE(granted(second));
  EXPECT_EQ(budget->available_permits(), 2038u);
  second->reset();
  EXPECT_EQ(budget->available_permits(), 2048u) << "given back once, not twice";
  EXPECT_EQ(budget->in_flight_bytes(), 0u);
}

// Many tasks on a multi-threaded runtime, each racing its admission against a short timer (the loser is
// cancelled), holding what it got for a moment. Whatever the interleaving, every permit comes back and nothing is
// counted twice.
TEST(ByteBudget, RacingCancellationsNeverLeakOrDoublePermits) {
  using namespace asio::experimental::awaitable_operators;
  Runtime runtime(4, 1);
  // With 64 permits and requests of 1 to 40 MiB, two requests above 32 MiB can never be held
  // together, so tasks have to compete.
  auto budget = ByteBudget::make(64);
  std::atomic<int> admitted{0};
  std::atomic<int> gave_up{0};
  // The coroutines use this closure and its captured references after the call returns, so the
  // closure and the counters must outlive them; waiting on all the futures below ensures that.
  auto one = [&](std::uint64_t bytes, int patience_us, int hold_us) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer patience(ex, std::chrono::microseconds(patience_us));
    // The operator cancels the side that loses. Index 0 with a permit is an admission; a permit
    // granted too late is dropped with the loser's result and so released. as_tuple turns the
    // timer's cancellation into a value instead of an exception.
    auto outcome = co_await (budget->acquire(bytes) || patience.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0 && std::get<0>(outcome)) {
      ++admitted;
      EXPECT_LE(budget->in_flight_bytes(), 64 * MiB);
      asio::steady_timer hold(ex, std::chrono::microseconds(hold_us));
      // outcome still owns the permit during this wait and gives it up when the coroutine ends.
      co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      ++gave_up;
    }
  };
  std::vector<std::future<void>> futures;
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    const std::uint64_t bytes = (rng() % 40 + 1) * MiB;
    futures.push_back(asio::co_spawn(runtime.executor(),
                                     one(bytes, static_cast<int>(rng() % 400), static_cast<int>(rng() % 300)),
                                     asio::use_future));
  }
  // get() waits and rethrows a task's exception, so the totals below are read only after every
  // task has ended.
  for (auto& f : futures) f.get();
  EXPECT_EQ(admitted + gave_up, 400);
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(budget->available_permits(), 64u);
  EXPECT_EQ(budget->in_flight_bytes(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
  EXPECT_LE(budget->peak_bytes(), 64 * MiB);
}

}  // namespace
}  // namespace vlx::transport::test
