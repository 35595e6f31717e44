// What the process remembers of its render sends: which keys may still commit on the farm, and which earlier
// copies no longer block a send.
#include <gtest/gtest.h>

#include "state/render_jobs_store.hpp"

namespace vlx::state {
namespace {

using namespace std::chrono_literals;

TEST(SendTracker, KeysSettleOnlyWhenNoUncertainSendCanStillCommit) {
  SendTracker t;
  const RenderQueueOwner owner{42, "users/42/"};
  const auto later = t.started + 5s;

  // A refusal settles only a key this process drew and never sent with an uncertain outcome.
  t.note_refused("old-process-key");
  EXPECT_FALSE(t.is_settled("old-process-key"));
  t.fresh.insert("k");
  t.note_in_doubt("k", later);
  t.note_refused("k");
  EXPECT_FALSE(t.is_settled("k")) << "the uncertain send may still commit";
  EXPECT_EQ(t.commit_window_start("k"), later);
  EXPECT_EQ(t.commit_window_start("never-sent"), t.started);

  // A made job settles it; a later uncertain send opens it again and forgets the copies it cleared.
  t.note_created("k");
  EXPECT_TRUE(t.is_settled("k"));
  EXPECT_EQ(t.commit_window_start("k"), t.started);
  t.clear_copy(owner, "k");
  t.clear_copy(owner, "other");
  t.note_in_doubt("k", later);
  EXPECT_FALSE(t.is_settled("k"));
  EXPECT_FALSE(t.cleared.contains({owner, "k"}));
  EXPECT_TRUE(t.cleared.contains({owner, "other"}));

  t.fresh.insert("fresh");
  t.note_refused("fresh");
  EXPECT_TRUE(t.is_settled("fresh"));
}

TEST(RenderQueueRowOwner, MatchesByUserIdElseByNonEmptyPrefix) {
  RenderQueueRow mine;
  mine.owner_user_id = 42;
  mine.space_prefix = "users/7/";
  RenderQueueRow legacy;
  legacy.space_prefix = "users/42/";
  RenderQueueRow ownerless;
  EXPECT_TRUE(mine.owned_by({42, ""}));
  EXPECT_FALSE(mine.owned_by({7, "users/7/"})) << "a user id is never overridden by the prefix";
  EXPECT_FALSE(mine.owned_by({std::nullopt, "users/7/"}));
  EXPECT_TRUE(legacy.owned_by({std::nullopt, "users/42/"}));
  EXPECT_FALSE(legacy.owned_by({42, ""}));
  EXPECT_FALSE(ownerless.owned_by({std::nullopt, ""}));
  EXPECT_TRUE(mine.is_drivable());
  EXPECT_TRUE(legacy.is_drivable());
  EXPECT_FALSE(ownerless.is_drivable());
  mine.state = "submitted";
  EXPECT_FALSE(mine.is_drivable());
}

}  // namespace
}  // namespace vlx::state
