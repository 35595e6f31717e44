// Service answers nested deeper than a request body may be: refused like any answer that is not JSON, never a
// crash. A page with one member of 300,000 nested arrays once took the client down while it was copied.
#include <string>

#include "realtime/poll.hpp"
#include "realtime_fixture.hpp"

namespace vlx::realtime::test {
namespace {

std::string page_with_nested_member(std::size_t depth) {
  return R"({"data":{"events":[{"job_id":20,"seq":1,"user_id":42,"status":"rendering"},)" + std::string(depth, '[') +
         std::string(depth, ']') + R"(],"last_seq":1}})";
}

TEST_F(RealtimeFixture, DeeplyNestedPagesAreRefusedAndMoveNothing) {
  RealtimeClient client = make_client();
  farm_.fail("GET", "/jobs/active", 200, 1, json{{"raw", page_with_nested_member(300'000)}});
  auto refused = run(poll_job_updates(client));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "jobs/active: non-JSON");
  EXPECT_FALSE(live_job(20));
  EXPECT_EQ(*run(ctx_->realtime->read_cursor()), 0);

  // The snapshot as it comes when the double answers itself; then the feed with such a member.
  publish(json{{"job_id", 21}, {"status", "rendering"}, {"percent", 0}}, "feed");
  ASSERT_TRUE(run(poll_job_updates(client)));
  const auto cursor = *run(ctx_->realtime->read_cursor());
  ASSERT_GT(cursor, 0);
  farm_.fail("GET", "/jobs/updates", 200, 1, json{{"raw", page_with_nested_member(300'000)}});
  refused = run(poll_job_updates(client));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "jobs/updates: non-JSON");
  EXPECT_EQ(*run(ctx_->realtime->read_cursor()), cursor);
}

}  // namespace
}  // namespace vlx::realtime::test
