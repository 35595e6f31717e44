/*
 * Checks where job numbers start and how they advance. seed_job_seq looks through the ids of
 * download jobs, download files and the transfer history and answers one more than the largest
 * number. next_job_id then hands out ids from a shared atomic counter that holds the next number.
 * When the numbers run out or the ledger cannot be read, the clock in milliseconds takes over and
 * a log line says so, which the tests capture. The clock conversions are checked at the end.
 */
#include "state/job_seq.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime.hpp"
#include "state/clock.hpp"
#include "state/log_hook.hpp"
#include "state/schema.hpp"
#include "state_test_util.hpp"

namespace vlx::state {
namespace {

// The ids to store in each table and the seed they must give. They are plain strings, so that
// malformed ids can be stored too.
struct SeedCase {
  const char* name;
  std::vector<std::string> download_jobs;
  std::vector<std::string> download_files;
  std::vector<std::string> transfers;
  std::uint64_t expected;  // 0: seeded from the clock
};

TEST(JobSeq, SeedsOnePastTheLargestLedgerId) {
  // Only "job-" followed by nothing but digits counts. 18446744073709551616 is 2^64 and does not
  // fit the counter, so it is skipped and job-5 gives 6. One less does fit, but adding one to it
  // would wrap to 0, hence the clock.
  const SeedCase cases[] = {
      {"new database", {}, {}, {}, 1},
      {"files and history", {"job-3"}, {"job-7"}, {"job-12"}, 13},
      {"download jobs win", {"job-40"}, {"job-7"}, {"job-12"}, 41},
      {"odd forms ignored", {"job-"}, {"job-12a", "job--3", "Job-5", "job-+4", "job- 9"}, {"x-99"}, 1},
      {"leading zeros", {}, {"job-00042"}, {}, 43},
      {"one past the max is skipped", {}, {"job-18446744073709551616", "job-5"}, {}, 6},
      {"the max seeds from the clock", {}, {"job-18446744073709551615"}, {}, 0},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory and database, so ids of an earlier case cannot raise the
    // maximum.
    TempDir dir;
    auto pool = Pool::open(dir.path() / "resume.sqlite3", Synchronous::Normal);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(apply_schema(**pool));
    ASSERT_TRUE((*pool)->run_blocking("fill", [&](Conn& conn) {
      for (const auto& id : c.download_jobs) {
        SQLite::Statement st(conn.db(), "INSERT INTO download_jobs (job_id, prefix, dest_root) VALUES (?, 'p', 'd')");
        st.bind(1, id);
        st.exec();
      }
      for (const auto& id : c.download_files) {
        SQLite::Statement st(conn.db(),
                             "INSERT INTO download_files (job_id, prefix, key, local_path, expected_size, expected_etag) "
                             "VALUES (?, 'p', ?, '/x', 1, 'e')");
        st.bind(1, id);
        st.bind(2, id);
        st.exec();
      }
      for (const auto& id : c.transfers) {
        SQLite::Statement st(conn.db(),
                             "INSERT INTO transfers (kind, state, started_at, engine_id) VALUES ('upload', 'done', 1, ?)");
        st.bind(1, id);
        st.exec();
      }
    }));
    // Capturing begins after the tables are filled, so the line counts below cover the seeding
    // alone.
    LogCapture log;
    Runtime rt(1);
    const auto before = clock_ms();
    const auto seed = block_on(rt.executor(), seed_job_seq(**pool));
    if (c.expected == 0) {
      EXPECT_GE(seed, before) << c.name;
      EXPECT_LE(seed, clock_ms()) << c.name;
      ASSERT_EQ(log.lines().size(), 1u) << c.name;
      EXPECT_EQ(log.lines()[0].message, "job ids: the ledger holds job-18446744073709551615; seeding from the clock");
    } else {
      EXPECT_EQ(seed, c.expected) << c.name;
      EXPECT_TRUE(log.lines().empty()) << c.name;
    }
  }
}

TEST(JobSeq, HistoryWithoutEngineIdColumnAndUnreadableLedger) {
  TempDir dir;
  auto pool = Pool::open(dir.path() / "resume.sqlite3", Synchronous::Normal);
  ASSERT_TRUE(pool);
  Runtime rt(1);
  LogCapture log;

  // No download tables at all: the ledger cannot be read and the clock seeds, with a warning.
  const auto before = clock_ms();
  EXPECT_GE(block_on(rt.executor(), seed_job_seq(**pool)), before);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "job ids: could not read the ledger max; seeding from the clock");
  // Only the start of the message is compared, because which download table is reported as missing
  // depends on the query.
  EXPECT_EQ(log.lines()[0].fields.at(0).second.rfind("select job seq suffixes: no such table: download_", 0), 0u);

  // An older history table without engine_id: only the download tables count.
  ASSERT_TRUE((*pool)->run_blocking("old", [](Conn& c) {
    c.db().exec(
        "CREATE TABLE transfers (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, state TEXT NOT NULL, started_at INTEGER);"
        "CREATE TABLE download_jobs (job_id TEXT PRIMARY KEY, prefix TEXT, dest_root TEXT);"
        "CREATE TABLE download_files (id INTEGER PRIMARY KEY, job_id TEXT, key TEXT);"
        "INSERT INTO download_files (job_id, key) VALUES ('job-9', 'k');");
  }));
  // The missing column is no reason to fall back to the clock: job-9 in download_files still gives
  // 10.
  EXPECT_EQ(block_on(rt.executor(), seed_job_seq(**pool)), 10u);
}

TEST(JobSeq, MintsInOrderAndReseedsWhenExhausted) {
  std::atomic<std::uint64_t> seq{1};
  EXPECT_EQ(next_job_id(seq), "job-1");
  EXPECT_EQ(next_job_id(seq), "job-2");

  LogCapture log;
  // The last number below the maximum is still handed out, which leaves the counter at the
  // maximum. That value is not minted; the next call reseeds instead.
  seq = kJobSeqMax - 1;
  EXPECT_EQ(next_job_id(seq), "job-18446744073709551614");
  const auto before = clock_ms();
  const auto id = next_job_id(seq);
  const auto after = clock_ms();
  // Skips the four characters of "job-".
  const auto minted = std::stoull(id.substr(4));
  EXPECT_GE(minted, before);
  EXPECT_LE(minted, after);
  // The counter ends one past the minted clock value, so later ids carry on from there.
  EXPECT_EQ(seq.load(), minted + 1);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].message, "job ids: the counter reached u64::MAX; reseeding from the clock");
}

TEST(JobSeq, ConcurrentMintersNeverShareAnId) {
  std::atomic<std::uint64_t> seq{1};
  // One vector per thread, sized before the threads start, so that the pushes need no lock and the
  // references stay valid.
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (auto& out : got) {
    threads.emplace_back([&seq, &out] {
      for (int i = 0; i < 2000; ++i) out.push_back(next_job_id(seq));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& out : got) all.insert(out.begin(), out.end());
  // 8 threads with 2000 ids each; a repeated id would collapse in the set and lower the count.
  EXPECT_EQ(all.size(), 16000u);
  // Starting at 1, 16000 ids leave the counter at 16001, so no number was skipped either.
  EXPECT_EQ(seq.load(), 16001u);
}

TEST(Clock, SecondsAndMilliseconds) {
  using namespace std::chrono;
  // 1500 ms is cut down to 1 whole second, not rounded up to 2.
  const auto at = system_clock::time_point(milliseconds(1500));
  EXPECT_EQ(unix_ms_at(at), 1500u);
  EXPECT_EQ(unix_secs_at(at), 1u);
  // Times before the epoch are clamped instead of wrapping to a huge unsigned value: to 0 in
  // seconds, but to 1 in milliseconds, which is also the answer at the epoch itself.
  const auto before_epoch = system_clock::time_point(milliseconds(-5));
  EXPECT_EQ(unix_secs_at(before_epoch), 0u);
  EXPECT_EQ(unix_ms_at(before_epoch), 1u);
  EXPECT_EQ(unix_ms_at(system_clock::time_point()), 1u);
}

}  // namespace
}  // namespace vlx::state
