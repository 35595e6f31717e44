/*
 * Runs RenderJobStore against a real SQLite file and checks its two tables: the queue of render
 * submissions and the in-flight rows of submissions still being answered. Each test opens the
 * store, drives its tasks one after another, then reads the rows back through the store or with
 * plain SQL. The tables meet in the sid: a queue row carries it as its package_job_id, and the
 * copies queued since an in-flight row began help decide whether another account may reset that
 * row. Tests that plant an older table or a view do so before the open, because the open runs the
 * migration.
 */
#include "state/render_jobs_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "db_fixture.hpp"

namespace vlx::state {
namespace {

// Builds on the database fixture with a ready queue row and a helper that reduces rows to their
// ids.
class RenderJobStoreTest : public DbFixture {
 protected:
  // The job id also serves as idempotency key, so two rows built from one id collide on the key.
  // The state is not set here, and the tests rely on such a row being queued as pending.
  static RenderQueueRow row(std::string job_id, std::optional<std::int64_t> owner = 7,
                            std::optional<std::string> package_job_id = std::nullopt) {
    RenderQueueRow r;
    r.job_id = job_id;
    // The copy into job_id has to come first: after this move the argument no longer holds the id.
    r.idempotency_key = std::move(job_id);
    r.dcc = "maya";
    r.space_prefix = "velmora_7_vlxspaces";
    r.payload_json = R"({"scene":"a.ma"})";
    r.package_job_id = std::move(package_job_id);
    r.owner_user_id = owner;
    return r;
  }

  // Keeps the order of the rows, so comparing its result checks the sorting as well as the
  // selection.
  static std::vector<std::string> ids(const std::vector<RenderQueueRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.job_id);
    return out;
  }
};

TEST_F(RenderJobStoreTest, OpenTurnsARefusedRowWithAFarmJobIdIntoSubmitted) {
  // A file of an older version: no owner column yet.
  exec(
      "CREATE TABLE render_submission_jobs (job_id TEXT PRIMARY KEY, idempotency_key TEXT NOT NULL UNIQUE, "
      "dcc TEXT NOT NULL, space_prefix TEXT NOT NULL, payload_json TEXT NOT NULL, package_job_id TEXT, "
      "state TEXT NOT NULL DEFAULT 'pending', backend_job_id INTEGER, attempts INTEGER NOT NULL DEFAULT 0, "
      "last_error TEXT, created_at INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0)");
  // Both rows are refused and differ only in the farm job id, so a difference after the open can
  // come from nothing else.
  exec(
      "INSERT INTO render_submission_jobs "
      "(job_id,idempotency_key,dcc,space_prefix,payload_json,state,backend_job_id) "
      "VALUES ('with-id','with-id','maya','p','{}','failed_permanent',4242),"
      "       ('without-id','without-id','maya','p','{}','failed_permanent',NULL)");

  auto store = open_store<RenderJobStore>();
  ASSERT_TRUE(store);
  const auto with_id = ok(store->job("with-id"));
  ASSERT_TRUE(with_id);
  EXPECT_EQ(with_id->state, "submitted");
  EXPECT_EQ(with_id->backend_job_id, 4242);
  // The column was added by the open, so a row from before it has no owner.
  EXPECT_EQ(with_id->owner_user_id, std::nullopt);
  EXPECT_EQ(ok(store->job("without-id"))->state, "failed_permanent");
  EXPECT_EQ(ok(store->job("missing")), std::nullopt);
  EXPECT_TRUE(ok(store->submitted_backend_ids()).contains(4242));
}

TEST_F(RenderJobStoreTest, PendingRowsComeOldestFirst) {
  auto store = open_store<RenderJobStore>();
  ASSERT_TRUE(store);
  // Ids that sort the other way round than they were queued.
  for (const char* id : {"zz-first", "mm-second", "aa-third"}) ok(store->enqueue(row(id)));
  // Takes the middle row out of the queue. Sorting by id would then put aa-third first; the
  // expected zz-first, aa-third is the order of queueing.
  ok(store->mark_submitted("mm-second", 9));
  EXPECT_EQ(ids(ok(store->pending())), (std::vector<std::string>{"zz-first", "aa-third"}));
  // The creation time is a real time, not 0.
  EXPECT_GT(query_int("SELECT MIN(created_at) FROM render_submission_jobs"), 1'600'000'000);
}

TEST_F(RenderJobStoreTest, EnqueueKeepsTheFirstRowOfAnIdempotencyKey) {
  auto store = open_store<RenderJobStore>();
  ASSERT_TRUE(store);
  auto first = row("key-1", 7, "sid-1");
  // Gives the first row a field the second lacks, so a merge of the two would show in the
  // comparison below.
  first.last_error = "earlier";
  ok(store->enqueue(first));
  // Same key, but another payload, no sid and no error. The enqueue still has to succeed, and none
  // of these values may reach the stored row.
  auto second = row("key-1");
  second.payload_json = R"({"scene":"b.ma"})";
  ok(store->enqueue(second));
  EXPECT_EQ(ok(store->job("key-1")), first);
}

TEST_F(RenderJobStoreTest, OnlyPendingRowsTakeErrorsAndRefusals) {
  auto store = open_store<RenderJobStore>();
  ASSERT_TRUE(store);
  struct Case {
    std::string op;
    // Brings the three operations to one shape, so that the same checks run over each.
    std::function<Task<Status>(RenderJobStore&, std::string)> run;
    std::string pending_state;
    // Attempts after a single call: an error and a refusal each count as one, an owner mismatch
    // counts as none because it is no try at the farm.
    std::int64_t pending_attempts;
  };
  const std::vector<Case> cases = {
      {"set_error", [](RenderJobStore& s, std::string id) { return s.set_error(std::move(id), "e"); },
       "pending", 1},
      {"mark_failed_permanent",
       [](RenderJobStore& s, std::string id) { return s.mark_failed_permanent(std::move(id), "e"); },
       "failed_permanent", 1},
      {"note_owner_mismatch",
       [](RenderJobStore& s, std::string id) { return s.note_owner_mismatch(std::move(id), "e"); }, "pending",
       0},
  };
  for (const auto& c : cases) {
    // The operation's name in the id keeps the cases apart, since they share one store.
    ok(store->enqueue(row(c.op + "-pending")));
    ok(store->enqueue(row(c.op + "-submitted")));
    ok(store->mark_submitted(c.op + "-submitted", 11));
    ok(c.run(*store, c.op + "-pending"));
    // The same call on a row that already reached the farm must leave state, attempts and error as
    // they were.
    ok(c.run(*store, c.op + "-submitted"));

    const auto pending = ok(store->job(c.op + "-pending"));
    EXPECT_EQ(pending->state, c.pending_state) << c.op;
    EXPECT_EQ(pending->attempts, c.pending_attempts) << c.op;
    EXPECT_EQ(pending->last_error, "e") << c.op;
    const auto submitted = ok(store->job(c.op + "-submitted"));
    EXPECT_EQ(submitted->state, "submitted") << c.op;
    EXPECT_EQ(submitted->attempts, 0) << c.op;
    EXPECT_EQ(submitted->last_error, std::nullopt) << c.op;
  }
  // A late farm answer still wins over an earlier refusal.
  ok(store->mark_submitted("mark_failed_permanent-pending", 12));
  // mark_submitted is therefore not bound to pending rows, unlike the three operations above.
  EXPECT_EQ(ok(store->job("mark_failed_permanent-pending"))->state, "submitted");
  EXPECT_TRUE(ok(store->is_submitted_backend_job(12)));
  EXPECT_FALSE(ok(store->is_submitted_backend_job(13)));
}

TEST_F(RenderJobStoreTest, RecentRowsAreTheAccountsOwnAndItsOwnerlessPrefixRows) {
  auto store = open_store<RenderJobStore>();
  ASSERT_TRUE(store);
  ok(store->enqueue(row("mine-old", 7)));
  // No owner, but the account's prefix from row(): the prefix alone brings it into the list of
  // user 7.
  auto legacy = row("legacy", std::nullopt);
  ok(store->enqueue(legacy));
  auto no_prefix = row("no-prefix", std::nullopt);
  no_prefix.space_prefix = "";
  ok(store->enqueue(no_prefix));
  // Carries the same prefix as the rows of user 7. Its owner is known and is another user, so the
  // prefix does not count.
  ok(store->enqueue(row("theirs", 8)));
  ok(store->enqueue(row("mine-new", 7)));

  EXPECT_EQ(ids(ok(store->recent_for_account(7, "velmora_7_vlxspaces"))),
            (std::vector<std::string>{"mine-new", "legacy", "mine-old"}));
  // Without a user id only the prefix scopes, and an empty prefix matches nothing.
  EXPECT_EQ(ids(ok(store->recent_for_account(std::nullopt, "velmora_7_vlxspaces"))),
            (std::vector<std::string>{"legacy"}));
  EXPECT_TRUE(ok(store->recent_for_account(std::nullopt, "")).empty());

  // Five more rows than the list returns. The newest, bulk-54, comes first, so the cap cuts from
  // the old end. The prefix asked for matches none of them; the owner is enough.
  for (int i = 0; i < 55; ++i) ok(store->enqueue(row("bulk-" + std::to_string(i), 9)));
  const auto recent = ok(store->recent_for_account(9, "x"));
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front().job_id, "bulk-54");
}

TEST_F(RenderJobStoreTest, CopiesOfASubmissionComeNewestFirst) {
  auto store = open_store<RenderJobStore>();
  ASSERT_TRUE(store);
  EXPECT_EQ(ok(store->latest_by_package_job_id("sid-1")), std::nullopt);
  for (const char* id : {"c1", "c2", "c3"}) ok(store->enqueue(row(id, 7, "sid-1")));
  ok(store->enqueue(row("other", 7, "sid-2")));

  EXPECT_EQ(ids(ok(store->by_package_job_id("sid-1"))), (std::vector<std::string>{"c3", "c2", "c1"}));
  EXPECT_EQ(ids(ok(store->copies_of_submission("sid-1"))), (std::vector<std::string>{"c3", "c2", "c1"}));
  EXPECT_EQ(ok(store->latest_by_package_job_id("sid-1"))->job_id, "c3");

  // Ids of 0 and below can be stored but are left out of the submitted ids, and 77 on two rows
  // appears once in the set.
  ok(store->mark_submitted("c1", 0));
  ok(store->mark_submitted("c2", -4));
  ok(store->mark_submitted("c3", 77));
  ok(store->mark_submitted("other", 77));
  EXPECT_EQ(ok(store->submitted_backend_ids()), (std::set<std::int64_t>{77}));
}

// A begin on a stored sid resets the row when it has no owner, has the same owner, or when the new
// sid is derived. For another owner's row it otherwise takes a copy queued after the mark that
// reached a job id or was refused; a pending copy, or none, counts as still live.
TEST_F(RenderJobStoreTest, BeginResetsASidOnlyWhenItIsNotAnotherAccountsLiveSubmission) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> stored_owner;
    // Queue rows of the stored submission, enqueued after its begin: (state, backend id).
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> copies_after_mark;
    bool copy_before_mark;  // a copy of the stored owner already queued before the begin
    std::optional<std::int64_t> new_owner;
    // Passed to the second begin; the first one passes false in each case.
    bool derived;
    // The expected answer of the second begin, which also tells whether the row was replaced or
    // left alone.
    bool written;
  };
  const std::vector<Case> cases = {
      {"unowned row", std::nullopt, {}, false, 2, false, true},
      {"same owner", 1, {}, false, 1, false, true},
      {"other owner, copy pending without id", 1, {{"pending", std::nullopt}}, false, 2, false, false},
      {"other owner, derived sid", 1, {{"pending", std::nullopt}}, false, 2, true, true},
      {"other owner, copy reached a job id", 1, {{"submitted", 55}}, false, 2, false, true},
      {"other owner, copy refused after the mark",
       1,
       {{"failed_permanent", std::nullopt}},
       false,
       2,
       false,
       true},
      {"other owner, only a copy from before the mark", 1, {}, true, 2, false, false},
      {"other owner, nothing queued", 1, {}, false, 2, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on its own file, so that queue marks start from an empty queue.
    const auto path = db_path().parent_path() / ("case-" + std::to_string(n++) + ".sqlite3");
    auto opened = wait(RenderJobStore::open(path));
    ASSERT_TRUE(opened) << opened.error().chain();
    auto& store = **opened;

    // Queued into an empty file it gets rowid 1, and the begin below then stores 1 as its mark.
    // The copy is not above the mark and so says nothing about this submission.
    if (c.copy_before_mark) ok(store.enqueue(row("before", c.stored_owner, "sid")));
    EXPECT_TRUE(ok(store.inflight_begin("sid", "/scenes/a.ma", "maya", false, 100, c.stored_owner)));
    int i = 0;
    for (const auto& [state, backend] : c.copies_after_mark) {
      auto copy = row("copy-" + std::to_string(i++), c.stored_owner, "sid");
      // The enqueue takes state and backend id as given, so a case can place a settled copy
      // without going through mark_submitted.
      copy.state = state;
      copy.backend_job_id = backend;
      ok(store.enqueue(copy));
    }
    // Leaves an error on the row, so that a reset shows as a cleared error and a refused begin as
    // a kept one.
    ok(store.inflight_note_error("sid", "transient", 150));
    const auto before = ok(store.inflight_get("sid"));

    EXPECT_EQ(ok(store.inflight_begin("sid", "/scenes/b.ma", std::nullopt, c.derived, 200, c.new_owner)),
              c.written);
    const auto after = ok(store.inflight_get("sid"));
    ASSERT_TRUE(after);
    // A reset starts the row afresh: created_at moves from 100 to 200 and the error is gone.
    if (c.written) {
      EXPECT_EQ(after->scene_name, "/scenes/b.ma");
      EXPECT_EQ(after->attempts, 1);
      EXPECT_EQ(after->last_error, std::nullopt);
      EXPECT_EQ(after->created_at, 200);
      EXPECT_EQ(after->sid_derived, c.derived);
    } else {
      // A refused begin must not touch a single field, the error noted above included.
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(RenderJobStoreTest, BeginMarksTheQueueAndClaimStampsTheOwnerOnce) {
  auto store = open_store<RenderJobStore>();
  ASSERT_TRUE(store);
  ASSERT_TRUE(ok(store->inflight_begin("s-empty", "/a.ma", std::nullopt, false, 10, std::nullopt)));
  // With an empty queue the mark is 0, below the rowid of the first copy to come.
  EXPECT_EQ(query_int("SELECT queue_mark FROM plugin_submit_inflight WHERE sid = 's-empty'"), 0);
  ok(store->enqueue(row("q1")));
  ok(store->enqueue(row("q2")));
  ASSERT_TRUE(ok(store->inflight_begin("s-two", "/a.ma", std::nullopt, false, 11, 7)));
  EXPECT_EQ(query_int("SELECT queue_mark FROM plugin_submit_inflight WHERE sid = 's-two'"),
            query_int("SELECT MAX(rowid) FROM render_submission_jobs"));

  // Never claimed: not stamped. A user id alone: stamped with an empty prefix.
  EXPECT_EQ(ok(store->inflight_get("s-empty"))->owner, std::nullopt);
  EXPECT_EQ(ok(store->inflight_get("s-two"))->owner, (StampedOwner{7, ""}));

  ok(store->inflight_claim("s-two", 8, "velmora_8_vlxspaces"));  // another user: refused
  EXPECT_EQ(ok(store->inflight_get("s-two"))->owner, (StampedOwner{7, ""}));
  // The owner matches and the prefix is still empty, so this claim fills it in.
  ok(store->inflight_claim("s-two", 7, "velmora_7_vlxspaces"));
  ok(store->inflight_claim("s-two", 7, "velmora_7_other"));  // already stamped: unchanged
  EXPECT_EQ(ok(store->inflight_get("s-two"))->owner, (StampedOwner{7, "velmora_7_vlxspaces"}));
  // A row without an owner takes user and prefix from its first claim.
  ok(store->inflight_claim("s-empty", 9, "velmora_9_vlxspaces"));
  EXPECT_EQ(ok(store->inflight_get("s-empty"))->owner, (StampedOwner{9, "velmora_9_vlxspaces"}));
}

TEST_F(RenderJobStoreTest, InflightAttemptsNeverDropBelowOneAndRowsComeOldestFirst) {
  auto store = open_store<RenderJobStore>();
  ASSERT_TRUE(store);
  // The rows b and a share the time 50 and c has 40. The expected c, a, b means time first, then
  // the sid on a tie, not the order of insertion.
  ok(store->inflight_begin("b", "/b.ma", "maya", true, 50, 7));
  ok(store->inflight_begin("a", "/a.ma", std::nullopt, false, 50, 7));
  ok(store->inflight_begin("c", "/c.ma", std::nullopt, false, 40, 7));
  std::vector<std::string> sids;
  for (const auto& r : ok(store->inflight_pending())) sids.push_back(r.sid);
  EXPECT_EQ(sids, (std::vector<std::string>{"c", "a", "b"}));

  // The answer is the count after the bump. A row begins at 1, so two bumps give 2 and 3, and the
  // unbump below brings it back to 2.
  EXPECT_EQ(ok(store->inflight_bump("a", 60)), 2);
  EXPECT_EQ(ok(store->inflight_bump("a", 61)), 3);
  ok(store->inflight_unbump("a", 62));
  EXPECT_EQ(ok(store->inflight_get("a"))->attempts, 2);
  // This row is still at 1, so the count stays there, yet the call stamps updated_at with 63.
  ok(store->inflight_unbump("c", 63));
  EXPECT_EQ(ok(store->inflight_get("c"))->attempts, 1);
  EXPECT_EQ(query_int("SELECT updated_at FROM plugin_submit_inflight WHERE sid = 'c'"), 63);

  ok(store->inflight_finish("a"));
  EXPECT_EQ(ok(store->inflight_get("a")), std::nullopt);
  // A row that is gone changes nothing: told apart from a failed statement, it means another run answered it.
  EXPECT_EQ(ok(store->inflight_bump("a", 70)), std::nullopt);
}

TEST_F(RenderJobStoreTest, UnreadableOwnersAreKeptButNoAccountOwnsThem) {
  auto store = open_store<RenderJobStore>();
  ASSERT_TRUE(store);
  ok(store->enqueue(row("q")));
  // SQLite keeps text it cannot convert even in an INTEGER column, so the row really holds a word
  // as its owner.
  exec("UPDATE render_submission_jobs SET owner_user_id = 'seven'");
  // Reading it as absent would be wrong: ownerless rows are listed by prefix, and an account could
  // then get this one.
  EXPECT_EQ(ok(store->job("q"))->owner_user_id, UNREADABLE_OWNER);

  ok(store->inflight_begin("s", "/a.ma", std::nullopt, false, 1, 7));
  // The user id 7 stays readable. One bad half, here a blob as prefix, is enough to make the whole
  // stamp unreadable.
  exec("UPDATE plugin_submit_inflight SET owner_space_prefix = X'2A', sid_derived = 'yes'");
  const auto inflight = ok(store->inflight_get("s"));
  ASSERT_TRUE(inflight);
  EXPECT_EQ(inflight->owner, (StampedOwner{UNREADABLE_OWNER, ""}));
  EXPECT_FALSE(inflight->sid_derived);

  const auto lines = logged();
  // One line for each row read; the odd sid_derived value reads as false without a line of its
  // own.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "render queue row: owner unreadable — kept, never driven");
  EXPECT_EQ(lines[1].message, "in-flight row: owner unreadable — kept, never driven");
  EXPECT_EQ(lines[1].fields[0].first, "prefix_err");
  EXPECT_NE(lines[1].fields[0].second.find("owner_space_prefix"), std::string::npos);
  EXPECT_EQ(lines[1].fields[1], (std::pair<std::string, std::string>{"user_id_err", "none"}));
}

TEST_F(RenderJobStoreTest, AFailedColumnAdditionEndsTheOpenWithItsStatement) {
  // SQLite adds no column to a view, so a view under the table's name makes this step of the
  // migration fail.
  exec("CREATE VIEW plugin_submit_inflight AS SELECT 1 AS sid");
  auto store = wait(RenderJobStore::open(db_path()));
  ASSERT_FALSE(store);
  EXPECT_EQ(
      store.error().chain(),
      "ALTER TABLE plugin_submit_inflight ADD COLUMN owner_user_id INTEGER: Cannot add a column to a view");
}

}  // namespace
}  // namespace vlx::state
