// The transfers census and the guard that asks before a quit would cut transfers.
#include "lifecycle_fixture.hpp"

#include "transport/pause.hpp"

namespace vlx::lifecycle {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The rows give the cancel keys, then the upload keys, then the submissions. A cancel key counts
// as a download unless it is also an upload key or starts with "resume:", and an "autodl-" key
// counts in downs and in autos.
TEST(CensusFromSnapshot, CountsByEngineIdAndSubmissionState) {
  struct Case {
    std::string name;
    CensusSnapshot snapshot;
    TransfersCensus want;
  };
  // In the mixed row job-1 is also an upload and resume:x is skipped, so job-9, autodl-1 and
  // fold-1 make downs 3 and autodl-1 alone makes autos 1. The two upload keys make ups 2, although
  // job-2 has no cancel key. In the last row "uploading" and "creating" count, while "Uploading"
  // with a capital does not.
  const Case cases[] = {
      {"nothing", {}, {{}, 0, 0, 0}},
      {"an upload is in both maps", {{"job-1"}, {"job-1"}, {}}, {{}, 1, 0, 0}},
      {"a resumed upload is not a download", {{"resume:u/p/"}, {}, {}}, {{}, 0, 0, 0}},
      {"an auto-download is one download", {{"autodl-42"}, {}, {}}, {{}, 0, 1, 1}},
      {"a short key counts", {{"abc"}, {}, {}}, {{}, 0, 1, 0}},
      {"mixed", {{"job-1", "job-9", "autodl-1", "resume:x", "fold-1"}, {"job-1", "job-2"}, {}}, {{}, 2, 3, 1}},
      {"submissions by exact state",
       {{},
        {},
        {{"a", "uploading"}, {"b", "queued"}, {"c", "creating"}, {"d", "Uploading"}, {"e", "packaged"}}},
       {{"a", "c"}, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = c.snapshot;
    // The upload keys are handed over sorted, so a new row may list them in any order.
    std::ranges::sort(snapshot.upload_keys);
    const auto census = census_from_snapshot(snapshot);
    EXPECT_EQ(census, c.want);
  }
  // One plugin scene, one upload and two downloads make 4. The auto-download is already among the
  // downloads, so adding it again would wrongly give 5.
  const TransfersCensus one{{"scene.ma"}, 1, 2, 1};
  EXPECT_EQ(one.in_flight(), 4u);
  EXPECT_EQ(nlohmann::ordered_json(one.to_json()).dump(), R"({"plugin":["scene.ma"],"ups":1,"downs":2,"autos":1})");
}

// Set-up itself shows and focuses the window, so the shell log is cleared afterwards and a test
// sees just what its own exit requests caused.
class QuitGuardTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    app_->durations.quit_ask = 24h;  // tests run the timer's decision themselves
    setup();
    shell_.clear();
  }
  // One upload in flight, as the upload engine registers it.
  void upload_running() {
    ctx_->running_uploads->insert("job-1", transport::ProgressEvent{});
    ctx_->cancels->insert("job-1", transport::RunHandle{});
  }
  // The drain after the request lets queued work finish, so the expectations that follow see the
  // outcome.
  void exit_requested(int code = 0) {
    shell_.request_exit(code);
    shell_.drain();
  }
  // Setting this language decides which way the guard asks: with a tag it sends an event to the
  // front end, without one it raises the native dialog. The value is shared, so it is written
  // under its mutex.
  void v2_in(std::string tag) {
    std::lock_guard lock(quit_state()->tray_locale_mu);
    quit_state()->tray_locale = std::move(tag);
  }
};

TEST_F(QuitGuardTest, NothingInFlightOrTheRestartCodePasses) {
  exit_requested(0);
  EXPECT_EQ(shell_.exits(), std::vector<int>{0});
  // From here the census is no longer empty, so the second exit can pass on the strength of its
  // code alone.
  upload_running();
  exit_requested(2147483647);
  EXPECT_EQ(shell_.exits(), (std::vector<int>{0, 2147483647}));
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(desktop().dialogs_shown().empty());
}

TEST_F(QuitGuardTest, WithoutALanguageTheEnglishDialogAsksAtOnce) {
  upload_running();
  exit_requested();
  EXPECT_TRUE(shell_.exits().empty());
  // The window comes up before anything else is logged, so a hidden client is visible when the
  // question appears.
  EXPECT_EQ(shell_.log().front(), "show");
  // The native dialog takes no ask number; the counter moves when the front end is asked.
  EXPECT_EQ(quit_state()->ask_seq.load(), 0u);
  ASSERT_EQ(desktop().dialogs_shown().size(), 1u);
  EXPECT_EQ(desktop().dialogs_shown()[0],
            (platform::MessageDialog{"Quit Velmora?", "1 transfer in progress — quitting will lose it. Quit anyway?",
                                     "Quit anyway", "Keep running"}));
  // Keep running: nothing happens.
  ASSERT_TRUE(desktop().answer_dialog(platform::DialogAnswer::Cancel));
  shell_.drain();
  EXPECT_TRUE(shell_.exits().empty());
  EXPECT_FALSE(quit_state()->confirmed.load());

  // Quit anyway: confirmed, and the repeated request passes.
  exit_requested();
  ASSERT_TRUE(desktop().answer_dialog(platform::DialogAnswer::Ok));
  shell_.drain();
  EXPECT_TRUE(quit_state()->confirmed.load());
  // A single 0 is listed: the two held requests left no exit behind, and this one is the request
  // repeated after the answer.
  EXPECT_EQ(shell_.exits(), std::vector<int>{0});
  // Confirmed once, every later request passes whatever runs.
  exit_requested();
  // The upload is still registered, so it is the confirmed flag that lets this request through.
  EXPECT_EQ(shell_.exits(), (std::vector<int>{0, 0}));
}

// The count picks singular or plural and the tag picks the language independently. No tag gives
// English, as in "3 transfers ... lose them", while 1 with fr-FR gives the French singular.
TEST(QuitDialogTexts, SingularPluralAndLanguage) {
  EXPECT_EQ(quit_dialog_texts(std::nullopt, 3).message,
            "3 transfers in progress — quitting will lose them. Quit anyway?");
  EXPECT_EQ(quit_dialog_texts("fr-FR", 1),
            (platform::MessageDialog{"Quitter Velmora ?",
                                     "1 transfert en cours — si vous quittez, il sera perdu. Quitter quand même ?",
                                     "Quitter quand même", "Laisser actif"}));
  EXPECT_EQ(quit_dialog_texts("ja", 12).message, "12件の転送が進行中です。終了すると失われます。それでも終了しますか？");
}

TEST_F(QuitGuardTest, TheFrontEndIsAskedAndItsConfirmationQuits) {
  upload_running();
  // This key has no running upload behind it, so it adds one to downs and one to autos. Together
  // with job-1 that makes two transfers in flight, the 2 passed to quit_ask_expired below.
  ctx_->cancels->insert("autodl-5", transport::RunHandle{});
  v2_in("en-US");
  exit_requested();
  EXPECT_TRUE(shell_.exits().empty());
  auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "lifecycle-quit-ask");
  EXPECT_EQ(events[0].second.dump(), R"({"census":{"autos":1,"downs":1,"plugin":[],"ups":1},"seq":1})");
  EXPECT_TRUE(desktop().dialogs_shown().empty());

  // The front end acknowledges: its timer then shows nothing.
  EXPECT_TRUE(invoke("lifecycle_quit_ack", R"({"seq": 1})").ok);
  // Called by hand because the fixture's wait is 24 hours. Ask 1 is still the newest, so it is the
  // acknowledgement that keeps the dialog away.
  quit_ask_expired(app_, 1, "en-US", 2);
  shell_.drain();
  EXPECT_TRUE(desktop().dialogs_shown().empty());

  // An acknowledgement just silences the timer; the quit needs this second command, and it must
  // carry the number of the open ask.
  auto confirmed = invoke("lifecycle_quit_confirm", R"({"seq": 1})");
  ASSERT_TRUE(confirmed.ok) << confirmed.value;
  EXPECT_EQ(confirmed.value, json(nullptr));
  shell_.drain();
  EXPECT_EQ(shell_.exits(), std::vector<int>{0});
}

TEST_F(QuitGuardTest, StaleAsksAckLimitsAndTheSilentFrontEnd) {
  const auto stale = json::parse(R"({"code":"lifecycle.stale-quit","message":"a newer quit ask is open"})");
  // No ask has been opened and the counter still stands at 0, yet confirming 0 is refused instead
  // of matching that starting value.
  EXPECT_EQ(invoke("lifecycle_quit_confirm", R"({"seq": 0})").value, stale);

  upload_running();
  v2_in("de-DE");
  exit_requested();
  // A repeated request opens a new ask even though the first is unanswered, and ask 1 is outdated
  // from then on.
  exit_requested();
  EXPECT_EQ(quit_state()->ask_seq.load(), 2u);
  // The first ask's timer finds a newer ask and stays quiet.
  quit_ask_expired(app_, 1, "de-DE", 1);
  shell_.drain();
  EXPECT_TRUE(desktop().dialogs_shown().empty());
  // An acknowledgement never names an ask that was not sent.
  EXPECT_TRUE(invoke("lifecycle_quit_ack", R"({"seq": 99})").ok);
  // The number 99 is cut down to the newest ask, 2. Were it stored as given, asks 3 to 99 would
  // count as acknowledged and their dialogs would never appear.
  EXPECT_EQ(quit_state()->acked_seq.load(), 2u);
  EXPECT_TRUE(invoke("lifecycle_quit_ack", R"({"seq": 1})").ok);
  // A late acknowledgement of ask 1 does not pull the mark back from 2.
  EXPECT_EQ(quit_state()->acked_seq.load(), 2u);

  EXPECT_EQ(invoke("lifecycle_quit_confirm", R"({"seq": 1})").value, stale);
  shell_.drain();
  EXPECT_TRUE(shell_.exits().empty());
  EXPECT_FALSE(quit_state()->confirmed.load());

  // A third ask nobody answers: the German dialog, counted by the first census.
  exit_requested();
  // Ask 3 is the newest and the acknowledged mark stands at 2, so neither reason for staying quiet
  // applies.
  quit_ask_expired(app_, 3, "de-DE", 1);
  shell_.drain();
  ASSERT_EQ(desktop().dialogs_shown().size(), 1u);
  EXPECT_EQ(desktop().dialogs_shown()[0].message,
            "1 Übertragung läuft – beim Beenden geht sie verloren. Trotzdem beenden?");
  EXPECT_EQ(desktop().dialogs_shown()[0].ok_label, "Trotzdem beenden");
}

TEST_F(QuitGuardTest, TheTimerItselfFallsBackToTheDialog) {
  // Changed after set-up and still in time, because the wait begins with the exit request below.
  app_->durations.quit_ask = 1ms;
  upload_running();
  v2_in("en-US");
  exit_requested();
  // Waits for the dialog the timer raises; the deadline only keeps a broken timer from hanging the suite.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (desktop().open_dialogs() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(desktop().open_dialogs(), 1u);
  // The dialog's own yes is enough to quit; no acknowledgement or confirm command is involved.
  ASSERT_TRUE(desktop().answer_dialog(platform::DialogAnswer::Ok));
  shell_.drain();
  EXPECT_EQ(shell_.exits(), std::vector<int>{0});
}

TEST_F(LifecycleTest, CensusCommandCountsWhatRuns) {
  // No submission source is registered yet, and the command still answers, with an empty plugin
  // list.
  EXPECT_EQ(invoke("transfers_census").value.dump(), R"({"autos":0,"downs":0,"plugin":[],"ups":0})");
  ctx_->running_uploads->insert("job-1", transport::ProgressEvent{});
  ctx_->cancels->insert("job-1", transport::RunHandle{});
  ctx_->cancels->insert("resume:u/p/", transport::RunHandle{});
  ctx_->cancels->insert("autodl-3", transport::RunHandle{});
  // Of the four cancel keys, job-1 is an upload and the resume key is skipped, so autodl-3 and
  // job-2 give downs 2 and autos 1.
  ctx_->cancels->insert("job-2", transport::RunHandle{});
  states_->manage<SubmissionCensusSource>(std::make_shared<SubmissionCensusSource>(SubmissionCensusSource{[] {
    return std::vector<SubmissionEntry>{{"shot_010.ma", "uploading"}, {"shot_020.ma", "submitted"}};
  }}));
  auto answer = invoke("transfers_census");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, json::parse(R"({"plugin":["shot_010.ma"],"ups":1,"downs":2,"autos":1})"));
}

TEST_F(LifecycleTest, QuitCommandsNeedTheLifecycleState) {
  // Before set-up registered it, both commands fail with the state-lookup error and exits pass.
  EXPECT_FALSE(invoke("lifecycle_quit_ack", R"({"seq": 1})").ok);
  EXPECT_FALSE(invoke("lifecycle_quit_confirm", R"({"seq": 1})").ok);
  // False means the exit is not held back.
  EXPECT_FALSE(on_exit_request(app_, 0));
}

}  // namespace
}  // namespace vlx::lifecycle
