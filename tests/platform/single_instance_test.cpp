#include "platform/single_instance.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "../state/state_test_util.hpp"

namespace vlx::platform {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, ALaterStartAsksTheRunningClientToShowItself) {
  state::TempDir dir;
  // A socket file left by a client that crashed must not stand in the way of the next first start.
  std::ofstream(dir.path() / "com.velmorafarm.desktop.sock") << "stale";

  std::promise<void> shown;
  int shows = 0;
  auto first = SingleInstance::acquire(dir.path(), [&] {
    if (++shows == 1) shown.set_value();
  });
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ((*first)->role(), SingleInstance::Role::Primary);

  auto second = SingleInstance::acquire(dir.path(), [] { ADD_FAILURE() << "a second start must not listen"; });
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);
  EXPECT_EQ(shown.get_future().wait_for(5s), std::future_status::ready);
  second->reset();

  // Once the first client has gone, the next start is the client again.
  first->reset();
  auto third = SingleInstance::acquire(dir.path(), [] {});
  ASSERT_TRUE(third) << third.error().chain();
  EXPECT_EQ((*third)->role(), SingleInstance::Role::Primary);
  EXPECT_EQ(shows, 1);
}

}  // namespace
}  // namespace vlx::platform
