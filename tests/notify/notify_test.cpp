// The notification side: classification and the listener, texts, preferences, the driver's decisions on a clock
// the test moves, and the send task against the service double.
#include <gtest/gtest.h>

#include "notify/cmd.hpp"
#include "notify/event.hpp"
#include "notify/notify_text.hpp"
#include "notify/send.hpp"
#include "notify_fixture.hpp"

namespace vlx::notify::test {
namespace {

// Follows a job update from status word to shown notification in stages: the listener is called
// directly and its queue drained, the driver is stepped by hand through handle and flush, and the
// last test starts the real loop. In the hand-stepped tests the batch timer plays no part, so the
// order of moving the clock, feeding events and calling flush decides the outcome. Checks on
// sends_started() read the driver's decision. The outcome is read from the recording service, or
// from notify_log, which may be written a little later.
std::vector<DriverEvent> drain(AsyncQueue<DriverEvent>& queue) {
  // Takes only what is queued at this moment and does not wait, so the updates must have been
  // handed to the listener first.
  std::vector<DriverEvent> out;
  while (auto e = queue.try_pop()) out.push_back(*e);
  return out;
}

TEST(JobClassTest, StatusWordsAreTrimmedAndComparedExactly) {
  struct Case {
    std::string word;
    JobClass cls;
  };
  // The no-break space U+00A0 and the em space U+2003 are trimmed like plain blanks, but letter
  // case must match. JobCompletedNoOutput is a failure although it starts with JobCompleted, so
  // comparing prefixes would break this table.
  for (const auto& c : {Case{"  JobFailed\n", JobClass::Failed}, Case{"\u00a0JobFailed\u2003", JobClass::Failed},
                        Case{"jobfailed", JobClass::Other}, Case{"JOBFAILED", JobClass::Other},
                        Case{"JobCompletedNoOutput", JobClass::Failed}, Case{"JobCompleted", JobClass::Completed},
                        Case{"Completed", JobClass::Completed}, Case{"JobRenderFinished", JobClass::Completed},
                        Case{"UserDeleted", JobClass::Deleted}, Case{"", JobClass::Other},
                        Case{"JobRendering", JobClass::Other}}) {
    EXPECT_EQ(classify_job_event(c.word), c.cls) << c.word;
  }
}

TEST(NotifyListenerTest, QueuesFinishedJobsAndTheirNextActivityOnce) {
  Runtime rt{1};
  auto [sender, receiver] = make_queue<DriverEvent>(rt.executor());
  auto owner = std::make_shared<state::BellOwner>();
  NotifyJobListener listener(sender, owner);

  // Job ids of zero or below are dropped even with a finished status.
  listener.on_job_update(update(0, "JobFailed"), false);
  listener.on_job_update(update(-5, "JobCompleted"), false);
  listener.on_job_update(update(8, "JobRendering"), false);  // never seen finished
  listener.on_job_update(update(7, "JobCompleted"), false);
  // The listener passes a repeated finish on; keeping a job to one entry per batch is the driver's
  // work.
  listener.on_job_update(update(7, "JobCompleted"), false);
  listener.on_job_update(update(7, "UserDeleted"), false);  // keeps 7 in the set
  // The first activity after a finish is queued and takes 7 out of the set, so the same update on
  // the next line stays silent.
  listener.on_job_update(update(7, "JobRendering"), false);
  listener.on_job_update(update(7, "JobRendering"), false);
  auto events = drain(receiver.queue());
  // Of the eight updates only three come through: both completions of 7 and its first rendering.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].cls, JobClass::Completed);
  EXPECT_EQ(events[1].cls, JobClass::Completed);
  EXPECT_EQ(events[2].cls, JobClass::Other);
  EXPECT_EQ(events[2].job_id, 7);

  // The owner stands in for a missing user id; ts and replayed go through as they are.
  owner->set(42);
  listener.on_job_update(update(9, "JobFailed", 0, 0), true);
  owner->set(std::nullopt);
  // With nobody signed in there is no one to stand in, and the user id -1 comes out as 0.
  listener.on_job_update(update(10, "JobFailed", -1), false);
  events = drain(receiver.queue());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].user_id, 42);
  EXPECT_EQ(events[0].ts, 0);
  EXPECT_TRUE(events[0].replayed);
  EXPECT_EQ(events[1].user_id, 0);

  // 4096 finished jobs fill the set; the next one empties it, so the earlier jobs' activity is not heard.
  for (std::int64_t id = 1000; id < 1000 + 4096; ++id) listener.on_job_update(update(id, "JobCompleted"), false);
  listener.on_job_update(update(99999, "JobFailed"), false);
  (void)drain(receiver.queue());
  listener.on_job_update(update(1000, "JobRendering"), false);
  listener.on_job_update(update(99999, "JobRendering"), false);
  events = drain(receiver.queue());
  // Job 99999 entered the set after it was emptied and is still known; 1000 was forgotten with the
  // others.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].job_id, 99999);
}

TEST(NotifyTextTest, RendersTheCatalogue) {
  struct Case {
    std::string language, key, param;
    std::int64_t value;
    std::string text;
  };
  // An unknown language falls back to English. An unknown key becomes the text itself, with its
  // placeholder still filled in, and a batch text given no n counts as 0. English also needs its
  // own singular for 1.
  for (const auto& c : {
           Case{"en-US", "job_failed", "job", 42, "Render job #42 failed"},
           Case{"tr-TR", "job_failed", "job", 42, "#42 numaral\u0131 render job ba\u015far\u0131s\u0131z oldu"},
           Case{"en-US", "completed_batch", "n", 1, "1 job finished"},
           Case{"en-US", "completed_batch", "n", 3, "3 jobs finished"},
           Case{"ja", "completed_batch", "n", 1, "1 \u4ef6\u306e\u30b8\u30e7\u30d6\u304c\u5b8c\u4e86\u3057\u307e\u3057\u305f"},
           Case{"ko", "completed_batch", "n", 2, "\uc791\uc5c5 2\uac1c \uc644\ub8cc"},
           Case{"xx-FUTURE", "job_failed", "job", 5, "Render job #5 failed"},
           Case{"en-US", "no_such_{job}", "job", 5, "no_such_5"},
           Case{"en-US", "completed_batch", "job", 5, "0 jobs finished"},
       }) {
    EXPECT_EQ(notify_text(c.language, c.key, c.param, c.value), c.text) << c.language << " " << c.key;
  }
  // Every key in all ten languages, each a template the renderer reads.
  for (const auto& key : {"job_failed", "completed_batch"}) {
    // The at() call throws on a missing key, so a lost catalogue entry fails the test as surely as
    // a missing language.
    EXPECT_EQ(notify_catalogue().at(key).size(), 10u) << key;
  }
}

TEST(NotifyKindsTest, ParseAndFormat) {
  // Reading is lenient: commas and semicolons both separate, blanks and empty parts are skipped,
  // case is ignored and unknown words are dropped. Writing uses one fixed order, failed,
  // completed, quoba, whatever the input order was.
  EXPECT_EQ(format_notify_kinds(parse_notify_kinds("Quoba;; FAILED,,completed")), "failed,completed,quoba");
  EXPECT_EQ(format_notify_kinds(parse_notify_kinds("failed,ducks")), "failed");
  EXPECT_EQ(format_notify_kinds(parse_notify_kinds("quoba; FAILED")), "failed,quoba");
  EXPECT_EQ(format_notify_kinds(parse_notify_kinds("")), "");
}

class NotifyCommandsTest : public NotifyFixture {};

TEST_F(NotifyCommandsTest, PrefsAreReadAndWritten) {
  // Removes the notify_enabled row that the fixture stored, so the first read has to fall back on
  // the defaults.
  exec("DELETE FROM app_settings WHERE key LIKE 'notify_%'");
  auto got = invoke("notify_prefs_get");
  ASSERT_TRUE(got.ok) << got.value;
  EXPECT_EQ(got.value, json::parse(R"({"enabled":false,"asked":false,"kinds":["failed","completed","quoba"]})"));

  // The asked member is left out and keeps its value. The doubled "failed" is folded into one, and
  // the answer comes back in the fixed order, not the order sent.
  auto set = invoke("notify_prefs_set", R"({"kinds":["completed","failed","failed"],"enabled":true})");
  ASSERT_TRUE(set.ok) << set.value;
  EXPECT_EQ(set.value, json::parse(R"({"enabled":true,"asked":false,"kinds":["failed","completed"]})"));
  EXPECT_EQ(query<std::string>("SELECT value FROM app_settings WHERE key='notify_kinds'"), "failed,completed");

  // A refused kind writes nothing, not even the other members.
  for (const auto* payload : {R"({"kinds":["Failed"]})", R"({"kinds":["completed","ducks"],"enabled":false})"}) {
    auto refused = invoke("notify_prefs_set", payload);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "settings.invalid-notify-kind") << refused.value;
  }
  EXPECT_EQ(invoke("notify_prefs_set", R"({"kinds":["x\"y"]})").value["message"], "unknown notification kind \"x\\\"y\"");
  // The second refused payload also asked for enabled false; that it still reads true shows the
  // kinds are checked before anything is stored.
  EXPECT_EQ(invoke("notify_prefs_get").value,
            json::parse(R"({"enabled":true,"asked":false,"kinds":["failed","completed"]})"));

  // An empty list is a choice of its own: it stays empty and does not turn back into the three
  // default kinds.
  auto empty = invoke("notify_prefs_set", R"({"kinds":[],"asked":true})");
  EXPECT_EQ(empty.value, json::parse(R"({"enabled":true,"asked":true,"kinds":[]})"));
  // Puts text in the table that the command itself would not write, to show that reading accepts
  // it.
  put("notify_kinds", "quoba; FAILED");
  EXPECT_EQ(invoke("notify_prefs_get").value["kinds"], json::parse(R"(["failed","quoba"])"));
  EXPECT_EQ(invoke("notify_permission_request").value, "granted");
}

TEST_F(NotifyCommandsTest, LanguageFollowsTheInterfaceOnlyWhileV2IsOn) {
  put("ui_locale", "de-DE");
  // A chosen interface language wins over the system's.
  EXPECT_EQ(run(notify_language(*ctx_->settings, std::string("fr_FR.UTF-8"))), "de-DE");
  put("ui_locale", "");
  // The system's form is turned into a language tag: fr_FR.UTF-8 loses its encoding, and the
  // underscore becomes a hyphen.
  EXPECT_EQ(run(notify_language(*ctx_->settings, std::string("fr_FR.UTF-8"))), "fr-FR");
  // The interface languages' rule maps Korean as well.
  EXPECT_EQ(run(notify_language(*ctx_->settings, std::string("ko_KR.UTF-8"))), "ko");
  EXPECT_EQ(run(notify_language(*ctx_->settings, std::nullopt)), "en-US");
  put("ui_locale", "ja");
  put("ui_v2_last", "0");
  // With v2 off neither the stored "ja" nor the French system language counts, and the text is
  // English.
  EXPECT_EQ(run(notify_language(*ctx_->settings, std::string("fr_FR.UTF-8"))), "en-US");
}

class NotifyDriverTest : public NotifyFixture {
 protected:
  // The default time is the clock's start, so such an event grows older as the test moves the
  // clock. Tests that go beyond 900 s pass a time of 0 instead, which keeps the age rule out of
  // the way.
  DriverEvent event(JobClass cls, std::int64_t job, std::int64_t user = 42, std::int64_t ts = kUnixStart,
                    bool replayed = false) {
    return DriverEvent{cls, job, ts, user, replayed};
  }
  // Sets the time since the start; it does not add to the current time.
  void at(std::chrono::seconds s) { clock_->set(s); }
};

TEST_F(NotifyDriverTest, FinishedJobsAreBatchedForTenMinutes) {
  // The rows differ on purpose: 41 has a plain scene name, 42 has none and 43 has blanks around
  // it.
  seed_jobs(json::array({{{"id", 41}, {"scene_name", "A"}}, {{"id", 42}}, {{"id", 43}, {"scene_name", " C "}}}));
  NotifyDriver driver(driver_parts());
  // Opens the batch at 0 s and so fixes its deadline at 0 + 600 = 600 s; the jobs added at 100 s
  // and 599 s do not push it back.
  run(driver.handle(event(JobClass::Completed, 41)));
  at(100s);
  run(driver.handle(event(JobClass::Completed, 42)));
  run(driver.handle(event(JobClass::Completed, 42)));  // once per window
  at(599s);
  run(driver.handle(event(JobClass::Completed, 43)));
  run(driver.flush());  // not due yet
  EXPECT_EQ(driver.sends_started(), 0u);
  at(600s);
  // A batch is due at its deadline, not only after it.
  run(driver.flush());
  auto shown = service_->wait_for(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "3 jobs finished");
  // Names are trimmed, and a job without a scene is listed by its number alone.
  EXPECT_EQ(shown[0].body, "#41 A \u00b7 #42 \u00b7 #43 C");
  EXPECT_EQ(shown[0].kind, NotifyKind::CompletedBatch);

  // 41 stays taken until it runs again; a job at 601 s opens a batch due at 1201 s.
  at(601s);
  // This completion comes with no sign that 41 ran again, so it opens no batch. The Other event
  // below is what frees the job.
  run(driver.handle(event(JobClass::Completed, 41)));
  EXPECT_FALSE(driver.batch());
  run(driver.handle(event(JobClass::Other, 41)));
  run(driver.handle(event(JobClass::Completed, 41)));
  ASSERT_TRUE(driver.batch());
  EXPECT_EQ(driver.batch()->deadline, 1201s);
}

TEST_F(NotifyDriverTest, AFailedJobIsAnnouncedOnceUntilItRunsAgain) {
  seed_jobs(json::array({{{"id", 5}, {"scene_name", "  shot_010.ma  "}}, {{"id", 6}, {"scene_name", "   "}}}));
  NotifyDriver driver(driver_parts());
  run(driver.handle(event(JobClass::Failed, 5)));
  // Dropped as a repeat. The Other event that follows frees job 5, so the five calls lead to three
  // sends: 5, 5 again and 6.
  run(driver.handle(event(JobClass::Failed, 5)));
  run(driver.handle(event(JobClass::Other, 5)));
  run(driver.handle(event(JobClass::Failed, 5)));
  run(driver.handle(event(JobClass::Failed, 6)));
  auto shown = service_->wait_for(3);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(driver.sends_started(), 3u);
  EXPECT_EQ(shown[0].title, "Render job #5 failed");
  EXPECT_EQ(shown[0].body, "shot_010.ma");
  // A blank scene gives no body.
  std::optional<std::string> no_body;
  for (const auto& s : shown) {
    // Finds the notification by its job, not by its place. The optional keeps two cases apart:
    // empty means job 6 was never shown, "(none)" means it was shown without a body.
    if (s.jobs == std::vector<std::int64_t>{6}) no_body = s.body.value_or("(none)");
  }
  EXPECT_EQ(no_body, "(none)");
  // Failed notifications are counted for the record, without a cap.
  for (int i = 0; i < 50 && logged(today(), "failed:42") < 3; ++i) std::this_thread::sleep_for(20ms);
  // The count can reach the log after the notification is shown, hence the polling above, for at
  // most 50 × 20 ms = 1 s.
  EXPECT_EQ(logged(today(), "failed:42"), 3);
}

// The job id moves on from case to case, so the rule of one announcement per job cannot be what
// holds an event back.
TEST_F(NotifyDriverTest, WhatIsNotSent) {
  NotifyDriver driver(driver_parts());
  // Age: 900 s old is still news, 901 s is not; without a time only a replayed event is skipped.
  at(1000s);
  // The clock stands at start + 1000 s, so a time of start + 100 is 900 s old and start + 99 is
  // 901 s old.
  run(driver.handle(event(JobClass::Failed, 1, 42, kUnixStart + 100)));
  EXPECT_EQ(driver.sends_started(), 1u);
  run(driver.handle(event(JobClass::Failed, 2, 42, kUnixStart + 99)));
  run(driver.handle(event(JobClass::Failed, 3, 42, 0, true)));
  EXPECT_EQ(driver.sends_started(), 1u);
  run(driver.handle(event(JobClass::Failed, 4, 42, 0, false)));
  EXPECT_EQ(driver.sends_started(), 2u);
  // Another account's job, or nobody signed in.
  run(driver.handle(event(JobClass::Failed, 5, 7, kUnixStart + 1000)));
  EXPECT_EQ(driver.sends_started(), 2u);
  // Kinds: completed only leaves failures out; no kinds leaves everything out.
  put("notify_kinds", "completed");
  // A time of 0 on an event that is not replayed passes the age rule, which leaves the decision to
  // the kinds.
  run(driver.handle(event(JobClass::Failed, 6, 42, 0)));
  EXPECT_EQ(driver.sends_started(), 2u);
  put("notify_kinds", "");
  run(driver.handle(event(JobClass::Completed, 7, 42, 0)));
  EXPECT_FALSE(driver.batch());
  put("notify_kinds", "failed,completed");
  // Notifications off: nothing.
  put("notify_enabled", "0");
  run(driver.handle(event(JobClass::Failed, 8, 42, 0)));
  run(driver.handle(event(JobClass::Completed, 8, 42, 0)));
  EXPECT_EQ(driver.sends_started(), 2u);
  EXPECT_FALSE(driver.batch());
  // The v2 interface off: nothing at all, not even for notifications on.
  put("notify_enabled", "1");
  put("ui_v2_last", "0");
  run(driver.handle(event(JobClass::Failed, 9, 42, 0)));
  EXPECT_EQ(driver.sends_started(), 2u);
  // The account goes before the interface comes back, so the last event fails on the missing
  // account alone.
  ctx_->bell->owner()->set(std::nullopt);
  put("ui_v2_last", "1");
  run(driver.handle(event(JobClass::Failed, 10, 42, 0)));
  EXPECT_EQ(driver.sends_started(), 2u);
}

TEST_F(NotifyDriverTest, PruneRunsOnceOnTheFirstReadableEventEvenWithNotificationsOff) {
  // The rows are dated by SQLite's own clock, not by the test's local date. The 31-day row must go
  // and the 29-day row must stay, so the limit lies between them.
  exec("INSERT INTO notify_log (day, kind, count) VALUES (date('now', '-31 day'), 'completed:42', 3),"
       " (date('now', '-29 day'), 'completed:42', 1)");
  put("notify_enabled", "0");
  put("ui_v2_last", "0");
  NotifyDriver driver(driver_parts());
  run(driver.handle(event(JobClass::Failed, 1)));  // the interface off: nothing read, nothing pruned
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM notify_log"), 2);
  put("ui_v2_last", "1");
  // Notifications are still off here; the readable interface flag is enough for the clean-up to
  // run.
  run(driver.handle(event(JobClass::Failed, 1)));
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM notify_log"), 1);
  exec("INSERT INTO notify_log (day, kind, count) VALUES (date('now', '-40 day'), 'failed:42', 1)");
  run(driver.handle(event(JobClass::Failed, 2)));
  // The 40-day row would go if the clean-up ran again. It stays beside the 29-day row, which makes
  // 2.
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM notify_log"), 2);
}

TEST_F(NotifyDriverTest, ThreeBatchesADayPerAccount) {
  testing::LogCapture logs("info");
  NotifyDriver driver(driver_parts());
  // Three batches sent and counted today for 42; 9's count is its own.
  exec("INSERT INTO notify_log (day, kind, count) VALUES ('2027-01-15', 'completed:42', 3),"
       " ('2027-01-15', 'completed:9', 2)");
  // Time 0 keeps these events from ageing out while the clock runs on to 1800 s.
  run(driver.handle(event(JobClass::Completed, 1, 42, 0)));
  run(driver.handle(event(JobClass::Completed, 2, 42, 0)));
  at(600s);
  run(driver.flush());
  EXPECT_EQ(driver.sends_started(), 0u);
  // A batch over the cap is dropped, not kept for the next day.
  EXPECT_FALSE(driver.batch());
  bool logged_cap = false;
  for (const auto& r : logs.records()) {
    if (r.text.find("notify: daily batch cap reached \u2014 bell only") != std::string::npos &&
        r.text.find('2') != std::string::npos)
      logged_cap = true;
  }
  EXPECT_TRUE(logged_cap);
  // The next day starts again.
  set_today("2027-01-16");
  // Job 1 is still taken from the dropped batch and has to be heard running before its completion
  // counts again.
  run(driver.handle(event(JobClass::Other, 1, 42, 0)));
  run(driver.handle(event(JobClass::Completed, 1, 42, 0)));
  // The new batch was opened at 600 s, so it is due at 1200 s.
  at(1200s);
  run(driver.flush());
  EXPECT_EQ(driver.sends_started(), 1u);
  EXPECT_EQ(service_->wait_for(1).at(0).title, "1 job finished");
  for (int i = 0; i < 50 && logged("2027-01-16", "completed:42") < 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logged("2027-01-16", "completed:42"), 1);
  // Account 9 has room left on the first day.
  set_today("2027-01-15");
  ctx_->bell->owner()->set(9);
  // Account 9 has 2 batches counted on this day, so this one is its third and still fits.
  run(driver.handle(event(JobClass::Completed, 3, 9, 0)));
  at(1800s);
  run(driver.flush());
  EXPECT_EQ(driver.sends_started(), 2u);
}

TEST_F(NotifyDriverTest, AnUnreadableLogCountsTheDayAsFullAndSettingsLostDropTheBatch) {
  NotifyDriver driver(driver_parts());
  run(driver.handle(event(JobClass::Completed, 1, 42, 0)));
  // Renaming the table makes the count query fail without losing its rows, and the name is put
  // back before the second half.
  exec("ALTER TABLE notify_log RENAME TO notify_log_gone");
  at(600s);
  testing::LogCapture logs("info");
  run(driver.flush());
  // When the count cannot be read the driver holds back and treats the cap as reached, so a broken
  // log cannot lead to unlimited batches.
  EXPECT_EQ(driver.sends_started(), 0u);
  EXPECT_FALSE(driver.batch());
  auto warnings = logs.warnings();
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("notify: notify_log unreadable \u2014 counting the day as full"), std::string::npos);
  exec("ALTER TABLE notify_log_gone RENAME TO notify_log");

  // A batch due while the interface flag reads off is dropped unsent.
  run(driver.handle(event(JobClass::Other, 1, 42, 0)));
  run(driver.handle(event(JobClass::Completed, 1, 42, 0)));
  // The flag goes off after the batch was opened, so it is the check at flush time that drops it.
  put("ui_v2_last", "0");
  at(1200s);
  run(driver.flush());
  EXPECT_FALSE(driver.batch());
  EXPECT_EQ(driver.sends_started(), 0u);
}

TEST_F(NotifyDriverTest, AnAccountChangeDropsThePendingBatch) {
  NotifyDriver driver(driver_parts());
  testing::LogCapture logs("info");
  run(driver.handle(event(JobClass::Completed, 1, 42, 0)));  // the first account seen: nothing dropped, no line
  ASSERT_TRUE(driver.batch());
  ctx_->bell->owner()->set(7);
  run(driver.handle(event(JobClass::Completed, 2, 7, 0)));
  ASSERT_TRUE(driver.batch());
  // Job 1 went with the account it belonged to; the batch opened for account 7 starts with job 2
  // alone.
  EXPECT_EQ(driver.batch()->jobs, std::vector<std::int64_t>{2});
  std::size_t lines = 0;
  for (const auto& r : logs.records()) {
    if (r.text.find("notify: the signed-in account changed \u2014 pending notifications dropped") != std::string::npos)
      ++lines;
  }
  EXPECT_EQ(lines, 1u);
  at(600s);
  run(driver.flush());
  EXPECT_EQ(service_->wait_for(1).at(0).jobs, std::vector<std::int64_t>{2});
}

TEST_F(NotifyDriverTest, SendNamesThreeJobsAndStopsForAnotherAccount) {
  seed_jobs(json::array({{{"id", 41}, {"scene_name", "A"}}}));
  // Calls the send task without the driver, so no cap or repeat rule applies. Since run() waits
  // for the task to end, the log can be read straight afterwards without polling.
  SendContext ctx{scene_lookup_over(ctx_->api), make_deliverer(service_), ctx_->notify_log->pool(), today_provider(),
                  ctx_->bell->owner()};
  // At most three jobs are named and an ellipsis stands for the rest. Jobs 42 and 43 are not in
  // the seeded list, so only their numbers appear.
  run(send_job_notification(ctx, SendJob{NotifyKind::CompletedBatch, {41, 42, 43, 44, 45}, "5 jobs finished", 42}));
  run(send_job_notification(ctx, SendJob{NotifyKind::CompletedBatch, {41}, "1 job finished", 42}));
  run(send_job_notification(ctx, SendJob{NotifyKind::CompletedBatch, {41}, "1 job finished", 7}));
  auto shown = service_->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].body, "#41 A \u00b7 #42 \u00b7 #43 \u2026");
  EXPECT_EQ(shown[1].body, "#41 A");
  // The log counts notifications, not jobs: the batch of five and the batch of one make 2.
  EXPECT_EQ(logged(today(), "completed:42"), 2);
  EXPECT_EQ(logged(today(), "completed:7"), 0);

  // Signed out while the look-up runs: nothing shown, nothing counted.
  farm_.hold("GET", "/render/41");
  std::thread signer([&] {
    EXPECT_TRUE(farm_.wait_held("GET", "/render/41"));
    ctx_->bell->owner()->set(std::nullopt);
    farm_.release("GET", "/render/41");
  });
  run(send_job_notification(ctx, SendJob{NotifyKind::Failed, {41}, "Render job #41 failed", 42}));
  signer.join();
  // The owner matched when the send began, so this holds only because the account is compared
  // again after the look-up.
  EXPECT_EQ(service_->shown().size(), 2u);
  EXPECT_EQ(logged(today(), "failed:42"), 0);
}

TEST_F(NotifyDriverTest, AScenePastItsTimeLimitIsLeftOutAndARefusalIsStillCounted) {
  seed_jobs(json::array({{{"id", 41}, {"scene_name", "A"}}}));
  farm_.hold("GET", "/render/41");
  // The service is still holding its answer, so the 200 ms limit ends the look-up and gives no
  // name instead of an error.
  EXPECT_EQ(run(lookup_scene_name(ctx_->api, 41, 200ms)), std::nullopt);
  // Lets the route answer again, since the send below looks up the same job.
  farm_.release("GET", "/render/41");

  service_->refuse = true;
  testing::LogCapture logs("info");
  SendContext ctx{scene_lookup_over(ctx_->api), make_deliverer(service_), ctx_->notify_log->pool(), today_provider(),
                  ctx_->bell->owner()};
  run(send_job_notification(ctx, SendJob{NotifyKind::Failed, {41}, "Render job #41 failed", 42}));
  auto warnings = logs.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("notify: the OS refused the notification"), std::string::npos);
  EXPECT_NE(warnings[0].find("Failed"), std::string::npos);
  // A refused notification is still counted, so the log records attempts, not successes.
  EXPECT_EQ(logged(today(), "failed:42"), 1);
}

TEST_F(NotifyDriverTest, TheLoopServesTheBatchTimer) {
  // Job 42 is missing from the list, so the batch's body must fall back to its bare number.
  seed_jobs(json::array({{{"id", 41}, {"scene_name", "A"}}, {{"id", 43}, {"scene_name", "C"}}}));
  notify::JobEventParts parts;
  parts.service = service_;
  parts.clock = clock_;
  parts.today = today_provider();
  // Here the wiring builds the driver and runs its loop, so the test calls neither handle nor
  // flush.
  auto events = start_job_event_listeners(ctx_, runtime_.executor(), std::move(parts));
  for (std::int64_t job : {41, 42, 43}) events.notify->on_job_update(update(job, "JobCompleted"), false);
  // A failure is sent at once; once it is shown, the three completions ahead of it in the queue are batched.
  events.notify->on_job_update(update(99, "JobFailed"), false);
  ASSERT_EQ(service_->wait_for(1).size(), 1u);
  // The batch's timer sleeps until 600 s (a timer that registers after the clock moved wakes at once).
  for (int i = 0; i < 1000 && clock_->sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
  clock_->set(600s);
  auto shown = service_->wait_for(2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "3 jobs finished");
  EXPECT_EQ(shown[1].body, "#41 A \u00b7 #42 \u00b7 #43 C");
}

}  // namespace
}  // namespace vlx::notify::test
