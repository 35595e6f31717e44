// The history's single writer against a real database file: rows opened, joined, coalesced, finished and
// annotated through the queue, with the events the front end hears.
#include "transfers/recorder.hpp"

#include <gtest/gtest.h>

#include "history_fixture.hpp"
#include "state/clock.hpp"

namespace vlx::transfers::test {
namespace {

using state::TransferRow;

// Plays the part of the taps: the tests post messages straight to the writer and check the outcome
// in the stored rows, the live snapshot and the collected events. An Opening ties a tap number to
// a row, and Progress and Finish with that number then reach the same row, so each run in a test
// needs a number of its own. Progress changes the live figures at once and the file later; Finish
// writes the file directly. The writer works apart from the test's thread, so whatever was posted
// has to be settled before it is read.
class RecorderTest : public HistoryFixture {
 protected:
  // Opens a run and waits for its row; answers the row id (0 when the run was not recorded).
  std::int64_t open_run(std::uint64_t tap, TransferBegin begin, ProgressSnapshot progress = snap(0, 100),
                        std::optional<std::string> owner = "42") {
    post(Opening{std::move(begin), progress, std::move(owner), std::nullopt, tap});
    settle();
    // The list runs newest first, so the front row is the one just opened or the one an Opening
    // was linked to, as long as no newer row stands before it.
    auto rows = run(ctx_->recorder.store()->list("42", {}, std::nullopt, std::nullopt, 200)).value();
    return rows.empty() ? 0 : rows.front().id;
  }
  void finish(std::uint64_t tap, std::string state, ProgressSnapshot progress, std::optional<std::string> reason = {},
              std::uint32_t failed = 0) {
    post(Finish{std::nullopt, progress, std::move(state), std::move(reason), tap, failed});
    settle();
  }
  std::set<std::int64_t> ids_announced() {
    std::set<std::int64_t> ids;
    for (const auto& e : events()) {
      if (const auto* rows = std::get_if<RowsChanged>(&e.event)) ids.insert(rows->ids.begin(), rows->ids.end());
    }
    return ids;
  }
};

TEST_F(RecorderTest, RunOpensShowsLiveFiguresAndEndsItsRow) {
  sign_in_as("42");
  const auto id = open_run(1, begin_of(TransferKind::upload, "job-1"), snap(0, 300, 0, 3));
  ASSERT_GT(id, 0);
  auto opened = row(id);
  EXPECT_EQ(opened->state, "running");
  EXPECT_EQ(opened->bytes_total, 300u);
  EXPECT_EQ(opened->label, "label job-1");

  ProgressSnapshot mid = snap(120, 300, 1, 3);
  mid.current_file = "scene/a.max";
  mid.bytes_per_sec = 40;
  post(Progress{mid, 1});
  settle();
  auto live = ctx_->recorder.live_snapshot();
  ASSERT_TRUE(live.contains(id));
  EXPECT_EQ(live[id].bytes_done, 120u);
  EXPECT_EQ(live[id].current_file, "scene/a.max");
  EXPECT_EQ(live[id].bytes_per_sec, 40);
  EXPECT_GT(live[id].last_progress_at, 0);
  EXPECT_EQ(row(id)->bytes_done, 0u) << "progress is coalesced, not written at once";

  finish(1, "complete", snap(300, 300, 3, 3));
  auto done = row(id);
  EXPECT_EQ(done->state, "complete");
  EXPECT_EQ(done->bytes_done, 300u);
  EXPECT_EQ(done->files_done, 3u);
  EXPECT_TRUE(done->finished_at);
  EXPECT_FALSE(ctx_->recorder.live_snapshot().contains(id));
  EXPECT_TRUE(ids_announced().contains(id));

  // A later message of the ended run is dropped.
  post(Progress{snap(1, 300), 1});
  // The writer counts a dropped message as well, so waiting for it works as for the others.
  settle();
  EXPECT_EQ(row(id)->bytes_done, 300u);
}

TEST_F(RecorderTest, ProgressIsWrittenOncePerWindowAndEventsAreSpacedOut) {
  sign_in_as("42");
  // Taken before the opening, so spans measured from here are at least as long as the writer's own
  // windows since the row was created.
  const auto opened_at = std::chrono::steady_clock::now();
  const auto id = open_run(1, begin_of(TransferKind::upload, "job-1"), snap(0, 1000));
  ASSERT_GT(id, 0);
  // The first change after a quiet period goes out with the message that made it.
  EXPECT_EQ(events().size(), 1u);
  // One hundred steps with 5 ms pauses take at least 500 ms: two event windows, yet normally well
  // short of the 2 s write window.
  for (int i = 1; i <= 100; ++i) {
    post(Progress{snap(static_cast<std::uint64_t>(i) * 10, 1000), 1});
    std::this_thread::sleep_for(5ms);
  }
  settle();
  const auto applied_at = std::chrono::steady_clock::now();
  // Leaves 200 ms of slack before the 2 s window ends. On a slower run a write may already have
  // happened, and the checks for zero writes are left out.
  const bool within_first_window = applied_at - opened_at < 1800ms;
  if (within_first_window) {
    EXPECT_EQ(ctx_->recorder.counters().progress_writes.load(), 0u);
    EXPECT_EQ(row(id)->bytes_done, 0u);
  }
  // The creation counted as the first write: one write with the latest figures once 2 s have passed.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (row(id)->bytes_done != 1000u && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(row(id)->bytes_done, 1000u);
  const auto writes = ctx_->recorder.counters().progress_writes.load();
  if (within_first_window) {
    EXPECT_EQ(writes, 1u);
  } else {  // a slow machine: still never more than one write per 2 s
    EXPECT_LE(writes, static_cast<std::uint64_t>((std::chrono::steady_clock::now() - opened_at) / 2s));
  }

  // Events at least 250 ms apart, so no more of them than the changes' time span allows.
  auto seen = events();
  ASSERT_GE(seen.size(), 2u);
  // The times are taken in the hook, so 5 ms are allowed for jitter below the 250 ms spacing.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].at - seen[i - 1].at, 245ms) << "event " << i;
  // A span of 600 ms gives 2, plus one event for the immediate first change and one for the
  // changes still pending at the end: 4.
  EXPECT_LE(seen.size(), static_cast<std::size_t>((applied_at - opened_at) / 250ms) + 2);
  for (const auto& e : seen) EXPECT_EQ(std::get<RowsChanged>(e.event).ids, std::vector<std::int64_t>{id});
}

TEST_F(RecorderTest, RunsOfAnotherSessionOrWithTheInterfaceOffAreNotRecorded) {
  struct Case {
    const char* name;
    std::optional<std::string> writer_owner;
    std::optional<std::string> run_owner;
    bool v2;
  };
  const std::vector<Case> cases = {
      {"interface off", "42", "42", false},
      {"no owner known yet", std::nullopt, "42", true},
      {"run started under another account", "42", "7", true},
      {"run started signed out", "42", std::nullopt, true},
  };
  std::uint64_t tap = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.writer_owner) {
      sign_in_as(*c.writer_owner);
    } else if (ctx_->recorder.owner()) {
      ctx_->recorder.set_signed_in_owner(std::nullopt, false);
      // sign_in_as counts its own message; signing out bypasses it, so the message is added by
      // hand, and only when there was an owner to remove.
      ++posted_;
    }
    ASSERT_TRUE(run(ctx_->settings->set_bool(std::string(state::setting_key::ui_v2_last), c.v2)));
    // The whole run is posted, which shows that Progress and Finish of an unrecorded run do not
    // create a row either.
    post(Opening{begin_of(TransferKind::upload, "job-x"), snap(0, 10), c.run_owner, std::nullopt, ++tap});
    post(Progress{snap(5, 10), tap});
    post(Finish{std::nullopt, snap(10, 10), "complete", std::nullopt, tap, 0});
    settle();
    // Counts rows of every owner, so a row filed under 7 would show up too, which a list for 42
    // would miss.
    EXPECT_EQ(count_rows(), 0);
  }
}

TEST_F(RecorderTest, LinksMeetTheRowsAlreadyThere) {
  sign_in_as("42");
  // Accumulate: a second run adds to the row's done counts (an output row here: an auto-download's final
  // figures come from the download ledger instead).
  const auto autodl = open_run(1, begin_of(TransferKind::output, "autodl-9", LinkMode::Accumulate), snap(0, 50, 0, 10));
  finish(1, "complete", snap(50, 50, 10, 10));
  // The first run's 50 bytes and 10 files become the base: 50 + 20 = 70 bytes and 10 + 2 = 12
  // files in total, with 10 files done until the second run reports.
  EXPECT_EQ(open_run(2, begin_of(TransferKind::output, "autodl-9", LinkMode::Accumulate), snap(0, 20, 0, 2)), autodl);
  auto again = row(autodl);
  EXPECT_EQ(again->files_done, 10u);
  EXPECT_EQ(again->files_total, 12u);
  EXPECT_EQ(again->bytes_total, 70u);
  EXPECT_FALSE(again->finished_at);
  finish(2, "complete", snap(20, 20, 2, 2));
  EXPECT_EQ(row(autodl)->files_done, 12u);

  // Repoint: the newest row of the download takes the new label.
  auto repoint = begin_of(TransferKind::folder, "job-5");
  const auto folder = open_run(3, repoint, snap(0, 10));
  finish(3, "failed", snap(1, 10), "network");
  repoint.link.mode = LinkMode::Repoint;
  repoint.label = "renamed";
  EXPECT_EQ(open_run(4, repoint, snap(0, 10)), folder);
  EXPECT_EQ(row(folder)->label, "renamed");
  EXPECT_EQ(row(folder)->reason_code, std::nullopt) << "a reopened row starts clean";
  finish(4, "complete", snap(10, 10));

  // Reopen of a row that is gone or not this account's, and a resume with no open row: not recorded.
  vlx::testing::LogCapture logs;
  const auto rows_before = count_rows();
  auto gone = begin_of(TransferKind::upload, "job-1");
  gone.link = TransferLink::reopen(987654);
  // Posted by hand, since open_run would answer with one of the older rows here; the row count
  // shows whether anything was added.
  post(Opening{gone, snap(0, 1), "42", std::nullopt, 6});
  post(Opening{begin_of(TransferKind::plugin, "sub-1", LinkMode::ResumeOpen), snap(0, 1), "42", std::nullopt, 7});
  settle();
  EXPECT_EQ(count_rows(), rows_before);
  auto warnings = logs.warnings();
  const auto mentions = [&warnings](std::string_view text) {
    return std::ranges::any_of(warnings, [text](const std::string& w) { return w.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(mentions("the resumed transfer row 987654 is gone or not this account's"));
  EXPECT_TRUE(mentions("no open row of this account for the resumed sub-1 \u2014 not recorded"));
  EXPECT_TRUE(mentions("transfers: could not record a transfer"));
}

TEST_F(RecorderTest, AReSentUploadFinishesTheRowOfTheRunItReSends) {
  sign_in_as("42");
  const auto first = open_run(1, begin_of(TransferKind::upload, "job-1"), snap(0, 40, 0, 4));
  finish(1, "partial", snap(20, 40, 2, 4), "uploads.poisoned", 2);
  ASSERT_EQ(row(first)->state, "partial");

  // The re-send takes the partial row over: no second row, and the row answers to the new run's id.
  auto resend = begin_of(TransferKind::upload, "job-2");
  // The link names the earlier run by its engine id, not by its row id.
  resend.link = TransferLink::resend("job-1");
  EXPECT_EQ(open_run(2, resend, snap(0, 40, 0, 4)), first);
  EXPECT_EQ(count_rows(), 1);
  auto taken = row(first);
  EXPECT_EQ(taken->engine_id, "job-2");
  EXPECT_EQ(taken->state, "running");
  EXPECT_EQ(taken->files_failed, 0u);
  EXPECT_EQ(taken->reason_code, std::nullopt);
  finish(2, "complete", snap(40, 40, 4, 4));
  EXPECT_EQ(row(first)->state, "complete");
  EXPECT_EQ(row(first)->files_done, 4u);

  // A run that already completed is not taken over: sending its files again is a run of its own.
  auto again = begin_of(TransferKind::upload, "job-3");
  // Names job-2, the id that the row now carries in place of job-1.
  again.link = TransferLink::resend("job-2");
  EXPECT_NE(open_run(3, again, snap(0, 40, 0, 4)), first);
  EXPECT_EQ(count_rows(), 2);
  EXPECT_EQ(row(first)->engine_id, "job-2");
}

TEST_F(RecorderTest, JoinedRunsKeepTheWorstOutcome) {
  sign_in_as("42");
  struct Case {
    const char* first;
    const char* second;
    const char* expected_state;
    std::optional<std::string> expected_reason;
  };
  // A failure outlasts a completion whichever run ends first, and an interruption outlasts a
  // completion. The reason comes from the run that failed.
  const std::vector<Case> cases = {
      {"failed", "complete", "failed", "first"},
      {"complete", "failed", "failed", "second"},
      {"complete", "interrupted", "interrupted", std::nullopt},
  };
  std::uint64_t tap = 10;
  int job = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second);
    auto begin = begin_of(TransferKind::output, "job-out-" + std::to_string(++job), LinkMode::Accumulate);
    // Two runs at once: both openings name the same engine id with Accumulate, so the second finds
    // the row open and shares it.
    const auto a = ++tap;
    const auto b = ++tap;
    const auto id = open_run(a, begin, snap(0, 100, 0, 1));
    post(Opening{begin, snap(0, 100, 0, 1), "42", std::nullopt, b});  // joins the open row
    settle();
    EXPECT_EQ(row(id)->bytes_total, 100u) << "a joining run does not rewrite the row";
    // The live figures add up both runs, 100 + 100, while the stored row still says 100.
    EXPECT_EQ(ctx_->recorder.live_snapshot()[id].bytes_total, 200u);
    const std::optional<std::string> first_reason =
        std::string(c.first) == "failed" ? std::optional<std::string>("first") : std::nullopt;
    const std::optional<std::string> second_reason =
        std::string(c.second) == "failed" ? std::optional<std::string>("second") : std::nullopt;
    finish(a, c.first, snap(60, 100, 1, 1), first_reason, first_reason ? 1 : 0);
    EXPECT_FALSE(row(id)->finished_at) << "the other run still reports into the row";
    finish(b, c.second, snap(100, 100, 1, 1), second_reason, second_reason ? 1 : 0);
    auto done = row(id);
    EXPECT_EQ(done->state, c.expected_state);
    EXPECT_EQ(done->reason_code, c.expected_reason);
    // The first run's done bytes became the base: its undone 40 bytes no longer count in the total.
    EXPECT_EQ(done->bytes_done, 160u);
    EXPECT_EQ(done->bytes_total, 160u);
    EXPECT_EQ(done->files_failed, 1u * (c.expected_reason ? 1 : 0));
  }
}

TEST_F(RecorderTest, FullDiskOfADownloadIsCodedAndAnnounced) {
  sign_in_as("42");
  auto folder = begin_of(TransferKind::folder, "job-7");
  folder.dest = "/home/artist/renders";
  const auto down = open_run(1, folder);
  finish(1, "failed", snap(10, 100), "no space left on disk", 1);
  EXPECT_EQ(row(down)->reason_code, "downloads.disk-full");

  const auto up = open_run(2, begin_of(TransferKind::upload, "job-8"));
  finish(2, "failed", snap(10, 100), "no space left on disk", 1);
  // An upload keeps the text it ended with as its reason; only the download's is turned into a
  // code.
  EXPECT_EQ(row(up)->reason_code, "no space left on disk");

  std::vector<DestUnavailable> dest_events;
  for (const auto& e : events()) {
    if (const auto* d = std::get_if<DestUnavailable>(&e.event)) dest_events.push_back(*d);
  }
  // Compares the full list, so it also proves that the upload raised no such event.
  EXPECT_EQ(dest_events, (std::vector<DestUnavailable>{{"downloads.disk-full", "/home/artist/renders", "folder"}}));
  EXPECT_EQ(event_payload(TransfersEvent(dest_events.front())).dump(),
            R"({"code":"downloads.disk-full","dest":"/home/artist/renders","kind":"folder"})");
}

TEST_F(RecorderTest, FinishedAutoDownloadTakesItsFiguresFromTheLedger) {
  sign_in_as("42");
  {
    // SQLiteCpp opens read-only unless told otherwise; the block closes this second connection
    // before the run begins.
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec(
        "INSERT INTO download_files (job_id, prefix, key, local_path, expected_size, expected_etag, state) VALUES "
        "('autodl-3', 'p/', 'a', '/tmp/a', 100, 'e', 'done'), "
        "('autodl-3', 'p/', 'b', '/tmp/b', 200, 'e', 'failed_permanent'), "
        "('autodl-3', 'p/', 'c', '/tmp/c', 300, 'e', 'done')");
  }
  const auto id = open_run(1, begin_of(TransferKind::autodl, "autodl-3", LinkMode::Accumulate), snap(0, 600, 0, 3));
  // None of these figures may reach the row. Done are a and c, 100 + 300 = 400 bytes in 2 files;
  // the total is 100 + 200 + 300 = 600 in 3, with b as the failed one.
  finish(1, "partial", snap(999, 999, 9, 9));
  auto done = row(id);
  EXPECT_EQ(done->bytes_done, 400u);
  EXPECT_EQ(done->bytes_total, 600u);
  EXPECT_EQ(done->files_done, 2u);
  EXPECT_EQ(done->files_total, 3u);
  EXPECT_EQ(done->files_failed, 1u);
}

TEST_F(RecorderTest, OwnerChangesKeepOrDropTheOpenRows) {
  sign_in_as("42");
  const auto id = open_run(1, begin_of(TransferKind::upload, "job-1"), snap(0, 100));
  // Signed out, then the same account again: the run keeps recording.
  ctx_->recorder.set_signed_in_owner(std::nullopt, false);
  ++posted_;
  sign_in_as("42");
  post(Progress{snap(50, 100), 1});
  settle();
  EXPECT_EQ(ctx_->recorder.live_snapshot()[id].bytes_done, 50u);

  // Another account, forced: the running run stops recording and every row not of the new owner goes.
  sign_in_as("7", true);
  settle();
  EXPECT_TRUE(ctx_->recorder.live_snapshot().empty());
  // The tap's tie to its row is gone, so this late Finish must not bring the row back.
  post(Finish{std::nullopt, snap(100, 100), "complete", std::nullopt, 1, 0});
  settle();
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(RecorderTest, AnnotationsOnlyTouchTheOwnersUploadRows) {
  sign_in_as("42");
  const auto up = open_run(1, begin_of(TransferKind::upload, "job-1"));
  const auto down = open_run(2, begin_of(TransferKind::folder, "job-2"));
  // Paused and SetTarget find the row by engine id, GuideSeen by row id and OmittedKeys by tap
  // number; the folder row gets the last two as well, to show they are ignored there.
  post(Paused{"job-1", true});
  post(SetTarget{"job-1", "renders/shot1"});
  post(GuideSeen{up});
  post(GuideSeen{down});
  post(OmittedKeys{{{"users/42/a.tx", "too large"}, {"users/42/b.tx", std::nullopt}}, 1});
  post(OmittedKeys{{{"x", std::nullopt}}, 2});
  settle();
  auto u = row(up);
  EXPECT_TRUE(u->paused);
  EXPECT_EQ(u->target, "renders/shot1");
  EXPECT_TRUE(u->guide_seen);
  // The keys stay in the order they were posted, and a missing reason is stored as null.
  EXPECT_EQ(entries_json(up), R"({"omitted":[{"key":"users/42/a.tx","reason":"too large"},{"key":"users/42/b.tx","reason":null}]})");
  EXPECT_FALSE(row(down)->guide_seen);
  EXPECT_EQ(entries_json(down), std::nullopt);
  finish(1, "complete", snap(100, 100));
  EXPECT_FALSE(row(up)->paused) << "a finished row is not paused";
}

TEST_F(RecorderTest, ANewSubmissionClosesTheOpenRowOfItsId) {
  sign_in_as("42");
  const auto first = open_run(1, begin_of(TransferKind::plugin, "sub-1"), snap(0, 100));
  post(Progress{snap(40, 100), 1});
  // Same engine id in Fresh mode: the writer ends the open row as interrupted and starts another
  // instead of joining it.
  post(Opening{begin_of(TransferKind::plugin, "sub-1"), snap(0, 80), "42", std::nullopt, 2});
  settle();
  auto closed = row(first);
  EXPECT_EQ(closed->state, "interrupted");
  // Closing the row also writes its pending 40 bytes, although the 2 s window may not have passed.
  EXPECT_EQ(closed->bytes_done, 40u);
  EXPECT_TRUE(closed->finished_at);
  EXPECT_EQ(count_rows(), 2);
}

TEST_F(RecorderTest, ClosingTheQueueWritesWhatIsDue) {
  // A write window of 60 s keeps the timer out of this test, so the 70 bytes can reach the file
  // only through the close.
  respawn(RecorderTiming{std::chrono::milliseconds(60000), std::chrono::milliseconds(250)});
  sign_in_as("42");
  const auto id = open_run(1, begin_of(TransferKind::upload, "job-1"), snap(0, 100));
  post(Progress{snap(70, 100), 1});
  settle();
  EXPECT_EQ(row(id)->bytes_done, 0u);
  ASSERT_TRUE(ctx_->recorder.close_and_wait(10s));
  EXPECT_EQ(row(id)->bytes_done, 70u);
  // Closing stores the figures but does not end the run; the row stays open for a later launch to
  // close.
  EXPECT_FALSE(row(id)->finished_at);
  EXPECT_TRUE(ctx_->recorder.send(GuideSeen{id}).has_value()) << "a post to the ended writer comes back";
}

TEST_F(RecorderTest, WriterClosesTheLastLaunchsRowsOnceTheInterfaceIsOn) {
  // A row the previous launch left open, with the interface off at start.
  {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    // The first row of an empty table gets id 1, which the checks below rely on.
    db.exec("INSERT INTO transfers (kind, engine_id, state, started_at, owner_id) VALUES ('upload', 'job-0', 'running', 1, '42')");
  }
  ASSERT_TRUE(run(ctx_->settings->set_bool(std::string(state::setting_key::ui_v2_last), false)));
  // The setting and the start flag are both off, so the writer has no cause to close old rows at
  // its start.
  respawn({}, false);
  sign_in_as("42");
  settle();
  EXPECT_EQ(row(1)->state, "running") << "nothing is closed while the interface is off";
  ASSERT_TRUE(run(ctx_->settings->set_bool(std::string(state::setting_key::ui_v2_last), true)));
  // Changing the setting posts nothing to wait for; this message gives the writer a turn in which
  // it finds the interface on.
  post(GuideSeen{1});
  settle();
  EXPECT_EQ(row(1)->state, "interrupted");
}

TEST(DisabledRecorder, RecordsNothingAndRefusesPosts) {
  // Works without a database or a fixture: there is no writer, so send() hands the message back.
  auto recorder = TransfersRecorder::disabled(nullptr);
  EXPECT_FALSE(recorder.enabled());
  EXPECT_FALSE(recorder.is_recording());
  EXPECT_TRUE(recorder.send(GuideSeen{1}).has_value());
  recorder.set_signed_in_owner("42", true);  // the owner slot works without a writer
  EXPECT_EQ(recorder.owner(), "42");
}

}  // namespace
}  // namespace vlx::transfers::test
