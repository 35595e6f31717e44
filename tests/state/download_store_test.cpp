/*
 * Exercises the download ledger's store against a database on disk, with results read back through
 * the store itself or through raw SQL. A test writes a job, then its files, then their chunks, and
 * carries the row id answered by insert_file into the calls that change that file. Finish times
 * matter to the recency, re-verify and trust queries, so those tests write updated_at directly and
 * pair it with the modification time of real files. The set of settled files is kept by the store
 * object, and the tests fill it after the rows are in place and before they query.
 */
#include "state/download_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "db_fixture.hpp"
#include "state/clock.hpp"

namespace vlx::state {
namespace {

// The helpers fill in fixed defaults, so that a test spells out only the values it is about.
class DownloadStoreTest : public DbFixture {
 protected:
  // Id, state and progress stay at the row type's defaults, so a stored row can be compared whole
  // once its id is copied in. Size 4096 and the quoted etag are the same for every row, so other
  // values in an answer come from the test or from the store call it makes.
  static DownloadFileRow file(std::string job_id, std::string key, std::string local_path = "/dl/out.exr") {
    DownloadFileRow row;
    row.job_id = std::move(job_id);
    row.prefix = "out/";
    row.key = std::move(key);
    row.local_path = std::move(local_path);
    row.expected_size = 4096;
    row.expected_etag = "\"etag\"";
    return row;
  }

  // A chunk before any transfer: pending and without a CRC. Offset and index are not checked
  // against each other, so the caller keeps them in step, as with index 2 at offset 200 for chunks
  // of 100.
  static DownloadChunkRow chunk(std::uint32_t index, std::int64_t offset, std::int64_t length) {
    return DownloadChunkRow{index, offset, length, std::nullopt, "pending"};
  }

  // Signed, so that ages can be subtracted from it and the result compared with updated_at without
  // unsigned wraparound.
  static std::int64_t now() { return static_cast<std::int64_t>(now_unix_secs()); }

  // Goes around set_file_state, which would write the current time for a done file. This way a
  // test picks the finish time itself, including 0 for a done file that was never stamped.
  void stamp(std::int64_t id, std::int64_t updated_at) {
    exec("UPDATE download_files SET state = 'done', updated_at = " + std::to_string(updated_at) +
         " WHERE id = " + std::to_string(id));
  }

  // A real file whose modification time is `mtime`.
  std::string local_file(const std::string& name, std::int64_t mtime) {
    const auto path = (db_path().parent_path() / name).string();
    // The temporary stream is flushed and closed at the end of this statement. Were it still open
    // below, its late write would replace the modification time with the current one.
    std::ofstream(path) << "pixels";
    // Access and modification time get the same whole second, with no nanoseconds, so that
    // comparisons at the edge of the slack are exact. Negative seconds give a time before 1970.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  // The job id is part of each entry because jobs may share a key, as job-1 and job-2 both have
  // "a". Sorting makes the comparison independent of the order of the answer.
  static std::vector<std::string> keys(const std::vector<ReverifyFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.job_id + ":" + f.key);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DownloadStoreTest, JobsAreUpsertedAndSelectedByTheStateOfTheirFiles) {
  auto store = open_store<DownloadStore>();
  ASSERT_TRUE(store);
  // An unknown job is an empty answer, not an error: ok() still succeeds here.
  EXPECT_EQ(ok(store->job("job-1")), std::nullopt);

  ok(store->upsert_job("job-2", "out/a/", "/dl/a"));
  // The second write under the same job id replaces both the prefix and the destination, and
  // leaves one row.
  ok(store->upsert_job("job-2", "out/b/", "/dl/b"));
  EXPECT_EQ(ok(store->job("job-2")), (std::pair<std::string, std::string>{"out/b/", "/dl/b"}));
  // Writing a job does not stamp it: created_at is still 0 after both calls.
  EXPECT_EQ(query_int("SELECT created_at FROM download_jobs WHERE job_id = 'job-2'"), 0);

  // A job is pending while it has a file in pending, in_progress or verifying. The states done and
  // failed_permanent are final, so a job with only such files is left out.
  struct Case {
    std::string job_id;
    std::string file_state;
    bool pending;
  };
  // Inserted out of order: the answer comes in job id order.
  const std::vector<Case> cases = {{"job-12", "verifying", true},
                                   {"job-10", "pending", true},
                                   {"job-14", "failed_permanent", false},
                                   {"job-11", "in_progress", true},
                                   {"job-13", "done", false}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    ok(store->upsert_job(c.job_id, "out/", "/dl/" + c.job_id));
    for (const char* key : {"k1", "k2"}) {  // two files in the state must still list the job once
      auto f = file(c.job_id, key);
      f.state = c.file_state;
      ok(store->insert_file(f));
    }
    if (c.pending) expected.push_back(c.job_id);
  }
  // Plain text order is enough here, since all the ids have two digits.
  std::sort(expected.begin(), expected.end());
  const auto pending = ok(store->jobs_with_pending());
  std::vector<std::string> ids;
  for (const auto& j : pending) ids.push_back(j.job_id);
  EXPECT_EQ(ids, expected);
  // Stops the test before pending[0] is read from an empty vector.
  ASSERT_FALSE(pending.empty());
  EXPECT_EQ(pending[0], (DownloadJobRow{"job-10", "out/", "/dl/job-10"}));
}

TEST_F(DownloadStoreTest, FilesRoundTripAreInsertedOnceAndStartOver) {
  auto store = open_store<DownloadStore>();
  ASSERT_TRUE(store);
  ok(store->upsert_job("job-1", "out/", "/dl"));
  auto f = file("job-1", "out/a.exr");
  f.expected_crc32 = "AAAAAA==";
  f.checksum_kind = "crc32";
  f.bytes_done = 512;
  f.is_ranged = true;
  f.last_error = "reset by peer";
  // The id exists only once the row is stored, so it is copied into f before the whole rows are
  // compared.
  const auto id = ok(store->insert_file(f));
  f.id = id;
  EXPECT_EQ(ok(store->file_by_key("job-1", "out/a.exr")), f);
  EXPECT_EQ(ok(store->file_by_key("job-1", "missing")), std::nullopt);
  // A second insert for the same job and key answers the id of the stored row and writes nothing:
  // the next check still finds the old path, progress and error, not "/elsewhere".
  EXPECT_EQ(ok(store->insert_file(file("job-1", "out/a.exr", "/elsewhere"))), id);
  EXPECT_EQ(ok(store->files_of_job("job-1")), std::vector<DownloadFileRow>{f});

  // An empty CRC clears the stored one instead of leaving it, so a value of the earlier kind
  // cannot remain beside the new kind.
  ok(store->set_checksum(id, "crc64nvme", std::nullopt));
  ok(store->set_bytes_done(id, 1024));
  ok(store->set_file_error(id, "slow"));
  auto changed = ok(store->file_by_key("job-1", "out/a.exr"));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->checksum_kind, "crc64nvme");
  EXPECT_EQ(changed->expected_crc32, std::nullopt);
  EXPECT_EQ(changed->bytes_done, 1024);
  EXPECT_EQ(changed->last_error, "slow");

  // Gives reset_file a chunk to delete; the check on chunks_of_file at the end would pass without
  // a reset otherwise.
  ok(store->seed_chunk(id, chunk(0, 0, 512)));
  // A reset keeps the id, job and key, takes the new path, size and etag, and puts the rest back
  // to the defaults. The 1024 bytes done, the error "slow" and the checksum kind set above must
  // all be gone, which the comparison with a newly built row shows.
  ok(store->reset_file(id, "/dl/new.exr", 8192, "\"e2\"", false));
  auto fresh = ok(store->file_by_key("job-1", "out/a.exr"));
  ASSERT_TRUE(fresh);
  auto expected = file("job-1", "out/a.exr", "/dl/new.exr");
  expected.id = id;
  expected.expected_size = 8192;
  expected.expected_etag = "\"e2\"";
  EXPECT_EQ(*fresh, expected);
  EXPECT_TRUE(ok(store->chunks_of_file(id)).empty());
}

// A plan may name files that an earlier run has already begun. The stored row wins over the
// planned one, so a resumed download does not lose its state, its byte count or the path it writes
// to.
TEST_F(DownloadStoreTest, PlannedFilesGetPendingRowsAndStoredRowsKeepTheirProgress) {
  auto store = open_store<DownloadStore>();
  ASSERT_TRUE(store);
  ok(store->upsert_job("job-1", "out/", "/dl"));
  auto begun = file("job-1", "out/a.exr");
  const auto id = ok(store->insert_file(begun));
  ok(store->set_bytes_done(id, 1024));
  ok(store->set_file_state(id, "in_progress"));

  auto big = file("job-1", "out/big.exr", "/dl/big.exr");
  // 2^40 bytes does not fit in 32 bits, so the size survives only if it is bound and read as 64
  // bits all the way.
  big.expected_size = std::int64_t{1} << 40;
  big.is_ranged = true;
  // The first entry meets the row stored above and offers another path; the other two are new.
  ok(store->insert_planned_files({file("job-1", "out/a.exr", "/elsewhere"), big, file("job-1", "out/c.exr", "/dl/c.exr")}));

  const auto rows = ok(store->files_of_job("job-1"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, id);
  EXPECT_EQ(rows[0].state, "in_progress");
  EXPECT_EQ(rows[0].bytes_done, 1024);
  EXPECT_EQ(rows[0].local_path, "/dl/out.exr");
  // The database assigns the id, so it is taken from the answer before the remaining fields are
  // compared.
  big.id = rows[1].id;
  EXPECT_EQ(rows[1], big);
  EXPECT_EQ(rows[2].key, "out/c.exr");
  EXPECT_EQ(rows[2].state, "pending");
  // Pending rows make the job one the resume finds.
  EXPECT_EQ(ok(store->jobs_with_pending()), (std::vector<DownloadJobRow>{{"job-1", "out/", "/dl"}}));
}

// The rows the job and plan write are answered as stored, so that the run that starts next need not read them: a
// plan longer than one statement's worth (the new rows of every statement answered), and a plan meeting rows
// stored before (then every row of the job, the old ones as they were).
TEST_F(DownloadStoreTest, TheJobAndItsPlannedRowsAnswerTheRowsAsStored) {
  auto store = open_store<DownloadStore>();
  ASSERT_TRUE(store);
  std::vector<DownloadFileRow> plan;
  for (int i = 0; i < 150; ++i) plan.push_back(file("job-1", "out/f" + std::to_string(i) + ".exr"));
  auto answered = ok(store->upsert_job_with_planned_files("job-1", "out/", "/dl", plan));
  // The answer must equal a separate read, ids included, because the caller uses it in place of
  // one.
  EXPECT_EQ(answered, ok(store->files_of_job("job-1")));
  ASSERT_EQ(answered.size(), plan.size());
  // Rows come back in plan order, not key order: as text "out/f10.exr" sorts before "out/f2.exr",
  // so a key order would already fail at i = 2.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    plan[i].id = answered[i].id;
    EXPECT_EQ(answered[i], plan[i]);
  }

  // Makes one stored row differ from its plan entry. An answer that merely echoed the plan would
  // lack these 1024 bytes.
  ok(store->set_bytes_done(*answered[3].id, 1024));
  // The plan now has 150 stored files and one new one, and all 151 rows must be answered, not just
  // the inserted row.
  plan.push_back(file("job-1", "out/new.exr"));
  answered = ok(store->upsert_job_with_planned_files("job-1", "out/", "/dl", plan));
  EXPECT_EQ(answered, ok(store->files_of_job("job-1")));
  ASSERT_EQ(answered.size(), plan.size());
  EXPECT_EQ(answered[3].bytes_done, 1024);
  EXPECT_EQ(answered.back().key, "out/new.exr");
}

TEST_F(DownloadStoreTest, ResetJobFilesDropsFilesAndChunksAndKeepsTheJob) {
  auto store = open_store<DownloadStore>();
  ASSERT_TRUE(store);
  ok(store->upsert_job("job-1", "out/", "/dl"));
  ok(store->upsert_job("job-2", "out/", "/dl"));
  const auto id = ok(store->insert_file(file("job-1", "a")));
  ok(store->seed_chunk(id, chunk(0, 0, 1)));
  const auto kept = ok(store->insert_file(file("job-2", "a")));
  // A chunk of another job, so that the count below can tell a reset of one job from a reset of
  // the whole table.
  ok(store->seed_chunk(kept, chunk(0, 0, 1)));

  ok(store->reset_job_files("job-1"));
  EXPECT_TRUE(ok(store->files_of_job("job-1")).empty());
  // Counted over the whole table by raw SQL, since the file rows that led to job-1's chunks are
  // gone. Chunks left behind would make it 2, and deleting too much would make it 0.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM download_chunks"), 1);
  EXPECT_TRUE(ok(store->job("job-1")));
  EXPECT_EQ(ok(store->files_of_job("job-2")).size(), 1u);
}

TEST_F(DownloadStoreTest, OnlyTheDoneStateStampsTheFile) {
  auto store = open_store<DownloadStore>();
  ASSERT_TRUE(store);
  ok(store->upsert_job("job-1", "out/", "/dl"));
  const auto id = ok(store->insert_file(file("job-1", "a")));
  const auto updated_at = [&] {
    return query_int("SELECT updated_at FROM download_files WHERE id = " + std::to_string(id));
  };

  struct Case {
    std::string state;
    std::int64_t before;
    bool stamped;
  };
  // The starting value 5 tells an untouched stamp from one set back to 0. The last case shows that
  // marking a file done again moves its stamp forward to the present.
  const std::vector<Case> cases = {
      {"in_progress", 0, false},
      {"done", 0, true},
      {"failed_permanent", 5, false},
      {"done", 5, true},  // done again
  };
  for (const auto& c : cases) {
    exec("UPDATE download_files SET updated_at = " + std::to_string(c.before));
    // The clock is read on both sides of the call because a second may tick over in between, so
    // the stamp is checked against a range rather than one value.
    const auto t0 = now();
    ok(store->set_file_state(id, c.state));
    const auto t1 = now();
    EXPECT_EQ(ok(store->file_by_key("job-1", "a"))->state, c.state);
    if (c.stamped) {
      EXPECT_GE(updated_at(), t0) << c.state;
      EXPECT_LE(updated_at(), t1) << c.state;
    } else {
      EXPECT_EQ(updated_at(), c.before) << c.state;
    }
  }
}

// Several rows' updates in one transaction: each row as its own update would leave it, and a failure in any of
// them leaves every row as it was.
TEST_F(DownloadStoreTest, UpdatesOfSeveralFilesLandTogetherOrNotAtAll) {
  auto store = open_store<DownloadStore>();
  ASSERT_TRUE(store);
  ok(store->upsert_job("job-1", "out/", "/dl"));
  const auto a = ok(store->insert_file(file("job-1", "a")));
  const auto b = ok(store->insert_file(file("job-1", "b")));
  // A field left empty in the update is not written. That is how b below gets a new byte count and
  // still keeps its pending state.
  auto update = [](std::optional<std::string> state, std::optional<std::int64_t> bytes,
                   std::optional<std::string> error = std::nullopt) {
    DownloadFileUpdate u;
    u.state = std::move(state);
    u.bytes_done = bytes;
    u.last_error = std::move(error);
    return u;
  };

  DownloadFileUpdate done = update("done", 4096);
  done.checksum = std::pair<std::string, std::optional<std::string>>{"crc32", "AAAAAA=="};
  const auto t0 = now();
  // Just one of the two updates sets done, so a gets a stamp of at least t0 while b's updated_at
  // stays 0, although both land in the same transaction.
  ok(store->update_files({{a, done}, {b, update(std::nullopt, 1024)}}));
  auto row_a = ok(store->file_by_key("job-1", "a"));
  auto row_b = ok(store->file_by_key("job-1", "b"));
  EXPECT_EQ(row_a->state, "done");
  EXPECT_EQ(row_a->bytes_done, 4096);
  EXPECT_EQ(row_a->checksum_kind, "crc32");
  EXPECT_EQ(row_a->expected_crc32, "AAAAAA==");
  EXPECT_GE(row_a->updated_at, t0);
  EXPECT_EQ(row_b->state, "pending");
  EXPECT_EQ(row_b->bytes_done, 1024);
  EXPECT_EQ(row_b->updated_at, 0);

  // The second update is refused by the database: the first does not land without it.
  exec("CREATE TRIGGER refuse_b BEFORE UPDATE ON download_files WHEN NEW.last_error = 'refused' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The failure is the expected answer, so the result is taken with wait() and tested. The update
  // of b is listed first and is valid by itself; the trigger fires on a. Finding b still pending
  // at 1024 bytes shows that its write was undone.
  auto refused = wait(store->update_files({{b, update("done", 4096)}, {a, update("in_progress", 0, "refused")}}));
  EXPECT_FALSE(refused);
  EXPECT_EQ(ok(store->file_by_key("job-1", "b"))->state, "pending");
  EXPECT_EQ(ok(store->file_by_key("job-1", "b"))->bytes_done, 1024);
  EXPECT_EQ(ok(store->file_by_key("job-1", "a"))->state, "done");
}

TEST_F(DownloadStoreTest, RecentDoneNeverCountsUnstampedFiles) {
  auto store = open_store<DownloadStore>();
  ASSERT_TRUE(store);
  ok(store->upsert_job("job-1", "out/", "/dl"));
  ok(store->upsert_job("job-2", "out/", "/dl"));
  // Done but with updated_at 0: the finish time is unknown, so it must not pass for a recent one.
  stamp(ok(store->insert_file(file("job-1", "a"))), 0);
  stamp(ok(store->insert_file(file("job-2", "a"))), 1000);

  // With -5 or 0 a bare comparison of updated_at with the limit could let the 0 stamp of job-1
  // through, so the query has to exclude it separately.
  for (std::int64_t since : {-5, 0, 1}) {
    const auto jobs = ok(store->jobs_with_recent_done(since));
    ASSERT_EQ(jobs.size(), 1u) << since;
    EXPECT_EQ(jobs[0].job_id, "job-2");
  }
  // One second past job-2's stamp of 1000, so nothing is recent any more.
  EXPECT_TRUE(ok(store->jobs_with_recent_done(1001)).empty());
  // Listing the done files of a folder needs no stamp, so the file with updated_at 0 counts here
  // as well.
  EXPECT_EQ(ok(store->done_files_in_folder("/dl")).size(), 2u);
  EXPECT_TRUE(ok(store->done_files_in_folder("/other")).empty());
}

TEST_F(DownloadStoreTest, ChunksKeepTheirProgressWhenSeededAgain) {
  auto store = open_store<DownloadStore>();
  ASSERT_TRUE(store);
  ok(store->upsert_job("job-1", "out/", "/dl"));
  const auto id = ok(store->insert_file(file("job-1", "big")));
  // Seeded as 2, 0, 1, yet chunks_of_file answers by index; the offsets are 200, 0 and 100.
  for (std::uint32_t i : {2u, 0u, 1u}) ok(store->seed_chunk(id, chunk(i, i * 100, 100)));
  ok(store->record_chunk_done(id, 1, 0xF00DF00Du));
  ok(store->record_chunk_done(id, 2, std::nullopt));  // the crc64nvme path keeps no chunk CRC
  // Seeding again, as a restarted download does, must not turn the done chunk 1 back to pending or
  // drop its CRC.
  ok(store->seed_chunk(id, chunk(1, 100, 100)));

  EXPECT_EQ(ok(store->chunks_of_file(id)),
            (std::vector<DownloadChunkRow>{{0, 0, 100, std::nullopt, "pending"},
                                           {1, 100, 100, 0xF00DF00Du, "done"},
                                           {2, 200, 100, std::nullopt, "done"}}));
  // Only state and CRC go back; offset and length stay, so the same range can be fetched again.
  ok(store->reset_chunk(id, 1));
  EXPECT_EQ(ok(store->chunks_of_file(id))[1], (DownloadChunkRow{1, 100, 100, std::nullopt, "pending"}));
  ok(store->reset_chunks(id));
  for (const auto& c : ok(store->chunks_of_file(id))) EXPECT_EQ(c.state, "pending");
}

TEST_F(DownloadStoreTest, ReverifyChoosesTheLastBurstOfUnsettledFilesChangedOrNot) {
  auto store = open_store<DownloadStore>();
  ASSERT_TRUE(store);
  // An hour back keeps all the stamps below well inside REVERIFY_MAX_AGE, so the age limit does
  // not decide any case here.
  const auto t = now() - 3600;  // the job's newest file finished an hour ago
  ok(store->upsert_job("job-1", "out/", "/dl"));
  struct Case {
    std::string key;
    std::int64_t updated_at;
    std::int64_t mtime;  // of the local file; 0: no file on disk
    bool chosen;
  };
  // The window reaches back 600 s from the newest stamp and includes its edge: t - 600 is chosen
  // and t - 601 is not. The modification times vary widely but do not alter the choice, which
  // rests on the stamp and the settled set.
  const std::vector<Case> cases = {
      {"newest", t, t, true},
      {"in-burst", t - 600, t - 600 + 2, true},  // touched within the slack
      {"edited", t - 10, t - 10 + 3, true},      // changed 3 s after it was marked done: checked again
      {"deleted", t - 5, 0, true},               // gone from disk: fetched again
      {"early", t - 601, t - 601, false},        // finished more than 10 minutes before the newest
      {"pre-1970", t - 20, -100, true},          // a time that cannot be compared keeps the file
      {"settled", t - 30, t - 30, false},        // finished by a run of this launch
  };
  for (const auto& c : cases) {
    // For mtime 0 the row gets a path where no file was created.
    const auto path = c.mtime == 0 ? (db_path().parent_path() / c.key).string() : local_file(c.key, c.mtime);
    stamp(ok(store->insert_file(file("job-1", c.key, path))), c.updated_at);
  }
  // Never stamped: out whatever the disk says.
  ok(store->insert_file(file("job-1", "unstamped", local_file("unstamped", 0 + 1))));
  // Raw SQL sets the state without the stamp that set_file_state would add, leaving a done row
  // with updated_at 0.
  exec("UPDATE download_files SET state = 'done' WHERE key = 'unstamped'");
  // Settled files are known by job and key together, so the same key under job-2 is unaffected.
  store->add_settled("job-1", "settled");
  EXPECT_TRUE(store->is_settled("job-1", "settled"));
  EXPECT_FALSE(store->is_settled("job-2", "settled"));

  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (c.chosen) expected.push_back("job-1:" + c.key);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys(ok(store->done_files_to_reverify("job-1"))), expected);
  // The folder is matched with the job's destination, not with the files' own paths: the files lie
  // beside the database, while the job was stored with "/dl".
  EXPECT_EQ(keys(ok(store->done_files_to_reverify_in_folder("/dl"))), expected);
  EXPECT_TRUE(ok(store->done_files_to_reverify("job-404")).empty());
}

// Trusted are the done files of the folder still as this client wrote them and not waiting for a re-verify.
TEST_F(DownloadStoreTest, TrustedDoneFilesAreThoseUnchangedOnDiskAndNotDueForARecheck) {
  auto store = open_store<DownloadStore>();
  ASSERT_TRUE(store);
  // Twice the age limit puts these files beyond any re-verify, so only their state on disk
  // decides. The files at recent are due for one unless they are settled.
  const auto old = now() - 2 * REVERIFY_MAX_AGE;
  const auto recent = now() - 60;
  ok(store->upsert_job("job-1", "out/", "/dl"));
  ok(store->upsert_job("job-2", "out/", "/dl"));
  struct Case {
    std::string job;
    std::string key;
    std::int64_t updated_at;
    std::int64_t mtime;  // 0: no file on disk
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"job-1", "old-untouched", old, old, true},
      {"job-1", "old-edited", old, old + 3, false},   // changed after it was marked done
      {"job-1", "old-deleted", old, 0, false},
      {"job-2", "recent", recent, recent, false},      // due for its re-verify in this launch
      {"job-2", "recent-settled", recent, recent, true},
      {"job-2", "recent-settled-edited", recent, recent + 60, false},
  };
  for (const auto& c : cases) {
    const auto path =
        c.mtime == 0 ? (db_path().parent_path() / c.key).string() : local_file(c.job + c.key, c.mtime);
    stamp(ok(store->insert_file(file(c.job, c.key, path))), c.updated_at);
  }
  // Settling lifts the wait for a re-verify but not the check on disk: the second file was
  // modified 60 s after its stamp and stays untrusted.
  store->add_settled("job-2", "recent-settled");
  store->add_settled("job-2", "recent-settled-edited");
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (c.trusted) expected.push_back(c.job + ":" + c.key);
  }
  std::vector<std::string> trusted;
  for (const auto& row : ok(store->trusted_done_files_in_folder("/dl"))) trusted.push_back(row.job_id + ":" + row.key);
  std::sort(trusted.begin(), trusted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(trusted, expected);
}

TEST_F(DownloadStoreTest, ReverifyInAFolderMeasuresEachJobAgainstItsOwnNewestFile) {
  auto store = open_store<DownloadStore>();
  ASSERT_TRUE(store);
  const auto t = now() - 60;
  ok(store->upsert_job("job-1", "out/", "/dl"));
  ok(store->upsert_job("job-2", "out/", "/dl"));
  // Its file lies in the same directory as the others, but the job's destination is another
  // folder, so it must not appear.
  ok(store->upsert_job("job-3", "out/", "/elsewhere"));
  // job-2 finished 20 minutes before job-1; its files are measured against job-2's newest, so they count.
  stamp(ok(store->insert_file(file("job-1", "a", local_file("1a", t)))), t);
  stamp(ok(store->insert_file(file("job-2", "a", local_file("2a", t - 1200)))), t - 1200);
  // This one is 700 s older than job-2's newest file, beyond the 600 s window, so it is left out
  // even when measured within its own job.
  stamp(ok(store->insert_file(file("job-2", "b", local_file("2b", t - 1900)))), t - 1900);
  stamp(ok(store->insert_file(file("job-3", "a", local_file("3a", t)))), t);
  // Older than a day: never re-verified.
  stamp(ok(store->insert_file(file("job-1", "old", local_file("1old", t - REVERIFY_MAX_AGE)))),
        t - REVERIFY_MAX_AGE);

  EXPECT_EQ(keys(ok(store->done_files_to_reverify_in_folder("/dl"))),
            (std::vector<std::string>{"job-1:a", "job-2:a"}));
}

}  // namespace
}  // namespace vlx::state
