// The back-off window, its draw from the system random source, and the attempt loop both engines run.
#include "transport/retry.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <vector>

#include "loop.hpp"

namespace vlx::transport::test {
namespace {

using std::chrono::milliseconds;

// Hands out the given draws in order.
RandomSource draws(std::vector<std::uint64_t> values) {
  // The queue is shared by all copies of the returned function, so a test that passes a copy on
  // can see from its own how many draws were taken.
  auto queue = std::make_shared<std::deque<std::uint64_t>>(values.begin(), values.end());
  return [queue]() -> Result<std::uint64_t> {
    // Running out is an error and not a repeated value, so code that draws more often than
    // expected shows up as a failure.
    if (queue->empty()) return fail("no more draws");
    const auto v = queue->front();
    queue->pop_front();
    return v;
  };
}

TEST(RetryBackoff, TheWindowDoublesFromTheBaseUpToTheCeiling) {
  struct Case {
    std::uint64_t base_ms, max_ms;
    std::uint32_t attempt;
    std::uint64_t cap;
  };
  // The cap is base * 2^(attempt - 1), limited by the maximum: attempt 7 gives 50 * 64 = 3200, and
  // attempt 10 would give 25,600 and is cut to 20,000. The exponent stops at 20, which is also
  // what attempt 0 gets. A product that overflows counts as above the maximum instead of wrapping
  // to a small delay.
  const std::vector<Case> cases = {
      {50, 20000, 1, 50},        {50, 20000, 2, 100},       {50, 20000, 7, 3200},
      {50, 20000, 9, 12800},     {50, 20000, 10, 20000},    {50, 20000, 11, 20000},
      {50, 20000, 0, 20000},     {50, 20000, 25, 20000},    // exponent 20: 52,428,800 > max
      {1ull << 60, 20000, 10, 20000},                       // the product overflows
      {1, UINT64_MAX - 1, 0, 1u << 20},                     // exponent held at 20
      {1, UINT64_MAX - 1, 21, 1u << 20},
      {0, 20000, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base_ms << " " << c.max_ms << " " << c.attempt);
    // One draw is enough for each of the two checks below. Draws under 2^64 mod (cap + 1) are
    // rejected, and that remainder is at most cap, so neither cap nor cap + 1 is drawn again.
    EXPECT_EQ(backoff_cap_ms(c.base_ms, c.max_ms, c.attempt), c.cap);
    // The draw reaches the cap itself, and wraps to 0 one above it.
    EXPECT_EQ(retry_backoff(c.base_ms, c.max_ms, c.attempt, draws({c.cap})).value(), milliseconds(c.cap));
    EXPECT_EQ(retry_backoff(c.base_ms, c.max_ms, c.attempt, draws({c.cap + 1})).value(), milliseconds(0));
  }
}

TEST(RetryBackoff, DrawsThatWouldFavourLowDelaysAreDrawnAgain) {
  // A window of 3 values: 2^64 mod 3 = 1, so the draw 0 would make the delay 0 likelier than 1 or 2.
  auto random = draws({0, 5});
  // The draw 0 is rejected and 5 is taken: 5 mod 3 = 2.
  EXPECT_EQ(retry_backoff(2, 2, 1, random).value(), milliseconds(2));
  EXPECT_FALSE(random()) << "both draws were taken";
}

TEST(RetryBackoff, AFailingRandomSourceIsAnErrorNotAPredictableDelay) {
  RandomSource broken = [] { return Result<std::uint64_t>(fail("entropy source gone")); };
  auto delay = retry_backoff(50, 20000, 3, broken);
  ASSERT_FALSE(delay);
  // The chain puts the step that failed before its cause.
  EXPECT_EQ(delay.error().chain(), "draw a retry back-off: entropy source gone");

  // The system source itself answers, and does not repeat itself.
  std::set<std::uint64_t> seen;
  // Eight draws of 64 bits practically never collide, so a repeat points to a broken source.
  for (int i = 0; i < 8; ++i) seen.insert(system_random_u64().value());
  EXPECT_EQ(seen.size(), 8u);
  const auto real = retry_backoff(50, 20000, 4, system_random_u64);
  ASSERT_TRUE(real);
  // Attempt 4 has the cap 50 * 2^3 = 400 ms. The draw is random, so only the upper bound can be
  // checked.
  EXPECT_LE(real->count(), 400);
}

struct Run {
  int attempts = 0;
  std::vector<milliseconds> waits;
  // Starts as a failure, so a loop that never ran cannot pass for a success.
  Result<int> result = fail("not run");
};

// Runs the loop with attempts that fail until `succeed_at` (0: never), recording the waits instead of sleeping.
Run run_loop(RetryPolicy policy, int succeed_at, RandomSource random = system_random_u64) {
  Loop loop;
  // Shared, because the sleep function and the coroutines write to it after the statements that
  // created them have ended.
  auto out = std::make_shared<Run>();
  RetryEnv env;
  env.random = std::move(random);
  // Records the delay and returns at once, so the waits can be checked without spending the time.
  env.sleep = [out](milliseconds d) -> Task<void> {
    out->waits.push_back(d);
    co_return;
  };
  // This lambda captures nothing and gets everything as parameters. Parameters are copied into the
  // coroutine frame, whereas captures would live in the temporary lambda, which is gone once this
  // statement ends.
  auto task = [](RetryPolicy p, RetryEnv e, std::shared_ptr<Run> r, int at) -> Task<bool> {
    // Named first: GCC 12 frees an owning lambda twice when it is written inside the co_await expression.
    auto attempt = [r, at](std::uint32_t n) -> Task<Result<int>> {
      ++r->attempts;
      EXPECT_EQ(n, static_cast<std::uint32_t>(r->attempts)) << "attempts are numbered from 1";
      // Attempts are numbered from 1, so a succeed_at of 0 never matches and every attempt fails.
      if (static_cast<int>(n) == at) co_return 42;
      // The attempt number in the message lets a test tell which attempt's error came back.
      co_return tl::unexpected(Error(CmdError::make("aws.bad-digest", fmt::format("attempt {}", n))));
    };
    r->result = co_await run_attempts<int>(p, e, std::move(attempt));
    co_return true;
  }(policy, std::move(env), out, succeed_at);
  auto done = loop.spawn(std::move(task));
  loop.settle();
  EXPECT_TRUE(done->has_value());
  return std::move(*out);
}

TEST(RunAttempts, StopsAtTheFirstSuccessOrAfterMaxAttemptsWaitingOnlyBetweenAttempts) {
  {
    auto r = run_loop(kTransferRetryPolicy, 0);
    EXPECT_EQ(r.attempts, 8);
    ASSERT_EQ(r.waits.size(), 7u) << "no wait after the last attempt";
    // The wait with index i has the cap 50 * 2^i, from 50 ms after the first attempt to 3200 ms
    // after the seventh.
    for (std::size_t i = 0; i < r.waits.size(); ++i) EXPECT_LE(r.waits[i].count(), 50 << i) << "after attempt " << i + 1;
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().cmd()->message, "attempt 8") << "the last attempt's error";
  }
  {
    auto r = run_loop(kTransferRetryPolicy, 3);
    EXPECT_EQ(r.attempts, 3);
    EXPECT_EQ(r.waits.size(), 2u);
    EXPECT_EQ(r.result.value(), 42);
  }
  {
    RetryPolicy no_delay = kTransferRetryPolicy;
    no_delay.no_delay = true;
    auto r = run_loop(no_delay, 0);
    EXPECT_EQ(r.attempts, 8);
    EXPECT_TRUE(r.waits.empty()) << "back to back";
  }
  {
    RetryPolicy none = kTransferRetryPolicy;
    none.max_attempts = 0;
    // The attempt would succeed at once, so the failure below shows that it was not even called.
    auto r = run_loop(none, 1);
    EXPECT_EQ(r.attempts, 0);
    ASSERT_FALSE(r.result);
    // No attempt ran, so there is no command error to pass on.
    EXPECT_EQ(r.result.error().cmd(), nullptr);
  }
}

TEST(RunAttempts, NoRandomDrawStopsTheRetriesWithTheLastAttemptsCode) {
  RandomSource broken = [] { return Result<std::uint64_t>(fail("getrandom: no entropy")); };
  // Attempt 5 would succeed, but the loop has to stop before it when the delay cannot be drawn.
  auto r = run_loop(kTransferRetryPolicy, 5, broken);
  EXPECT_EQ(r.attempts, 1) << "no second attempt without a back-off";
  EXPECT_TRUE(r.waits.empty());
  ASSERT_FALSE(r.result);
  ASSERT_NE(r.result.error().cmd(), nullptr);
  EXPECT_EQ(r.result.error().cmd()->code, "aws.bad-digest") << "the failure still classifies as what it was";
  // The result keeps the code of the failed attempt and also tells why no further one was made.
  EXPECT_NE(r.result.error().what().find("getrandom: no entropy"), std::string::npos);
}

TEST(RunAttempts, TheDefaultWaitSleepsOnTheTasksTimer) {
  Loop loop;
  RetryPolicy policy{1, 1, 2, false};
  int attempts = 0;
  // The empty RetryEnv leaves sleep and random source at their defaults, unlike run_loop. The
  // lambda refers to a local counter, which is fine here because the loop is driven to the end
  // within this test.
  auto done = loop.spawn(run_attempts<int>(policy, RetryEnv{}, [&attempts](std::uint32_t n) -> Task<Result<int>> {
    ++attempts;
    if (n == 2) co_return 7;
    co_return fail("first");
  }));
  while (!done->has_value()) loop.run_one();
  EXPECT_EQ(attempts, 2);
  // The outer value says that the task has ended, the inner one is the result of the attempts.
  EXPECT_EQ(done->value().value(), 7);
}

}  // namespace
}  // namespace vlx::transport::test
