/*
 * Runs ResumeStore, which remembers unfinished uploads, against a real SQLite file: the upload
 * jobs, their parts, and the roots a user picked. A job is inserted once by its object key; the id
 * answered then serves for its state, CRC, parts and deletion. The tests compare whole rows after
 * each write, and look with plain SQL at columns the store does not hand out. The last ones plant
 * old, blocked or broken files, or drop tables, to check what the migration and a failing
 * statement report.
 */
#include "state/resume_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <set>

#include "db_fixture.hpp"

namespace vlx::state {
namespace {

// Builds on the database fixture with a fully filled job row, of which a test changes just the
// fields it is about.
class ResumeStoreTest : public DbFixture {
 protected:
  // The id stays unset, since the store assigns it; a test that compares whole rows has to fill it
  // in first.
  static UploadJobRow job(std::string key, std::string state = "uploading") {
    UploadJobRow row;
    row.project_prefix = "velmora_7_vlxspaces/p1";
    row.key = std::move(key);
    row.upload_id = "mpu-1";
    row.part_size = 8 << 20;
    row.total_size = 100 << 20;
    row.full_object_crc = 0xFFFFFFF0u;  // above the signed 32-bit range
    row.source_path = "/home/u/scene.ma";
    row.source_size = 100 << 20;
    row.source_mtime = 1700000000;
    row.sts_expiry = 1700003600;
    row.state = std::move(state);
    return row;
  }
};

TEST_F(ResumeStoreTest, InsertJobRoundTripsAndIsIdempotentByKey) {
  auto store = open_store<ResumeStore>();
  ASSERT_TRUE(store);
  EXPECT_EQ(ok(store->job_by_key("missing")), std::nullopt);

  const auto id = ok(store->insert_job(job("k/a")));
  auto stored = ok(store->job_by_key("k/a"));
  ASSERT_TRUE(stored);
  // Built anew from the same values, so the comparison covers each field and not just those the
  // insert answered.
  auto expected = job("k/a");
  expected.id = id;
  EXPECT_EQ(*stored, expected);

  // A second insert of the key answers the stored id and leaves the row as it was.
  auto again = job("k/a", "complete");
  // Upload id, part size and state all differ from the stored row, so an overwrite of any of them
  // would show.
  again.upload_id = "mpu-2";
  again.part_size = 16 << 20;
  EXPECT_EQ(ok(store->insert_job(again)), id);
  EXPECT_EQ(ok(store->job_by_key("k/a")), expected);

  // Absent optional fields go in as NULL and come back absent.
  auto bare = job("k/b");
  bare.full_object_crc.reset();
  bare.sts_expiry.reset();
  ok(store->insert_job(bare));
  auto read = ok(store->job_by_key("k/b"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->full_object_crc);
  EXPECT_FALSE(read->sts_expiry);

  // 0x80000001 is 2147483649, just above the signed 32-bit maximum of 2147483647; a narrowing on
  // the way in or out would change it.
  ok(store->set_full_crc(id, 0x80000001u));
  EXPECT_EQ(ok(store->job_by_key("k/a"))->full_object_crc, 0x80000001u);
}

// The insert and the CRC write in one go: a new row holds the CRC it was given, a stored row keeps everything but
// learns the CRC, exactly as `insert_job` followed by `set_full_crc` leaves them.
TEST_F(ResumeStoreTest, InsertWithCrcWritesTheCrcOfANewAndOfAStoredRow) {
  auto store = open_store<ResumeStore>();
  ASSERT_TRUE(store);
  // Stored as unsent while the later insert says uploading, so the test sees whether the stored
  // state survives.
  const auto stored_id = ok(store->insert_job(job("k/stored", "unsent")));
  struct Case {
    std::string key;
    std::uint32_t crc;
  };
  const Case cases[] = {{"k/new", 0x80000001u}, {"k/stored", 0xFFFFFFFEu}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto before = ok(store->job_by_key(c.key));
    auto fresh = job(c.key, "uploading");
    // Without a CRC in the row itself, the one read back can only come from the second argument.
    fresh.full_object_crc.reset();
    const auto inserted = ok(store->insert_job_with_crc(fresh, c.crc));
    EXPECT_TRUE(inserted.crc_written);
    if (before) { EXPECT_EQ(inserted.id, stored_id); }
    // A stored key keeps its old row and a new key gets the fresh one; in both cases just the id
    // and the CRC are set on top.
    auto expected = before ? *before : fresh;
    expected.id = inserted.id;
    expected.full_object_crc = c.crc;
    EXPECT_EQ(ok(store->job_by_key(c.key)), expected);
  }
  exec("DROP TABLE upload_parts");
  exec("DROP TABLE upload_jobs");
  // The label names the select, so the lookup of the key is the first statement to fail, before
  // any insert.
  EXPECT_EQ(failure(store->insert_job_with_crc(job("k"), 1)), "select upload_job: no such table: upload_jobs");
}

// A new file's row goes in only where its key has none; a stored row comes back untouched. Many files writing at
// once (their writes share transactions) each get their own answer, and every write is in the file afterwards.
TEST_F(ResumeStoreTest, NewJobsAndStateWritesFromManyFilesAtOnceEachLand) {
  auto store = open_store<ResumeStore>();
  ASSERT_TRUE(store);
  auto stored = job("k/stored", "complete");
  stored.id = ok(store->insert_job(stored));
  const auto answers = ok(store->insert_new_jobs({job("k/stored", "uploading")}));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0]) << answers[0].error().chain();
  const auto& again = *answers[0];
  // No id means that nothing was inserted; the stored row comes in its place, still complete
  // although the insert said uploading.
  EXPECT_FALSE(again.id);
  EXPECT_EQ(again.existing, stored);
  EXPECT_EQ(ok(store->job_by_key("k/stored")), stored);

  constexpr int kFiles = 64;
  // The captured store lives in the lambda object and not in the coroutine, so one_file must stay
  // alive until the runs end. The number i is a parameter and is copied into each run.
  auto one_file = [&store](int i) -> Task<Result<std::int64_t>> {
    std::vector<UploadJobRow> rows{job("k/" + std::to_string(i))};
    auto answers = co_await store->insert_new_jobs(std::move(rows));
    // Errors come on two levels: this one is for the call as a whole, the one below for the single
    // row.
    if (!answers) co_return tl::unexpected(std::move(answers.error()));
    auto made = std::move(answers->front());
    if (!made) co_return tl::unexpected(std::move(made.error()));
    if (!made->id) co_return tl::unexpected(Error::msg("the new key was found stored"));
    // Even numbers end as complete, odd ones as skipped. If file 2 were given the id of file 3,
    // the states checked below would no longer fit their keys.
    const std::string state = i % 2 == 0 ? "complete" : "skipped";
    if (auto written = co_await store->set_job_state(*made->id, state); !written) {
      co_return tl::unexpected(std::move(written.error()));
    }
    co_return *made->id;
  };
  std::vector<std::future<Result<std::int64_t>>> running;
  // All runs are started before the first is waited for; waiting inside this loop would make them
  // run one by one.
  for (int i = 0; i < kFiles; ++i) running.push_back(asio::co_spawn(runtime_.executor(), one_file(i), asio::use_future));
  std::set<std::int64_t> ids;
  for (auto& file : running) {
    auto id = file.get();
    ASSERT_TRUE(id) << id.error().chain();
    ids.insert(*id);
  }
  // The set folds equal ids together, so 64 entries mean that no two files were given the same
  // row.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kFiles));
  EXPECT_FALSE(ids.contains(*stored.id));
  for (int i = 0; i < kFiles; ++i) {
    const auto row = ok(store->job_by_key("k/" + std::to_string(i)));
    ASSERT_TRUE(row) << i;
    EXPECT_EQ(row->state, i % 2 == 0 ? "complete" : "skipped") << i;
  }
  // One answer for each key in the order asked, with an empty one for a key that has no row.
  const auto states = ok(store->job_states({"k/0", "k/none", "k/stored"}));
  EXPECT_EQ(states, (std::vector<std::optional<std::string>>{"complete", std::nullopt, "complete"}));
}

TEST_F(ResumeStoreTest, PendingLeavesOutFinishedFilesAndFilesAtTheRunBound) {
  auto store = open_store<ResumeStore>();
  ASSERT_TRUE(store);
  struct Case {
    std::string key;
    std::string state;
    int unsent_runs;  // mark_unsent calls
    bool pending;
  };
  // The bound lies at three runs: a file that failed to land twice is still offered, after the
  // third time it is not.
  const std::vector<Case> cases = {
      {"uploading", "uploading", 0, true}, {"unsent-1", "uploading", 1, true},
      {"unsent-2", "uploading", 2, true},  {"unsent-3", "uploading", 3, false},
      {"complete", "complete", 0, false},  {"failed", "failed", 0, false},
      {"skipped", "skipped", 0, false},
  };
  for (const auto& c : cases) {
    // The unsent cases go in as uploading too; it is mark_unsent that moves them to unsent.
    const auto id = ok(store->insert_job(job(c.key, c.state)));
    // The reasons are numbered from 0, so after three runs the last one kept is "timeout 2".
    for (int i = 0; i < c.unsent_runs; ++i) ok(store->mark_unsent(id, "timeout " + std::to_string(i)));
  }

  // Collected into a set because the order of the pending rows is not part of this check.
  std::set<std::string> pending;
  for (const auto& row : ok(store->jobs_pending())) pending.insert(row.key);
  for (const auto& c : cases) EXPECT_EQ(pending.contains(c.key), c.pending) << c.key;

  // Each run without landing counts once and leaves its own reason.
  const auto row = ok(store->job_by_key("unsent-3"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "unsent");
  EXPECT_EQ(row->attempts, 3);
  EXPECT_EQ(query_text("SELECT last_error FROM upload_jobs WHERE key = 'unsent-3'"), "timeout 2");

  // The run bound does not stand in the way of finishing: a file no longer offered can still be
  // marked complete and then counts among the finished keys.
  ok(store->set_job_state(*row->id, "complete"));
  const auto done = ok(store->completed_keys("velmora_7_vlxspaces/p1"));
  EXPECT_EQ(std::set<std::string>(done.begin(), done.end()), (std::set<std::string>{"complete", "unsent-3"}));
  EXPECT_TRUE(ok(store->completed_keys("other")).empty());
}

TEST_F(ResumeStoreTest, PartsAreReplacedByNumberOrderedAndGoWithTheirJob) {
  auto store = open_store<ResumeStore>();
  ASSERT_TRUE(store);
  const auto id = ok(store->insert_job(job("k/parts")));
  // Part 2 is recorded before part 1, so the order read back cannot be that of the writes.
  ok(store->record_part(id,
                        {.part_number = 2, .etag = "\"e2\"", .crc32 = 2, .size = 8, .state = "completed"}));
  ok(store->record_part(id,
                        {.part_number = 1, .etag = "\"old\"", .crc32 = 1, .size = 8, .state = "completed"}));
  // The same part number again: the new etag and CRC replace the old ones and no second row
  // appears.
  ok(store->record_part(
      id, {.part_number = 1, .etag = "\"e1\"", .crc32 = 0xDEADBEEF, .size = 8, .state = "completed"}));

  EXPECT_EQ(ok(store->parts_of_job(id)),
            (std::vector<UploadPartRow>{{1, "\"e1\"", 0xDEADBEEF, 8, "completed"},
                                        {2, "\"e2\"", 2, 8, "completed"}}));

  ok(store->delete_job(id));
  EXPECT_EQ(ok(store->job_by_key("k/parts")), std::nullopt);
  // The count runs over the whole table, so it would also find parts left behind by the deleted
  // job.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM upload_parts"), 0);
}

TEST_F(ResumeStoreTest, RootsAreStoredAllOrNothingAndTheFirstPickOfARelWins) {
  auto store = open_store<ResumeStore>();
  ASSERT_TRUE(store);
  EXPECT_TRUE(ok(store->picked_roots()).empty());
  // An empty pick must be accepted and store nothing.
  ok(store->insert_roots({}));

  const PickedRootRow a{"p1", "/src/a.ma", "a.ma", 10};
  const PickedRootRow b{"p1", "/src/b.png", "tex/b.png", 20};
  // Shares its rel and its source with the first row. It is kept as a row of its own because the
  // prefix differs.
  const PickedRootRow other{"p2", "/src/a.ma", "a.ma", 10};
  ok(store->insert_roots({a, b, other}));
  // Prefix p1 already has a.ma, so this row is dropped without an error and the first source and
  // size stay.
  ok(store->insert_roots({{"p1", "/elsewhere/a.ma", "a.ma", 99}}));
  auto roots = ok(store->picked_roots());
  // The order of the roots is not checked, so both sides are brought into one by prefix and rel.
  std::sort(roots.begin(), roots.end(),
            [](auto& l, auto& r) { return l.project_prefix + l.rel < r.project_prefix + r.rel; });
  EXPECT_EQ(roots, (std::vector<PickedRootRow>{a, b, other}));
  EXPECT_EQ(query_int("SELECT MAX(created_at) FROM upload_roots"), 0);

  // A failure in the middle of a pick leaves none of it behind.
  exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON upload_roots WHEN NEW.rel = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The first row is fine by itself and comes before the refused one; its absence below shows that
  // the whole pick was undone.
  const auto error = failure(store->insert_roots({{"p3", "/s/1", "one", 1}, {"p3", "/s/bad", "bad", 1}}));
  // A find from the end limited to position 0 asks whether the text starts with the label.
  EXPECT_EQ(error.rfind("insert upload_root: ", 0), 0u) << error;
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM upload_roots WHERE project_prefix = 'p3'"), 0);

  // A large pick goes in many rows to a statement; a rel picked twice in it keeps its first row there too.
  std::vector<PickedRootRow> large;
  for (int i = 0; i < 150; ++i) large.push_back({"p4", "/big/" + std::to_string(i), "f" + std::to_string(i), i});
  // Takes the place of f100 and repeats f10, so 150 rows hold 149 different rels. The first f10
  // has size 10, and the 7 given here must be lost.
  large[100] = {"p4", "/big/again", "f10", 7};
  ok(store->insert_roots(large));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM upload_roots WHERE project_prefix = 'p4'"), 149);
  EXPECT_EQ(query_int("SELECT size FROM upload_roots WHERE project_prefix = 'p4' AND rel = 'f10'"), 10);
  // The last row of the pick still lands, so a repeated rel does not cut off the rows after it.
  EXPECT_EQ(query_int("SELECT size FROM upload_roots WHERE project_prefix = 'p4' AND rel = 'f149'"), 149);
  ok(store->clear_roots("p4"));

  ok(store->clear_roots("p1"));
  EXPECT_EQ(ok(store->picked_roots()), (std::vector<PickedRootRow>{other}));
}

TEST_F(ResumeStoreTest, OlderFileGetsTheRunColumnsAndKeepsItsRows) {
  // The table as it was without the attempts and last_error columns.
  exec(R"(CREATE TABLE upload_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT, project_prefix TEXT NOT NULL, key TEXT NOT NULL UNIQUE,
    upload_id TEXT NOT NULL, part_size INTEGER NOT NULL, total_size INTEGER NOT NULL, full_object_crc INTEGER,
    source_path TEXT NOT NULL, source_size INTEGER NOT NULL, source_mtime INTEGER NOT NULL, sts_expiry INTEGER,
    state TEXT NOT NULL DEFAULT 'uploading'))");
  // Gives no state, so the column default of uploading applies, which is why the row is expected
  // among the pending ones.
  exec(
      "INSERT INTO upload_jobs (project_prefix,key,upload_id,part_size,total_size,source_path,source_size,"
      "source_mtime) VALUES ('p','old/key','u',5,5,'/s',5,1)");

  auto store = open_store<ResumeStore>();
  ASSERT_TRUE(store);
  const auto pending = ok(store->jobs_pending());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].key, "old/key");
  EXPECT_EQ(pending[0].attempts, 0);
  // Adding missing columns is the normal course of an upgrade and must not produce a log line.
  EXPECT_TRUE(logged().empty());
}

TEST_F(ResumeStoreTest, AColumnThatCannotBeAddedIsLoggedAndTheStoreStillOpens) {
  // SQLite refuses to add a column to a view, so each added column fails here, and not because it
  // already exists.
  exec("CREATE VIEW upload_jobs AS SELECT 1 AS id");
  auto store = wait(ResumeStore::open(db_path()));
  ASSERT_TRUE(store) << store.error().chain();

  const auto lines = logged();
  // One line for each of the two columns: the first failure does not keep the second from being
  // tried.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, LogLevel::Warn);
    EXPECT_EQ(line.message, "upload_jobs migration ALTER failed (non-duplicate)");
  }
  EXPECT_EQ(lines[1].fields.at(1), (std::pair<std::string, std::string>{
                                       "statement", "ALTER TABLE upload_jobs ADD COLUMN last_error TEXT"}));
}

TEST_F(ResumeStoreTest, AFailedStatementCarriesItsLabelFirst) {
  auto store = open_store<ResumeStore>();
  ASSERT_TRUE(store);
  exec("DROP TABLE upload_parts");
  exec("DROP TABLE upload_jobs");
  EXPECT_EQ(failure(store->job_by_key("k")), "select upload_job: no such table: upload_jobs");
  // An insert looks for the key first, so its error carries the label of that lookup.
  EXPECT_EQ(failure(store->insert_job(job("k"))), "select upload_job: no such table: upload_jobs");
  EXPECT_EQ(failure(store->mark_unsent(1, "x")), "mark job unsent: no such table: upload_jobs");
}

TEST_F(ResumeStoreTest, OpenFailsWhenTheFileIsNoDatabase) {
  // The store has not been opened in this test, so the folder for the file is made here.
  std::filesystem::create_directories(db_path().parent_path());
  {
    // The inner block closes the stream, so the bytes are in the file before the store opens it.
    std::ofstream out(db_path());
    // A SQLite file starts with a fixed header; a page of the letter x has none, and SQLite
    // answers that this is no database.
    out << std::string(4096, 'x');
  }
  auto store = wait(ResumeStore::open(db_path()));
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().chain().find("file is not a database"), std::string::npos) << store.error().chain();
}

}  // namespace
}  // namespace vlx::state
