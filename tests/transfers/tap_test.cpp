// A run's tap as the engines use it, through the real writer into the table; and which account a new row
// belongs to.
#include "transfers/tap.hpp"

#include <gtest/gtest.h>

#include "history_fixture.hpp"

namespace vlx::transfers::test {
namespace {

using transport::ProgressEvent;
using transport::TransferOutcome;

// Each test starts with user 42 signed in, and the helpers below use that same id as owner, so
// what tap() writes is what rows() reads back.
class TapTest : public HistoryFixture {
 protected:
  void SetUp() override {
    sign_in_as("42");
    settle();
  }
  std::shared_ptr<TransferTap> tap(TransferKind kind = TransferKind::upload, std::string engine = "job-1") {
    return TransferTap::make(ctx_->recorder, begin_of(kind, std::move(engine)), std::string("42"));
  }
  // Callers rely on the newest row coming first: after job-1 and job-2, listed[0] is job-2 and
  // listed[1] is job-1.
  std::vector<state::TransferRow> rows() {
    return run(ctx_->recorder.store()->list("42", {}, std::nullopt, std::nullopt, 200)).value();
  }
  static ProgressEvent event(std::uint64_t done, std::uint64_t total, bool finished = false,
                             TransferOutcome outcome = TransferOutcome::InFlight) {
    ProgressEvent e;
    e.bytes_completed = done;
    e.total_bytes = total;
    e.total_files = 2;
    e.finished = finished;
    e.outcome = outcome;
    return e;
  }
};

TEST_F(TapTest, OpeningComesFirstOnceWithTheFirstTotals) {
  auto synced = tap();
  synced->sync(500, 5);
  synced->sync(900, 9);  // posts nothing
  // The count is taken since the previous check: the two syncs make 1 here, and the unsynced tap
  // then makes 2 by itself, not 3 in total.
  expect_applied(1);
  auto unsynced = tap(TransferKind::upload, "job-2");
  unsynced->apply_progress(event(10, 700));  // Opening with these totals, then Progress
  expect_applied(2);
  auto listed = rows();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].engine_id, "job-1");
  // The row keeps the 500 bytes and 5 files of the first sync; the later 900 and 9 must not
  // replace them.
  EXPECT_EQ(listed[1].bytes_total, 500u);
  EXPECT_EQ(listed[1].files_total, 5u);
  EXPECT_EQ(listed[0].bytes_total, 700u);
  EXPECT_EQ(ctx_->recorder.live_snapshot()[listed[0].id].bytes_done, 10u);
  EXPECT_NE(synced->tap_id(), unsynced->tap_id());
}

// Each case opens a row, ends it with one finished event and checks which state the outcome
// becomes. A finished event that still says InFlight must leave the row failed, not open.
TEST_F(TapTest, TerminalEventsEndTheRow) {
  struct Case {
    TransferOutcome outcome;
    std::vector<state::OmittedKeyInfo> omitted;
    const char* state;
    std::optional<std::string> entries;
  };
  const std::vector<Case> cases = {
      {TransferOutcome::InFlight, {}, "failed", std::nullopt},
      {TransferOutcome::Partial, {{"users/42/a", "locked"}}, "partial", R"({"omitted":[{"key":"users/42/a","reason":"locked"}]})"},
      {TransferOutcome::SyncDeferred, {}, "sync-deferred", std::nullopt},
      {TransferOutcome::Complete, {}, "complete", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    auto t = tap(TransferKind::upload, "job-" + std::to_string(++n));
    t->sync(100, 2);
    auto last = event(100, 100, true, c.outcome);
    last.omitted_keys = c.omitted;
    // Failure details are set in all four cases, even Complete, to show that the count and reason
    // are stored whatever the state.
    last.failed = 1;
    last.failed_reason = "why";
    t->apply_progress(last);
    // Opening and the ending make 2; the partial case applies one more for its omitted key.
    expect_applied(c.omitted.empty() ? 2 : 3);
    auto row = rows().front();
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.files_failed, 1u);
    EXPECT_EQ(row.reason_code, "why");
    EXPECT_EQ(entries_json(row.id), c.entries);
  }
}

// A full disk must leave a failed row although no totals ever arrived, so Opening and the ending
// are both applied. A forbidden prefix leaves no row, and a successful start only opens one.
TEST_F(TapTest, DownloadStartFailuresOnlyRecordFullOrUnwritableDestinations) {
  auto full = tap(TransferKind::folder, "job-1");
  full->record_download_event(tl::unexpected(CmdError::make("downloads.disk-full", "no space")));
  expect_applied(2);
  auto forbidden = tap(TransferKind::folder, "job-2");
  forbidden->record_download_event(tl::unexpected(CmdError::make("aws.forbidden-prefix", "no")));
  auto started = tap(TransferKind::output, "job-3");
  started->record_download_event(DownloadStartTotals{4096, 3});
  // Covers both taps since the last check: job-2 adds 0 and job-3 adds 1.
  expect_applied(1);

  auto listed = rows();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].engine_id, "job-1");
  EXPECT_EQ(listed[1].state, "failed");
  EXPECT_EQ(listed[1].reason_code, "downloads.disk-full");
  EXPECT_EQ(listed[1].bytes_total, 0u);
  EXPECT_EQ(listed[0].engine_id, "job-3");
  EXPECT_EQ(listed[0].bytes_total, 4096u);
}

TEST_F(TapTest, ResumedRunReopensItsRowAtItsStartingPoint) {
  auto first = tap(TransferKind::upload, "job-1");
  first->sync(1000, 4);
  expect_applied(1);
  ASSERT_TRUE(ctx_->recorder.close_and_wait(10s));  // the launch ends with the row open
  respawn();
  sign_in_as("42");
  settle();

  // The lookup needs an owner: the row left open by user 42 is found for that id and kind, and
  // without an id nothing is returned.
  auto unfinished = run(resumable_transfers(ctx_->recorder, std::string("42"), {TransferKind::upload}));
  ASSERT_EQ(unfinished.size(), 1u);
  EXPECT_TRUE(run(resumable_transfers(ctx_->recorder, std::nullopt, {TransferKind::upload})).empty());

  // 600 is the byte count the run resumes from; 1000 and 4 repeat the totals of the first run.
  auto resumed = transfer_begin_for_resume(ctx_->recorder, unfinished[0], std::string("42"), {600, 1000, 2, 4});
  ASSERT_NE(resumed, nullptr);
  expect_applied(2);
  const auto id = unfinished[0].id;
  // Both events must land on the old row, so the list stays at one and the live count appears
  // under the old id.
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(ctx_->recorder.live_snapshot()[id].bytes_done, 600u);

  auto odd = unfinished[0];
  // Kinds are matched exactly, so the capital letter makes this one unknown and the result is
  // null; callers have to check for that before using the tap.
  odd.kind = "Upload";
  EXPECT_EQ(transfer_begin_for_resume(ctx_->recorder, odd, std::string("42"), {}), nullptr);
}

// A session whose token names no user (a "tok:" key) cannot be matched against the remembered user id: it owns
// rows only once the service confirmed its user for this very token in this process.
TEST_F(TapTest, CurrentOwnerNeedsAMatchingOrConfirmedSession) {
  const std::string anonymous = token_with(R"({"exp":4102444800})");
  const std::string anonymous_key = api::account_key_of_token(anonymous);
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::optional<std::string> slot;
    std::optional<std::string> confirmed_for;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the token's subject is the user", token_of_user("42"), "42", std::nullopt, "42"},
      {"another user's token", token_of_user("43"), "42", std::nullopt, std::nullopt},
      {"a zero-padded id is another id", token_of_user("042"), "42", std::nullopt, std::nullopt},
      {"stored id is not a number", token_of_user("42"), "4x2", std::nullopt, std::nullopt},
      {"no user signed in", token_of_user("42"), std::nullopt, std::nullopt, std::nullopt},
      {"anonymous token, owner only remembered", anonymous, "42", std::nullopt, std::nullopt},
      {"anonymous token, confirmed for another key", anonymous, "42", "tok:other", std::nullopt},
      {"anonymous token confirmed in this process", anonymous, "42", anonymous_key, "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Session and owner are both replaced on each pass, so no confirmation from one case carries
    // over to the next.
    ctx_->api.install_session(*c.token, std::nullopt);
    ctx_->recorder.set_signed_in_owner(c.slot, false, c.confirmed_for);
    EXPECT_EQ(run(current_owner_id(ctx_->recorder, ctx_->api)), c.expected);
  }
}

TEST(ParseSignedDecimal, AcceptsOnlyWholeSigned64BitNumbers) {
  EXPECT_EQ(parse_signed_decimal("42"), 42);
  EXPECT_EQ(parse_signed_decimal("+7"), 7);
  // The smallest value has a magnitude one above the largest, so parsing the digits as a positive
  // number and then negating it would overflow.
  EXPECT_EQ(parse_signed_decimal("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_signed_decimal("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  // Bare signs, a value one past the maximum, blanks on either side and input with a valid start
  // such as 1e3 all give nullopt: nothing is clamped, trimmed or parsed in part.
  for (const char* bad : {"", "-", "+", "9223372036854775808", " 1", "1 ", "0x1", "1e3", "--1"}) {
    EXPECT_EQ(parse_signed_decimal(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vlx::transfers::test
