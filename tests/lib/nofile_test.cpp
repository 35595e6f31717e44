#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>

#include "child_process.hpp"
#include "lib/logging.hpp"

namespace vlx::lib {
namespace {

// A system whose limit is (soft, hard) and that refuses to set some soft values.
class ScriptedLimits final : public NofileLimits {
 public:
  ScriptedLimits(rlim_t soft, rlim_t hard, std::set<rlim_t> refused)
      : limit_{soft, hard}, refused_(std::move(refused)) {}

  Result<rlimit> read() override {
    if (unreadable) return fail("Operation not permitted (os error 1)");
    return limit_;
  }
  Status write(const rlimit& limit) override {
    attempts.push_back(limit.rlim_cur);
    EXPECT_EQ(limit.rlim_max, limit_.rlim_max) << "the hard limit is never changed";
    if (refused_.contains(limit.rlim_cur)) return fail("Invalid argument (os error 22)");
    limit_ = limit;
    return {};
  }

  bool unreadable = false;
  std::vector<rlim_t> attempts;

 private:
  rlimit limit_;
  std::set<rlim_t> refused_;
};

TEST(RaiseNofile, ClimbsDownTheLadderUntilTheSystemAccepts) {
  constexpr rlim_t inf = RLIM_INFINITY;
  struct Case {
    rlim_t soft, hard;
    std::set<rlim_t> refused;
    rlim_t expected;
    std::vector<rlim_t> attempts;
  };
  const Case cases[] = {
      {256, inf, {}, 65536, {65536}},
      {256, inf, {65536}, 24576, {65536, 24576}},
      {256, inf, {65536, 24576, 10240}, 256, {65536, 24576, 10240}},
      // Capped by the hard limit: every candidate becomes 10240.
      {256, 10240, {}, 10240, {10240}},
      {256, 10240, {10240}, 256, {10240, 10240, 10240}},
      {256, 20000, {20000}, 10240, {20000, 20000, 10240}},
      {30000, 40000, {}, 40000, {40000}},
      // Already above every candidate: left alone.
      {70000, inf, {}, 70000, {}},
      {20000, 20000, {}, 20000, {}},
  };
  for (const auto& c : cases) {
    ScriptedLimits limits(c.soft, c.hard, c.refused);
    auto change = raise_nofile(limits);
    ASSERT_TRUE(change);
    EXPECT_EQ(*change, (NofileChange{c.soft, c.expected})) << c.soft << "/" << c.hard;
    EXPECT_EQ(limits.attempts, c.attempts) << c.soft << "/" << c.hard;
  }
}

TEST(RaiseNofile, UnreadableLimitIsAnError) {
  ScriptedLimits limits(256, RLIM_INFINITY, {});
  limits.unreadable = true;
  auto change = raise_nofile(limits);
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().chain(), "Operation not permitted (os error 1)");
  EXPECT_TRUE(limits.attempts.empty());
}

// The real limit, set in a child with a lowered hard limit.
TEST(RaiseNofile, RaisesTheProcessSoftLimitWithinItsHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t hard = own.rlim_max;
  struct Case {
    rlim_t soft, hard, expected;
  };
  const Case cases[] = {
      {256, std::min<rlim_t>(hard, 10240), std::min<rlim_t>(hard, 10240)},
      {256, hard, std::min<rlim_t>(hard, 65536)},
      {1024, std::min<rlim_t>(hard, 4096), std::min<rlim_t>(hard, 4096)},
      {std::min<rlim_t>(hard, 8000), std::min<rlim_t>(hard, 8000), std::min<rlim_t>(hard, 8000)},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int code = testing::run_in_child([&] {
      const rlimit start{c.soft, c.hard};
      if (::setrlimit(RLIMIT_NOFILE, &start) != 0) return 2;
      auto change = raise_nofile(system_nofile_limits());
      rlimit now{};
      ::getrlimit(RLIMIT_NOFILE, &now);
      const rlim_t report[4] = {change ? change->old_nofile : 0, change ? change->new_nofile : 0,
                                now.rlim_cur, now.rlim_max};
      return ::write(fds[1], report, sizeof report) == sizeof report ? 0 : 3;
    });
    ::close(fds[1]);
    rlim_t report[4] = {};
    const auto n = ::read(fds[0], report, sizeof report);
    ::close(fds[0]);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof report));
    EXPECT_EQ(report[0], c.soft);
    EXPECT_EQ(report[1], c.expected) << c.soft << "/" << c.hard;
    EXPECT_EQ(report[2], c.expected);
    EXPECT_EQ(report[3], c.hard);
  }
}

}  // namespace
}  // namespace vlx::lib
