#include "state/realtime_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <limits>

#include "db_fixture.hpp"

namespace vlx::state {
namespace {

class RealtimeStoreTest : public DbFixture {
 protected:
  static LiveJob event(std::int64_t job_id, std::int64_t seq, std::string status = "rendering",
                       std::int64_t user_id = 7) {
    LiveJob j;
    j.backend_job_id = job_id;
    j.user_id = user_id;
    j.status = std::move(status);
    j.percent = static_cast<double>(seq) * 10.5;
    j.frame = seq;
    j.total_frames = 100;
    j.message = "frame " + std::to_string(seq);
    j.last_applied_seq = seq;
    j.ts = 1000 + seq;
    return j;
  }
};

TEST_F(RealtimeStoreTest, AnEventAppliesOnlyWithAHigherSequence) {
  auto store = open_store<RealtimeStore>();
  ASSERT_TRUE(store);
  EXPECT_EQ(ok(store->live_job(1)), std::nullopt);

  struct Case {
    std::string name;
    LiveJob event;
    bool applied;
    LiveJob stored_after;
  };
  auto higher = event(1, 5, "complete", 99);  // another user id in the event: the row keeps its owner
  auto higher_stored = higher;
  higher_stored.user_id = 7;
  const std::vector<Case> cases = {
      {"first event, sequence 0", event(1, 0), true, event(1, 0)},
      {"same sequence", event(1, 0, "failed"), false, event(1, 0)},
      {"higher sequence", higher, true, higher_stored},
      {"older event", event(1, 3, "queued"), false, higher_stored},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok(store->apply_live_job(c.event)), c.applied) << c.name;
    EXPECT_EQ(ok(store->live_job(1)), c.stored_after) << c.name;
  }
  EXPECT_EQ(query_int("SELECT updated_at FROM live_jobs WHERE backend_job_id = 1"), higher.ts);
}

// Updates stored together are guarded one after another, as if each came alone: a repeat or an older update in
// the same batch changes nothing, and a later one sees the rows the earlier ones wrote.
TEST_F(RealtimeStoreTest, UpdatesStoredTogetherAreGuardedInTheirOrder) {
  auto store = open_store<RealtimeStore>();
  ASSERT_TRUE(store);
  ASSERT_TRUE(ok(store->apply_live_job(event(1, 4))));
  const std::vector<LiveJob> batch = {event(2, 0), event(2, 0, "failed"), event(1, 3), event(2, 5, "complete"),
                                      event(2, 3, "queued"), event(1, 6)};
  EXPECT_EQ(ok(store->apply_live_jobs(batch)), (std::vector<bool>{true, false, false, true, false, true}));
  EXPECT_EQ(ok(store->live_job(1)), event(1, 6));
  EXPECT_EQ(ok(store->live_job(2)), event(2, 5, "complete"));
  EXPECT_EQ(ok(store->apply_live_jobs({})), std::vector<bool>{});
}

// A percent that is not a finite number (the service may send "NaN" or "Infinity") keeps the row's last percent,
// 0 for a new row; the rest of the update is stored. An update the database refuses (here a trigger stands for
// any constraint) changes nothing and never takes the updates stored with it down too.
TEST_F(RealtimeStoreTest, AnUpdateThatCannotBeStoredAsSentNeverCostsTheOthers) {
  auto store = open_store<RealtimeStore>();
  ASSERT_TRUE(store);
  ASSERT_TRUE(ok(store->apply_live_job(event(1, 2))));  // percent 21
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto with_percent = [](LiveJob job, double percent) {
    job.percent = percent;
    return job;
  };
  struct Case {
    std::string name;
    LiveJob update;
    double stored_percent;
  };
  const std::vector<Case> cases = {
      {"NaN on a known job", with_percent(event(1, 3, "rendering"), nan), 21.0},
      {"infinity on a known job", with_percent(event(1, 4), inf), 21.0},
      {"minus infinity on a known job", with_percent(event(1, 5), -inf), 21.0},
      {"NaN on a new job", with_percent(event(2, 1), nan), 0.0},
      {"a finite percent again", event(1, 6), 63.0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ok(store->apply_live_job(c.update))) << c.name;
    auto expected = with_percent(c.update, c.stored_percent);
    expected.user_id = 7;
    EXPECT_EQ(ok(store->live_job(c.update.backend_job_id)), expected) << c.name;
  }

  // One read of the stream: a NaN, a refused update and good ones, stored together.
  exec(R"(CREATE TRIGGER refuse_job_9 BEFORE INSERT ON live_jobs WHEN NEW.backend_job_id = 9
          BEGIN SELECT RAISE(ABORT, 'job 9 refused'); END)");
  const std::vector<LiveJob> batch = {event(3, 1), with_percent(event(1, 7), nan), event(9, 1), event(4, 1)};
  EXPECT_EQ(ok(store->apply_live_jobs(batch)), (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(ok(store->live_job(3)), event(3, 1));
  EXPECT_EQ(ok(store->live_job(1)), with_percent(event(1, 7), 63.0));
  EXPECT_EQ(ok(store->live_job(9)), std::nullopt);
  EXPECT_EQ(ok(store->live_job(4)), event(4, 1));
  EXPECT_FALSE(ok(store->apply_live_job(event(9, 2))));
}

TEST_F(RealtimeStoreTest, LiveJobsOfAUserComeNewestFirstAndOtherUsersCanBeForgotten) {
  auto store = open_store<RealtimeStore>();
  ASSERT_TRUE(store);
  auto a = event(10, 1);
  auto b = event(11, 1);  // same event time as a: the larger job id first
  auto c = event(12, 2);
  auto d = event(13, 9, "queued", 8);
  for (const auto& e : {a, b, c, d}) ok(store->apply_live_job(e));

  EXPECT_EQ(ok(store->live_jobs_for_user(7)), (std::vector<LiveJob>{c, b, a}));
  ok(store->forget_other_users(7));
  EXPECT_TRUE(ok(store->live_jobs_for_user(8)).empty());
  EXPECT_EQ(ok(store->live_jobs_for_user(7)).size(), 3u);
}

TEST_F(RealtimeStoreTest, TheCursorOnlyGrowsAndAResetCutsOffTheOlderSession) {
  auto store = open_store<RealtimeStore>();
  ASSERT_TRUE(store);
  EXPECT_EQ(ok(store->read_cursor()), 0);
  const auto session = wait(store->owner());

  EXPECT_TRUE(ok(store->advance_cursor(10, session)));
  EXPECT_TRUE(ok(store->advance_cursor(4, session)));  // written, but the mark never moves back
  EXPECT_EQ(ok(store->read_cursor()), 10);

  ok(store->reset_cursor());
  EXPECT_EQ(ok(store->read_cursor()), 0);
  EXPECT_FALSE(ok(store->advance_cursor(20, session)));
  EXPECT_EQ(ok(store->read_cursor()), 0);

  const auto next = wait(store->owner());
  EXPECT_EQ(next, session + 1);
  EXPECT_TRUE(ok(store->advance_cursor(3, next)));
  EXPECT_EQ(ok(store->read_cursor()), 3);
}

TEST_F(RealtimeStoreTest, AResetWaitsForABatchHeldUnderTheLock) {
  auto store = open_store<RealtimeStore>();
  ASSERT_TRUE(store);
  const auto session = wait(store->owner());

  // An applier holds the lock for its batch; the account switch's reset must not slip in between.
  auto held = std::make_shared<std::optional<RealtimeStore::ResetLock>>();
  auto take = [store, held]() -> Task<void> { held->emplace(co_await store->lock()); };
  wait(take());
  auto reset = [store]() -> Task<Status> { co_return co_await store->reset_cursor(); };
  auto pending = asio::co_spawn(runtime_.executor(), reset(), asio::use_future);
  // Given every chance to run, the reset still waits for the lock.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  auto batch = [store, held, session]() -> Task<Result<bool>> {
    EXPECT_EQ((*held)->reset_count(), session);
    auto applied = co_await store->apply_live_job(event(1, 1));
    held->reset();  // end of the batch
    co_return applied;
  };
  EXPECT_TRUE(ok(batch()));
  auto reset_result = pending.get();
  EXPECT_TRUE(reset_result) << reset_result.error().chain();
  EXPECT_EQ(wait(store->owner()), session + 1);
}

TEST_F(RealtimeStoreTest, AutoDownloadConfigDefaultsAndKeepsItsMode) {
  auto store = open_store<RealtimeStore>();
  ASSERT_TRUE(store);
  EXPECT_EQ(ok(store->read_auto_download_config()), std::nullopt);
  EXPECT_EQ(ok(store->auto_download_config()),
            (AutoDownloadConfig{false, std::nullopt, AutoDownloadMode::Ticked}));

  ok(store->set_auto_download_config(true, "/renders"));
  EXPECT_EQ(ok(store->auto_download_config()),
            (AutoDownloadConfig{true, "/renders", AutoDownloadMode::Ticked}));

  exec("UPDATE auto_download_config SET mode = 'all_from_this_machine'");
  ok(store->set_auto_download_config(false, std::nullopt));
  EXPECT_EQ(ok(store->auto_download_config()),
            (AutoDownloadConfig{false, std::nullopt, AutoDownloadMode::AllFromThisMachine}));

  exec("UPDATE auto_download_config SET mode = 'everything'");
  EXPECT_EQ(ok(store->auto_download_config()).mode, AutoDownloadMode::Ticked);
  EXPECT_EQ(auto_download_mode_text(AutoDownloadMode::AllFromThisMachine), "all_from_this_machine");
}

// The default download folder is filled in from a row read earlier: a folder chosen after that read stands.
TEST_F(RealtimeStoreTest, TheDefaultFolderFillsOnlyTheRowAsItWasRead) {
  auto store = open_store<RealtimeStore>();
  ASSERT_TRUE(store);
  const auto missing = ok(store->read_auto_download_config());
  ok(store->set_auto_download_config(true, "/chosen"));
  EXPECT_FALSE(ok(store->fill_auto_download_folder(missing, "/home/a/Downloads/Velmora")));
  EXPECT_EQ(ok(store->auto_download_config()).dest_folder, "/chosen");

  ok(store->set_auto_download_config(true, std::nullopt));
  const auto blank = ok(store->read_auto_download_config());
  EXPECT_TRUE(ok(store->fill_auto_download_folder(blank, "/home/a/Downloads/Velmora")));
  EXPECT_EQ(ok(store->auto_download_config()), (AutoDownloadConfig{true, "/home/a/Downloads/Velmora", AutoDownloadMode::Ticked}));
  EXPECT_FALSE(ok(store->fill_auto_download_folder(blank, "/elsewhere")));

  exec("DELETE FROM auto_download_config");
  EXPECT_TRUE(ok(store->fill_auto_download_folder(std::nullopt, "/d")));
  EXPECT_EQ(ok(store->auto_download_config()), (AutoDownloadConfig{true, "/d", AutoDownloadMode::Ticked}));
}

TEST_F(RealtimeStoreTest, PerJobRowsAreCreatedByAnyWriteWithDefaults) {
  auto store = open_store<RealtimeStore>();
  ASSERT_TRUE(store);
  EXPECT_FALSE(ok(store->job_opted_in(1)));
  EXPECT_FALSE(ok(store->job_opted_out(1)));
  EXPECT_EQ(ok(store->job_folder_name(1)), std::nullopt);
  EXPECT_EQ(ok(store->last_listed_at(1)), std::nullopt);

  ok(store->set_job_opted_out(1, true));
  EXPECT_TRUE(ok(store->job_opted_out(1)));
  EXPECT_FALSE(ok(store->job_opted_in(1)));
  EXPECT_EQ(ok(store->last_listed_at(1)), 0);
  EXPECT_EQ(ok(store->job_folder_name(1)), std::nullopt);

  ok(store->set_job_opted_in(1, true));
  ok(store->set_job_folder_name(1, "1_shot010"));
  ok(store->set_last_listed_at(1, 500));
  EXPECT_TRUE(ok(store->job_opted_in(1)));
  EXPECT_TRUE(ok(store->job_opted_out(1)));
  EXPECT_EQ(ok(store->job_folder_name(1)), "1_shot010");
  EXPECT_EQ(ok(store->last_listed_at(1)), 500);

  ok(store->set_job_folder_name(2, "2_shot020"));
  EXPECT_FALSE(ok(store->job_opted_in(2)));
  EXPECT_EQ(ok(store->job_folder_name(2)), "2_shot020");
}

TEST_F(RealtimeStoreTest, RelistSlotsAreGrantedTwentySecondsApart) {
  auto store = open_store<RealtimeStore>();
  ASSERT_TRUE(store);
  struct Case {
    std::int64_t now;
    bool granted;
    std::int64_t stamp_after;
  };
  // The last two: the wall clock stepped back behind the stamp; the slot is free and the stamp follows the clock,
  // after which the 20 seconds count from the new stamp.
  const std::vector<Case> cases = {{100, true, 100}, {119, false, 100}, {120, true, 120}, {125, false, 120},
                                   {60, true, 60},   {79, false, 60}};
  for (const auto& c : cases) {
    EXPECT_EQ(ok(store->claim_relist_slot(7, c.now)), c.granted) << c.now;
    EXPECT_EQ(ok(store->last_listed_at(7)), c.stamp_after) << c.now;
  }
  // A forced re-list stamps whatever the last stamp was.
  ok(store->set_last_listed_at(7, 121));
  EXPECT_EQ(ok(store->last_listed_at(7)), 121);
}

TEST_F(RealtimeStoreTest, AFailedColumnAdditionEndsTheOpen) {
  exec("CREATE VIEW auto_download_jobs AS SELECT 1 AS backend_job_id");
  auto store = wait(RealtimeStore::open(db_path()));
  ASSERT_FALSE(store);
  EXPECT_EQ(
      store.error().chain(),
      "realtime migration failed: ALTER TABLE auto_download_jobs ADD COLUMN folder_name TEXT: Cannot add a "
      "column to a view");
}

}  // namespace
}  // namespace vlx::state
