// The resume of in-flight submissions: rows a previous session left are mirrored from the queue, driven again or
// given up, only under the account that made them.
#include "submit_fixture.hpp"

namespace vlx::dcc::test {
namespace {

using ResumeTest = SubmitFixture;

constexpr std::int64_t kDay = 86400;

// Rows the start-up sweep gives up: each ends "failed" with its text and leaves the ledger; nothing is uploaded.
TEST_F(ResumeTest, StartUpGivesUpOldInterruptedAndOrphanedRows) {
  struct Case {
    std::string name;
    std::int64_t age_secs;
    std::int64_t attempts;  // before the sweep counts this start
    bool scene_gone;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"eight days old", 8 * kDay, 1, false,
       "this submission is more than 7 days old and was never sent to the render farm \u2014 submit it again from "
       "the plugin"},
      {"fourth start", 0, 3, false,
       "this submission was interrupted 3 times and will not be retried \u2014 submit it again from the plugin"},
      {"scene copy gone", 0, 1, true,
       "the app closed before this submission finished and its packaged scene copy is gone \u2014 submit it again "
       "from the plugin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scene scene = write_scene();
    if (c.scene_gone) std::filesystem::remove(scene.path);
    put_inflight(std::string(kSid), scene.path, 42, c.age_secs, c.attempts);
    EXPECT_EQ(resume(false), 1u);
    EXPECT_FALSE(inflight()) << "a given-up row is deleted";
    const auto entry = registry_->get(std::string(kSid));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, "failed");
    EXPECT_EQ(entry->error, c.expected);
    EXPECT_TRUE(entry->resumed);
    EXPECT_EQ(steps_->upload_calls.load(), 0);
  }
  EXPECT_TRUE(farm_jobs().empty());
}

// The limits are the start-up sweep's alone: the user's Resume drives an old row.
TEST_F(ResumeTest, TheUsersResumeDrivesAnOldRow) {
  const Scene scene = write_scene();
  put_inflight(std::string(kSid), scene.path, 42, 8 * kDay, 5);
  EXPECT_EQ(resume(true), 1u);
  EXPECT_EQ(farm_jobs().size(), 1u);
  EXPECT_FALSE(inflight());
  const auto entry = registry_->get(std::string(kSid));
  EXPECT_EQ(entry->state, "submitted");
  EXPECT_TRUE(entry->resumed);
}

// The POST was enqueued last session: the queue row says what happened; nothing is sent again.
TEST_F(ResumeTest, AQueuedCopyIsMirroredNotSentAgain) {
  struct Case {
    std::string name;
    std::string state;
    std::optional<std::int64_t> job;
    std::optional<std::string> last_error;
    std::string expected_state;
    std::optional<std::string> expected_code;
    bool row_kept;
  };
  const std::vector<Case> cases = {
      {"job made", "submitted", 777, std::nullopt, "submitted", std::nullopt, false},
      {"out of money", "failed_permanent", std::nullopt, "out of money", "failed", "render.out-of-money", false},
      {"sent without id", "submitted", std::nullopt, std::nullopt, "failed", std::nullopt, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_sql("DELETE FROM render_submission_jobs");
    const Scene scene = write_scene();
    put_inflight(std::string(kSid), scene.path, 42);
    insert_queue_row("key-" + std::to_string(n++), c.state, c.job, c.last_error);
    EXPECT_EQ(resume(false), 1u);
    const auto entry = registry_->get(std::string(kSid));
    EXPECT_EQ(entry->state, c.expected_state);
    EXPECT_EQ(entry->error_code, c.expected_code);
    if (c.job) { EXPECT_EQ(entry->job_id, c.job); }
    EXPECT_EQ(inflight().has_value(), c.row_kept);
  }
  EXPECT_EQ(steps_->upload_calls.load(), 0);
  EXPECT_TRUE(farm_jobs().empty());
}

// Another account's row keeps the waiting note and is never sent; its owner's Resume drives it later.
TEST_F(ResumeTest, AnotherAccountsRowWaitsForItsOwner) {
  const Scene scene = write_scene();
  put_inflight(std::string(kSid), scene.path, 7);
  EXPECT_EQ(resume(false), 0u);
  const auto row = inflight();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->last_error,
            "waiting for the account that submitted it to sign in \u2014 never sent under another account");
  EXPECT_EQ(row->attempts, 1);
  EXPECT_EQ(steps_->upload_calls.load(), 0);
  EXPECT_FALSE(pipeline_->running().contains(std::string(kSid))) << "the sweep leaves the running map on every way out";

  sign_in(7);
  EXPECT_EQ(resume(true), 1u);
  EXPECT_EQ(farm_jobs().size(), 1u);
  EXPECT_FALSE(inflight());
}

TEST_F(ResumeTest, SignedOutTheRowsWaitUntouched) {
  const Scene scene = write_scene();
  put_inflight(std::string(kSid), scene.path, 42);
  const auto before = inflight();
  sign_out();
  EXPECT_EQ(resume(false), 0u);
  EXPECT_EQ(inflight(), before);
  EXPECT_FALSE(registry_->get(std::string(kSid)));
}

// A row that no account ever claimed does not match the signed-in account: it waits with the note, never sent.
TEST_F(ResumeTest, ARowWithoutOwnerIsNeverSent) {
  const Scene scene = write_scene();
  put_inflight(std::string(kSid), scene.path, std::nullopt, 0, 2);
  EXPECT_EQ(resume(false), 0u);
  const auto row = inflight();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->attempts, 2);
  EXPECT_EQ(row->last_error,
            "waiting for the account that submitted it to sign in \u2014 never sent under another account");
  EXPECT_TRUE(farm_jobs().empty());
  EXPECT_EQ(steps_->upload_calls.load(), 0);
}

}  // namespace
}  // namespace vlx::dcc::test
