/*
 * Runs the transfers store against a scratch database and checks each write from two sides:
 * through the rows the store returns and through plain SQL on the same table. The first two tests
 * need no database and check the text forms of kinds and entries. The others share a fixture that
 * opens the store anew for each test, and its helpers unwrap results so that a failed call shows
 * up in the test. Times are passed in as arguments counted from one fixed base, which lets
 * timestamps be compared exactly.
 */
#include "state/transfers_store.hpp"

#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db_fixture.hpp"

namespace vlx::state {
namespace {

// Base time handed to the store in place of a clock. Tests add small offsets, so an updated_at of
// kNow + 2 tells which write touched the row last.
constexpr std::uint64_t kNow = 1'700'000'000;

// A stored time as a row reads it back.
std::optional<std::int64_t> at(std::uint64_t t) { return static_cast<std::int64_t>(t); }

class TransfersStoreTest : public DbFixture {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so no test goes on to use an empty
  // store_.
  void SetUp() override {
    auto opened = wait(TransfersStore::open(db_path(), false));
    ASSERT_TRUE(opened) << opened.error().chain();
    store_ = *opened;
  }

  std::int64_t insert(NewTransfer row, std::uint64_t now = kNow) { return ok(store_->insert(std::move(row), now)); }
  // A missing row is recorded as a failure but still yields a default row. The calling test then
  // carries on with failing comparisons instead of reading an empty optional. ASSERT_TRUE is no
  // choice here, because it needs a function returning void.
  TransferRow row(std::int64_t id) {
    auto got = ok(store_->get(id));
    EXPECT_TRUE(got) << "no row " << id;
    return got.value_or(TransferRow{});
  }
  static NewTransfer upload(std::string engine_id, TransferOwner owner = std::nullopt) {
    return fresh(TransferKind::upload, std::move(engine_id), std::move(owner));
  }
  // Sets the three fields that the lookups match on and leaves the rest at their defaults, so a
  // test spells out only the fields it cares about. An owner left out makes an ownerless row,
  // stored as NULL.
  static NewTransfer fresh(TransferKind kind, std::string engine_id, TransferOwner owner = std::nullopt) {
    NewTransfer row;
    row.kind = kind;
    row.engine_id = std::move(engine_id);
    row.owner = std::move(owner);
    return row;
  }

  std::shared_ptr<TransfersStore> store_;
};

TEST(TransfersKindTest, TextsFollowTheIndexOrderAndParseExactly) {
  // The position in this list is cast to the enum below, so the test pins the numeric values: 0 is
  // upload, 2 is output, 5 is keys. Reordering the enumerators breaks it.
  const std::vector<std::string> texts = {"upload", "plugin", "output", "folder", "autodl", "keys"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto kind = static_cast<TransferKind>(i);
    EXPECT_EQ(kind_text(kind), texts[i]);
    EXPECT_EQ(parse_transfer_kind(texts[i]), kind);
    // Upload (0) and plugin (1) send data; the kinds from output (2) onwards count as downloads.
    EXPECT_EQ(is_download(kind), i >= 2) << texts[i];
  }
  // Parsing neither folds case nor trims, and "download" names a group of kinds rather than a
  // kind.
  for (const char* unknown : {"Upload", "", "upload ", "download"}) {
    EXPECT_FALSE(parse_transfer_kind(unknown)) << unknown;
  }
  // One placeholder per bound value; a count of zero gives an empty list, not a single empty
  // entry.
  EXPECT_EQ(sql_placeholders(3), (std::vector<std::string>{"?", "?", "?"}));
  EXPECT_TRUE(sql_placeholders(0).empty());
}

TEST(TransfersEntriesTest, EntriesTextsKeepTheirShapeAndOrder) {
  // The keys go in unsorted and must come out in the same order, so "b/2" stays ahead of "a/1".
  EXPECT_EQ(asked_keys_entries({"b/2", "a/1"}), R"({"keys":["b/2","a/1"]})");
  // The whole text is compared, which fixes the field order too. A reason that is absent is
  // written as null, not left out.
  EXPECT_EQ(omitted_entries({{"z.exr", "too-large"}, {"a.exr", std::nullopt}}),
            R"({"omitted":[{"key":"z.exr","reason":"too-large"},{"key":"a.exr","reason":null}]})");
  EXPECT_EQ(omitted_entries({}), R"({"omitted":[]})");

  struct Case {
    const char* json;
    std::optional<OmittedKeyInfo> read;  // none: unreadable
  };
  const Case cases[] = {
      {R"({"key":"a","reason":"r"})", OmittedKeyInfo{"a", "r"}},
      {R"({"key":"a","reason":null})", OmittedKeyInfo{"a", std::nullopt}},
      {R"({"key":"a"})", OmittedKeyInfo{"a", std::nullopt}},
      {R"({"reason":"r"})", std::nullopt},
      {R"({"key":7})", std::nullopt},
      {R"({"key":"a","reason":3})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both start empty and stay empty when parsing or converting throws, which is how an
    // unreadable entry comes to equal the empty optional in its case.
    std::optional<OmittedKeyInfo> read;
    std::optional<OmittedKeyInfo> read_ordered;
    try {
      read = nlohmann::json::parse(c.json).get<OmittedKeyInfo>();
    } catch (const nlohmann::json::exception&) {
    }
    try {
      // json and ordered_json are distinct types, so the conversion has to work for each of them.
      // They share one exception class, and the same catch serves both.
      read_ordered = nlohmann::ordered_json::parse(c.json).get<OmittedKeyInfo>();
    } catch (const nlohmann::json::exception&) {
    }
    EXPECT_EQ(read, c.read) << c.json;
    EXPECT_EQ(read_ordered, c.read) << c.json;
  }
}

TEST_F(TransfersStoreTest, InsertWritesTheNewRowAndDefaults) {
  auto keys = fresh(TransferKind::keys, "job-3", "42");
  keys.job_id = 88;
  keys.label = "Shot 10";
  keys.prefix = "out/88/";
  keys.dest = "/Users/a/Renders";
  // Above 4'294'967'295, so a byte count squeezed into 32 bits on its way in or out would show.
  keys.bytes_total = 5'000'000'000;
  keys.files_total = 12;
  keys.entries_json = asked_keys_entries({"k1"});
  const auto id = insert(keys);

  // Fields not set here keep their defaults, so comparing whole rows also proves that the progress
  // counters and flags of a new row start at their defaults.
  TransferRow expected;
  expected.id = id;
  expected.kind = "keys";
  expected.engine_id = "job-3";
  // The id was given as job_id and comes back under this name.
  expected.backend_job_id = 88;
  expected.label = "Shot 10";
  expected.prefix = "out/88/";
  expected.dest = "/Users/a/Renders";
  expected.bytes_total = 5'000'000'000;
  expected.files_total = 12;
  expected.state = "running";
  expected.started_at = static_cast<std::int64_t>(kNow);
  expected.updated_at = at(kNow);
  EXPECT_EQ(row(id), expected);
  const auto where = " FROM transfers WHERE id = " + std::to_string(id);
  // In SQLite, joining text with NULL gives NULL, so a single unset column among the three would
  // spoil the whole string.
  EXPECT_EQ(query_text("SELECT job_id || '|' || owner_id || '|' || entries_json" + where), R"(88|42|{"keys":["k1"]})");
  // IS NULL yields 0 or 1, so the sum counts the NULL columns; 2 means that both are NULL. The
  // query on the bare row below counts five in the same way.
  EXPECT_EQ(query_int("SELECT (last_error IS NULL) + (reason_code IS NULL)" + where), 2);

  const auto bare = insert(upload("job-4"));
  EXPECT_EQ(query_int("SELECT (job_id IS NULL) + (backend_job_id IS NULL) + (owner_id IS NULL) + "
                      "(entries_json IS NULL) + (label IS NULL) FROM transfers WHERE id = " +
                      std::to_string(bare)),
            5);
  EXPECT_GT(bare, id);
  // Asking for an id that does not exist succeeds with an empty result. It is not an error.
  EXPECT_FALSE(ok(store_->get(bare + 1)));
}

TEST_F(TransfersStoreTest, StoredValuesDecodeByColumn) {
  struct Case {
    const char* columns;
    const char* values;
    void (*expect)(TransferRow&);
  };
  // Each case names the fields that should differ from a default row. Negative counters read as
  // the default. When backend_job_id is NULL the row falls back to job_id, so 7 and NULL read as
  // 7, while 7 and 9 read as 9.
  const Case cases[] = {
      {"bytes_done, bytes_total, files_done, files_total, files_failed", "-5, -1, -2, 4294967296, 3",
       [](TransferRow& r) {
         // The stored 4294967296 is one more than 32 bits can hold; it is held at the maximum
         // rather than wrapping round to 0.
         r.files_total = 4294967295u;
         r.files_failed = 3;
       }},
      {"paused, guide_seen", "2, -1",
       [](TransferRow& r) {
         // The stored flags are 2 and -1: a value other than 0 counts as true, not just 1.
         r.paused = true;
         r.guide_seen = true;
       }},
      {"job_id, backend_job_id", "7, NULL", [](TransferRow& r) { r.backend_job_id = 7; }},
      {"job_id, backend_job_id", "7, 9", [](TransferRow& r) { r.backend_job_id = 9; }},
      {"finished_at, updated_at, reason_code, target", "20, 19, 'downloads.disk-full', 'Plates'",
       [](TransferRow& r) {
         r.reason_code = "downloads.disk-full";
         r.updated_at = 19;
         r.finished_at = 20;
         r.target = "Plates";
       }},
  };
  for (const auto& c : cases) {
    // Plain SQL puts in values that the store's own methods would not produce, such as a negative
    // count. The state 'x' also shows that an unknown state text is read back as it stands.
    exec(std::string("INSERT INTO transfers (kind, state, started_at, ") + c.columns + ") VALUES ('plugin', 'x', 1, " +
         c.values + ")");
    const auto id = query_int("SELECT MAX(id) FROM transfers");
    TransferRow expected;
    // The case adjusts a default row first; the columns shared by all cases are filled in
    // afterwards.
    c.expect(expected);
    expected.id = id;
    expected.kind = "plugin";
    expected.state = "x";
    expected.started_at = 1;
    EXPECT_EQ(row(id), expected) << c.columns;
  }
}

TEST_F(TransfersStoreTest, RowLifecycleFromProgressToFinishAndReopen) {
  auto output = fresh(TransferKind::output, "job-1");
  output.job_id = 5;
  output.bytes_total = 100;
  output.files_total = 4;
  const auto id = insert(output);
  // Progress replaces the totals as well as the counts done: the 100 bytes and 4 files given at
  // insert become 120 and 5.
  ok(store_->update_progress(id, "verifying", {.bytes_done = 40, .bytes_total = 120, .files_done = 1, .files_total = 5},
                             kNow + 1));
  ok(store_->set_paused(id, true, kNow + 2));
  auto r = row(id);
  EXPECT_EQ(r.state, "verifying");
  EXPECT_EQ(r.bytes_done, 40u);
  EXPECT_EQ(r.bytes_total, 120u);
  EXPECT_EQ(r.files_done, 1u);
  EXPECT_EQ(r.files_total, 5u);
  EXPECT_TRUE(r.paused);
  // Pausing moves updated_at too, from kNow + 1 to kNow + 2.
  EXPECT_EQ(r.updated_at, at(kNow + 2));

  // Without a job id the terminal write keeps the row's one.
  ok(store_->finish(id, "failed", {.bytes_done = 60, .bytes_total = 120, .files_done = 2, .files_total = 5}, 3,
                    "downloads.disk-full", std::nullopt, kNow + 3));
  r = row(id);
  EXPECT_EQ(r.state, "failed");
  EXPECT_EQ(r.files_failed, 3u);
  EXPECT_EQ(r.reason_code, "downloads.disk-full");
  // The row was paused before it finished; finishing clears the flag, since a finished transfer
  // has nothing left to pause.
  EXPECT_FALSE(r.paused);
  EXPECT_EQ(r.finished_at, at(kNow + 3));
  EXPECT_EQ(r.backend_job_id, 5);
  EXPECT_EQ(query_int("SELECT job_id FROM transfers WHERE id = " + std::to_string(id)), 5);

  // A finished row takes no progress and no pause.
  ok(store_->update_progress(id, "running", {99, 120, 2, 5}, kNow + 4));
  // Both calls succeed and simply change nothing. That is why the whole row, updated_at included,
  // is compared with the copy taken before them.
  ok(store_->set_paused(id, true, kNow + 4));
  EXPECT_EQ(row(id), r);

  // Reopening wipes the outcome of the failed run (failed files, reason, finish) and takes the new
  // counts, yet keeps started_at from the first insert.
  ok(store_->reopen(id, "running", {.bytes_done = 60, .bytes_total = 130, .files_done = 2, .files_total = 6}, kNow + 5));
  r = row(id);
  EXPECT_TRUE(r.open());
  EXPECT_EQ(r.state, "running");
  EXPECT_EQ(r.files_failed, 0u);
  EXPECT_FALSE(r.reason_code);
  EXPECT_FALSE(r.paused);
  EXPECT_EQ(r.bytes_total, 130u);
  EXPECT_EQ(r.started_at, static_cast<std::int64_t>(kNow));
  EXPECT_EQ(r.updated_at, at(kNow + 5));

  // This time a job id is given, so 77 replaces the 5 that the earlier finish had kept.
  ok(store_->finish(id, "complete", {.bytes_done = 130, .bytes_total = 130, .files_done = 6, .files_total = 6}, 0,
                    std::nullopt, 77, kNow + 6));
  EXPECT_EQ(row(id).backend_job_id, 77);
  EXPECT_EQ(query_int("SELECT job_id FROM transfers WHERE id = " + std::to_string(id)), 77);

  // Closing at start-up touches open rows only.
  const auto open = insert(upload("job-2"));
  ok(store_->set_paused(open, true, kNow + 7));
  // The result is the number of rows closed: only the new upload, because the first row finished
  // just above. Closing clears the pause flag as finishing does.
  EXPECT_EQ(ok(store_->close_interrupted(kNow + 8)), 1);
  EXPECT_EQ(row(open).state, "interrupted");
  EXPECT_FALSE(row(open).paused);
  EXPECT_EQ(row(id).state, "complete");
}

TEST_F(TransfersStoreTest, FindByEngineMatchesKindEngineAndOwnerExactly) {
  // Engine "job-1": an older open row, then a newer finished one; "job-2": the newest row is interrupted.
  const auto older_open = insert(upload("job-1", "42"));
  const auto newest_done = insert(upload("job-1", "42"));
  ok(store_->finish(newest_done, "complete", {}, 0, std::nullopt, std::nullopt, kNow));
  const auto ownerless = insert(upload("job-1"));
  const auto interrupted = insert(upload("job-2", "42"));
  // Three rows are open at this point: older_open, ownerless and interrupted. Only older_open is
  // opened again afterwards, and the plugin row is inserted later so that this sweep does not
  // close it.
  EXPECT_EQ(ok(store_->close_interrupted(kNow)), 3);
  ok(store_->reopen(older_open, "running", {}, kNow));
  const auto open_plugin = insert(fresh(TransferKind::plugin, "sub-9", "42"));

  struct Case {
    const char* name;
    TransferKind kind;
    std::string engine;
    TransferOwner owner;
    // When true, the newest matching row counts only if it is open or interrupted. An older open
    // row does not step in for it, so older_open is not found while newest_done is newer.
    bool open_or_interrupted;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {"newest row whatever its state", TransferKind::upload, "job-1", "42", false, newest_done},
      {"newest finished hides an older open row", TransferKind::upload, "job-1", "42", true, std::nullopt},
      {"interrupted counts as resumable", TransferKind::upload, "job-2", "42", true, interrupted},
      {"open row", TransferKind::plugin, "sub-9", "42", true, open_plugin},
      {"no owner matches only ownerless rows", TransferKind::upload, "job-1", std::nullopt, false, ownerless},
      {"no owner never matches an owned row", TransferKind::upload, "job-2", std::nullopt, false, std::nullopt},
      {"another owner", TransferKind::upload, "job-1", "43", false, std::nullopt},
      {"another kind", TransferKind::folder, "job-1", "42", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = ok(store_->find_by_engine(c.kind, c.engine, c.owner, c.open_or_interrupted));
    // Reduces the found row to its id, so that "nothing found" and "the wrong row" are told apart
    // in one comparison.
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id) << c.name;
  }
}

TEST_F(TransfersStoreTest, OwnerScopedUploadStatements) {
  const auto mine = insert(upload("job-1", "42"));
  const auto newer_mine = insert(upload("job-1", "42"));
  const auto ownerless = insert(upload("job-1"));
  // Shares the engine id and owner with the uploads and has the highest id, so the lookup would
  // return it if the kind were not checked.
  const auto download = insert(fresh(TransferKind::folder, "job-1", "42"));

  EXPECT_EQ(ok(store_->find_upload_row("job-1", "42")), newer_mine);
  EXPECT_EQ(ok(store_->find_upload_row("job-1", std::nullopt)), ownerless);
  EXPECT_FALSE(ok(store_->find_upload_row("job-1", "7")));

  // The result is nested: an empty outer optional means no such row, an empty inner one means a
  // row without an owner.
  EXPECT_EQ(ok(store_->owner_of(mine)), std::optional<TransferOwner>("42"));
  // make_optional is needed for the nesting. Writing std::optional(TransferOwner()) would deduce a
  // plain copy, which is empty and would mean "no row".
  EXPECT_EQ(ok(store_->owner_of(ownerless)), std::make_optional(TransferOwner()));
  EXPECT_FALSE(ok(store_->owner_of(download + 100)));

  struct GuideCase {
    std::int64_t id;
    TransferOwner owner;
    std::int64_t changed;
  };
  // The count of changed rows is 1 only when id, owner and kind all fit. The last case has the
  // right owner but is a folder download, so it changes nothing.
  for (const auto& c : {GuideCase{mine, "42", 1}, GuideCase{mine, "43", 0}, GuideCase{mine, std::nullopt, 0},
                        GuideCase{ownerless, std::nullopt, 1}, GuideCase{download, "42", 0}}) {
    EXPECT_EQ(ok(store_->set_guide_seen(c.id, c.owner)), c.changed) << c.id << " " << c.owner.value_or("none");
  }
  EXPECT_TRUE(row(mine).guide_seen);
  EXPECT_FALSE(row(download).guide_seen);

  const auto omitted = omitted_entries({{"a.exr", "missing"}});
  ok(store_->set_omitted(mine, omitted));
  // Succeeds without effect: omitted keys are recorded on uploads alone, and the download's
  // entries_json is still NULL below.
  ok(store_->set_omitted(download, omitted));
  ok(store_->set_target(download, "Plates"));
  ok(store_->repoint(mine, "Renamed", std::nullopt, "/tmp/x"));
  EXPECT_EQ(query_text("SELECT entries_json FROM transfers WHERE id = " + std::to_string(mine)), omitted);
  EXPECT_EQ(query_int("SELECT entries_json IS NULL FROM transfers WHERE id = " + std::to_string(download)), 1);
  EXPECT_EQ(row(download).target, "Plates");
  const auto r = row(mine);
  EXPECT_EQ(r.label, "Renamed");
  EXPECT_FALSE(r.prefix);
  EXPECT_EQ(r.dest, "/tmp/x");
  // None of these is a progress write.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM transfers WHERE updated_at != " + std::to_string(kNow)), 0);
}

TEST_F(TransfersStoreTest, ForgetOtherOwnersKeepsOnlyTheGivenOwner) {
  struct Case {
    TransferOwner owner;
    // Five rows are inserted per case: two for "42", one for "7" and two without an owner. Keeping
    // "42" therefore deletes 3, keeping the ownerless rows deletes 3, and an unknown owner deletes
    // all 5.
    std::int64_t deleted;
    std::vector<std::string> kept;  // owners left, "-" for ownerless rows
  };
  const Case cases[] = {
      {"42", 3, {"42", "42"}},
      {std::nullopt, 3, {"-", "-"}},
      {"99", 5, {}},
  };
  for (const auto& c : cases) {
    // Clears what the previous case kept; otherwise the counts would no longer start from five
    // rows.
    exec("DELETE FROM transfers");
    for (const auto& owner : {TransferOwner("42"), TransferOwner("7"), TransferOwner(std::nullopt),
                              TransferOwner("42"), TransferOwner(std::nullopt)}) {
      insert(upload("job-1", owner));
    }
    EXPECT_EQ(ok(store_->forget_other_owners(c.owner)), c.deleted) << c.owner.value_or("none");
    std::vector<std::string> kept;
    auto& db = raw();
    SQLite::Statement st(db, "SELECT COALESCE(owner_id, '-') FROM transfers ORDER BY id");
    while (st.executeStep()) kept.push_back(st.getColumn(0).getString());
    EXPECT_EQ(kept, c.kept) << c.owner.value_or("none");
  }
}

TEST_F(TransfersStoreTest, FailuresCarryTheOperationLabel) {
  // The table goes only after set-up has opened the store, so opening succeeds and each call below
  // fails on its own statement. The ids passed need not exist, because no statement gets as far as
  // looking for a row.
  exec("DROP TABLE transfers");
  const std::string missing = ": no such table: transfers";
  EXPECT_EQ(failure(store_->get(1)), "get transfer" + missing);
  EXPECT_EQ(failure(store_->find_by_engine(TransferKind::upload, "job-1", std::nullopt, false)),
            "find transfer" + missing);
  EXPECT_EQ(failure(store_->owner_of(1)), "select transfer owner" + missing);
  EXPECT_EQ(failure(store_->insert(upload("job-1"), kNow)), "insert transfer" + missing);
  EXPECT_EQ(failure(store_->reopen(1, "running", {}, kNow)), "reopen transfer" + missing);
  EXPECT_EQ(failure(store_->repoint(1, std::nullopt, std::nullopt, std::nullopt)), "repoint transfer" + missing);
  EXPECT_EQ(failure(store_->update_progress(1, "running", {}, kNow)), "update transfer progress" + missing);
  EXPECT_EQ(failure(store_->finish(1, "complete", {}, 0, std::nullopt, std::nullopt, kNow)),
            "finish transfer" + missing);
  EXPECT_EQ(failure(store_->set_paused(1, true, kNow)), "set transfer paused" + missing);
  EXPECT_EQ(failure(store_->find_upload_row("job-1", std::nullopt)), "find upload row" + missing);
  EXPECT_EQ(failure(store_->set_target(1, "x")), "set transfer target" + missing);
  EXPECT_EQ(failure(store_->set_guide_seen(1, std::nullopt)), "set transfer guide_seen" + missing);
  EXPECT_EQ(failure(store_->set_omitted(1, "{}")), "set transfer omitted keys" + missing);
  EXPECT_EQ(failure(store_->forget_other_owners(std::nullopt)), "forget other owners' transfers" + missing);
}

}  // namespace
}  // namespace vlx::state
