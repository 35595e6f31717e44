/*
 * Tests the opening of the stores over one SQLite file: creating it, migrating an older layout,
 * refusing an unusable file and cleaning up the transfer history, along with a few rules of the
 * single stores. Many tests prepare the file with raw SQL, call open_stores, pass its settings
 * store to open_history, and read the outcome back through a separate pool. That order matters,
 * because the history depends on ui_v2_last in the settings for its start-up clean-up. A failure
 * while opening the stores is returned to the caller, whereas a failure in the history gives a
 * null pointer and a logged error.
 */
#include "state/stores.hpp"

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime.hpp"
#include "state/clock.hpp"
#include "state/log_hook.hpp"
#include "state/schema.hpp"
#include "state_test_util.hpp"

namespace vlx::state {
namespace {

// Runs raw SQL on the file through a pool of its own, the way an older client version would have left it.
void exec_on(const std::filesystem::path& path, const std::string& sql) {
  auto pool = Pool::open(path, Synchronous::Normal);
  // ASSERT macros return from the current function, so a failure here ends this helper but not the
  // calling test. They also need a void return type, so query and columns, which return values,
  // have to use EXPECT.
  ASSERT_TRUE(pool) << pool.error().chain();
  auto done = (*pool)->run_blocking("fixture", [&](Conn& c) { c.db().exec(sql); });
  ASSERT_TRUE(done) << done.error().chain();
}

template <class T>
T query(const std::filesystem::path& path, const std::string& sql) {
  // A pool opened for this one read sees what has been committed to the file, whatever the stores
  // under test hold in memory.
  auto pool = Pool::open(path, Synchronous::Normal);
  EXPECT_TRUE(pool);
  auto got = (*pool)->run_blocking("query", [&](Conn& c) -> T {
    auto col = c.db().execAndGet(sql);
    if constexpr (std::is_same_v<T, std::string>) {
      return col.getString();
    } else if constexpr (std::is_same_v<T, int>) {
      return col.getInt();
    } else {
      return col.getInt64();
    }
  });
  EXPECT_TRUE(got) << sql << ": " << got.error().chain();
  return *got;
}

// Every table's columns as "name type notnull default", in table order.
std::map<std::string, std::vector<std::string>> columns(const std::filesystem::path& path) {
  auto pool = Pool::open(path, Synchronous::Normal);
  EXPECT_TRUE(pool);
  auto got = (*pool)->run_blocking("columns", [](Conn& c) {
    std::map<std::string, std::vector<std::string>> out;
    SQLite::Statement tables(c.db(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    while (tables.executeStep()) {
      const auto table = tables.getColumn(0).getString();
      // The quotes are needed because NOTNULL is an SQLite keyword.
      SQLite::Statement cols(c.db(), "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
      cols.bind(1, table);
      while (cols.executeStep()) {
        // The text ends with pk, which is 0 for a column outside the primary key, and a NULL
        // default reads as an empty string. A column declared as attempts INTEGER NOT NULL DEFAULT
        // 0 becomes "attempts INTEGER 1 0 0". Entries keep the declaration order, so the same
        // columns in another order compare as different.
        out[table].push_back(cols.getColumn(0).getString() + " " + cols.getColumn(1).getString() + " " +
                             cols.getColumn(2).getString() + " " + cols.getColumn(3).getString() + " " +
                             cols.getColumn(4).getString());
      }
    }
    return out;
  });
  EXPECT_TRUE(got);
  return *got;
}

// The tables that later versions added columns to, as the first version created them.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE upload_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT, project_prefix TEXT NOT NULL, key TEXT NOT NULL UNIQUE,
  upload_id TEXT NOT NULL, part_size INTEGER NOT NULL, total_size INTEGER NOT NULL, full_object_crc INTEGER,
  source_path TEXT NOT NULL, source_size INTEGER NOT NULL, source_mtime INTEGER NOT NULL, sts_expiry INTEGER,
  state TEXT NOT NULL DEFAULT 'uploading');
CREATE TABLE render_submission_jobs (
  job_id TEXT PRIMARY KEY, idempotency_key TEXT NOT NULL UNIQUE, dcc TEXT NOT NULL, space_prefix TEXT NOT NULL,
  payload_json TEXT NOT NULL, package_job_id TEXT, state TEXT NOT NULL DEFAULT 'pending', backend_job_id INTEGER,
  attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT, created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE plugin_submit_inflight (
  sid TEXT PRIMARY KEY, scene_name TEXT NOT NULL, client_id TEXT, sid_derived INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 1, last_error TEXT, created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE dcc_installations (
  id INTEGER PRIMARY KEY AUTOINCREMENT, dcc TEXT NOT NULL, version TEXT NOT NULL, install_path TEXT NOT NULL,
  executable TEXT, os TEXT NOT NULL, source_tier TEXT NOT NULL, renderers_json TEXT NOT NULL DEFAULT '[]',
  active_renderer TEXT, is_supported INTEGER NOT NULL DEFAULT 0, detected_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE(dcc, version, install_path));
CREATE TABLE auto_download_config (
  id INTEGER PRIMARY KEY CHECK (id = 1), enabled INTEGER NOT NULL DEFAULT 0, dest_folder TEXT);
CREATE TABLE auto_download_jobs (
  backend_job_id INTEGER PRIMARY KEY, opted_in INTEGER NOT NULL DEFAULT 0, last_listed_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE transfers (
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, label TEXT, job_id INTEGER, prefix TEXT, dest TEXT,
  bytes_total INTEGER NOT NULL DEFAULT 0, bytes_done INTEGER NOT NULL DEFAULT 0,
  files_total INTEGER NOT NULL DEFAULT 0, files_done INTEGER NOT NULL DEFAULT 0,
  files_failed INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, paused INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL, finished_at INTEGER, last_error TEXT, target TEXT,
  guide_seen INTEGER NOT NULL DEFAULT 0, entries_json TEXT);
CREATE TABLE bell_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, job_id INTEGER, scene TEXT, text_key TEXT NOT NULL,
  params_json TEXT, at INTEGER NOT NULL, read INTEGER NOT NULL DEFAULT 0, dedup_key TEXT UNIQUE);
INSERT INTO upload_jobs (project_prefix, key, upload_id, part_size, total_size, source_path, source_size, source_mtime)
  VALUES ('p', 'p/a.bin', 'u1', 8, 16, '/src/a.bin', 16, 1);
INSERT INTO transfers (kind, state, started_at) VALUES ('upload', 'running', 5);
)sql";

class StoresTest : public ::testing::Test {
 protected:
  Result<Stores> open(const std::filesystem::path& path) { return block_on(rt_.executor(), open_stores(path)); }
  std::shared_ptr<TransfersStore> history(const std::filesystem::path& path, const AppSettingsStore& settings) {
    return block_on(rt_.executor(), open_history(path, settings));
  }
  template <class T>
  T run(Task<T> task) {
    return block_on(rt_.executor(), std::move(task));
  }

  // Members are destroyed in reverse order, so the runtime is gone before the folder with the
  // database files is removed.
  TempDir dir_;
  Runtime rt_{2};
};

TEST_F(StoresTest, NewFileInAMissingFolderOpensEveryStoreSilently) {
  LogCapture log;
  const auto path = dir_.path() / "data" / "VelmoraDesktop" / "resume.sqlite3";
  auto stores = open(path);
  ASSERT_TRUE(stores) << stores.error().chain();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(stores->next_job_seq, 1u);
  EXPECT_TRUE(stores->resume && stores->downloads && stores->render_jobs && stores->dcc && stores->realtime &&
              stores->settings && stores->bell && stores->notify_log);
  EXPECT_TRUE(history(path, *stores->settings));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(query<std::string>(path, "PRAGMA journal_mode"), "wal");
}

TEST_F(StoresTest, OlderFileIsMigratedToTheColumnsOfANewFile) {
  const auto fresh = dir_.path() / "fresh" / "resume.sqlite3";
  const auto old = dir_.path() / "old" / "resume.sqlite3";
  {
    // The reference layout comes from a real open and not from a fixed list. A column newly added
    // to one of the tables in kOldSchema therefore also needs a migration, or the comparison below
    // fails.
    auto stores = open(fresh);
    ASSERT_TRUE(stores);
    ASSERT_TRUE(history(fresh, *stores->settings));
  }
  exec_on(old, kOldSchema);
  {
    LogCapture log;
    auto stores = open(old);
    ASSERT_TRUE(stores) << stores.error().chain();
    ASSERT_TRUE(history(old, *stores->settings));
    EXPECT_TRUE(log.lines().empty());
    // The old table has no attempts column, so this read shows both that the job survived and that
    // the added column holds 0 for it.
    auto row = run(stores->resume->job_by_key("p/a.bin"));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->attempts, 0);
  }
  EXPECT_EQ(columns(old), columns(fresh));
  EXPECT_EQ(query<int>(old, "SELECT COUNT(*) FROM upload_jobs WHERE last_error IS NULL"), 1);
  // ui_v2_last was never stored, so the open transfer row was left as it was.
  EXPECT_EQ(query<std::string>(old, "SELECT state FROM transfers"), "running");
}

TEST_F(StoresTest, UnusableFileOrFolderEndsStartUpAtTheFirstStore) {
  const auto not_a_db = dir_.path() / "junk" / "resume.sqlite3";
  std::filesystem::create_directories(not_a_db.parent_path());
  // These 8192 bytes lack the SQLite file header, so the content is refused as a database. The
  // temporary stream closes at the end of the statement, which writes the bytes out before the
  // open.
  std::ofstream(not_a_db) << std::string(8192, 'x');
  const auto blocker = dir_.path() / "plain-file";
  std::ofstream(blocker) << "x";
  const auto under_a_file = blocker / "VelmoraDesktop" / "resume.sqlite3";

  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  for (const auto& c : {Case{not_a_db, "open database " + not_a_db.string() + ": file is not a database"},
                        Case{under_a_file, "open database " + under_a_file.string() + ": unable to open database file"}}) {
    auto stores = open(c.path);
    ASSERT_FALSE(stores) << c.path;
    EXPECT_EQ(stores.error().chain(), c.error);
    auto first = run(ResumeStore::open(c.path));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().chain(), c.error);  // the first store is the one that stops start-up
  }
}

// 2000 columns is SQLite's limit, so any column addition to such a table fails for another reason than a
// present column.
std::string full_table_sql(const std::string& table, const std::string& base_columns, int base_count) {
  std::string sql = "CREATE TABLE " + table + " (" + base_columns;
  // The filler numbers start at base_count so that the total is exactly 2000: the 19 real columns
  // of transfers are followed by filler19 to filler1999, 1981 more. A base_count that is too high
  // leaves room for the addition, and one that is too low makes CREATE TABLE itself fail.
  for (int i = base_count; i < 2000; ++i) sql += ", filler" + std::to_string(i) + " INTEGER";
  return sql + ");";
}

TEST_F(StoresTest, HistoryFailuresOnlyTurnTheHistoryOff) {
  const std::string transfers_base =
      "id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, label TEXT, job_id INTEGER, prefix TEXT, dest TEXT, "
      "bytes_total INTEGER NOT NULL DEFAULT 0, bytes_done INTEGER NOT NULL DEFAULT 0, files_total INTEGER NOT NULL "
      "DEFAULT 0, files_done INTEGER NOT NULL DEFAULT 0, files_failed INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, "
      "paused INTEGER NOT NULL DEFAULT 0, started_at INTEGER NOT NULL, finished_at INTEGER, last_error TEXT, "
      "target TEXT, guide_seen INTEGER NOT NULL DEFAULT 0, entries_json TEXT";
  struct Case {
    const char* name;
    std::string fixture;
    bool ui_v2;
    std::optional<std::string> error;  // none: the history opens
  };
  // Apart from the third, each fixture makes one step fail after the earlier ones succeed. Where
  // the later columns such as engine_id are already present, the migration passes over them and a
  // trigger aborts the first UPDATE or DELETE. ADD COLUMN fires no row trigger, so the third case
  // can migrate its 19 columns, and it opens because its open row is left alone. The prune case
  // holds a finished row dated 1, far older than a week.
  const Case cases[] = {
      {"column addition", full_table_sql("transfers", transfers_base, 19), false,
       "transfers migration failed: ALTER TABLE transfers ADD COLUMN engine_id TEXT: too many columns on "
       "sqlite_altertab_transfers"},
      {"start-up clean-up",
       "CREATE TABLE transfers (" + transfers_base + ", engine_id TEXT, backend_job_id INTEGER, reason_code TEXT, "
           "updated_at INTEGER, owner_id TEXT);"
           "INSERT INTO transfers (kind, state, started_at) VALUES ('upload', 'running', 1);"
           "CREATE TRIGGER refuse BEFORE UPDATE ON transfers BEGIN SELECT RAISE(ABORT, 'read-only history'); END;",
       true, "close interrupted transfers: read-only history"},
      {"clean-up skipped while the old interface is on",
       "CREATE TABLE transfers (" + transfers_base + ");"
           "INSERT INTO transfers (kind, state, started_at) VALUES ('upload', 'running', 1);"
           "CREATE TRIGGER refuse BEFORE UPDATE ON transfers BEGIN SELECT RAISE(ABORT, 'read-only history'); END;",
       false, std::nullopt},
      {"prune",
       "CREATE TABLE transfers (" + transfers_base + ", engine_id TEXT, backend_job_id INTEGER, reason_code TEXT, "
           "updated_at INTEGER, owner_id TEXT);"
           "INSERT INTO transfers (kind, state, started_at, finished_at) VALUES ('upload', 'done', 1, 1);"
           "CREATE TRIGGER refuse BEFORE DELETE ON transfers BEGIN SELECT RAISE(ABORT, 'keep everything'); END;",
       true, "prune transfers: keep everything"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, since the fixtures all create a transfers table and would
    // collide in one file.
    TempDir dir;
    const auto path = dir.path() / "resume.sqlite3";
    exec_on(path, c.fixture);
    LogCapture log;
    auto stores = open(path);
    // Even a transfers table that cannot be migrated must not stop open_stores; the trouble may
    // surface only when the history is opened.
    ASSERT_TRUE(stores) << c.name << ": " << stores.error().chain();
    // The switch is stored between the two opens: the first supplies the settings store, and the
    // second acts on the value.
    ASSERT_TRUE(run(stores->settings->set_bool("ui_v2_last", c.ui_v2)));
    auto store = history(path, *stores->settings);
    if (!c.error) {
      EXPECT_TRUE(store) << c.name;
      EXPECT_TRUE(log.lines().empty()) << c.name;
      continue;
    }
    EXPECT_FALSE(store) << c.name;
    // The whole capture is compared, so an extra log line fails the test just as a different error
    // text would.
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{LogLevel::Error,
                                                   "transfers history unavailable this launch — running without it",
                                                   {{"error", *c.error}}}}))
        << c.name;
  }
}

TEST_F(StoresTest, BellMigrationFailureEndsStartUp) {
  const auto path = dir_.path() / "resume.sqlite3";
  // With 9 real columns the filler runs from filler9 to filler1999, so adding owner goes past the
  // limit. Here the caller gets the error and no stores at all, unlike with the transfers table.
  exec_on(path, full_table_sql("bell_items",
                               "id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, job_id INTEGER, scene TEXT, "
                               "text_key TEXT NOT NULL, params_json TEXT, at INTEGER NOT NULL, read INTEGER NOT NULL "
                               "DEFAULT 0, dedup_key TEXT UNIQUE",
                               9));
  auto stores = open(path);
  ASSERT_FALSE(stores);
  EXPECT_EQ(stores.error().chain(),
            "bell migration failed: ALTER TABLE bell_items ADD COLUMN owner INTEGER: too many columns on "
            "sqlite_altertab_bell_items");
}

TEST_F(StoresTest, HistoryCleanUpAtStartClosesOpenRowsAndPrunes) {
  const auto path = dir_.path() / "resume.sqlite3";
  {
    // This first open creates the tables and stores the switch, but does not open the history. The
    // clean-up therefore has not run yet when the rows are inserted, and it meets them at the
    // second open.
    auto stores = open(path);
    ASSERT_TRUE(stores);
    ASSERT_TRUE(run(stores->settings->set("ui_v2_last", "on")));
  }
  const auto now = static_cast<std::int64_t>(now_unix_secs());
  std::string fill = "BEGIN;";
  // 250 finished rows from the last hour (ids 1..250), then the two age limits, then 5 open rows.
  for (int i = 0; i < 250; ++i) {
    fill += "INSERT INTO transfers (kind, state, started_at, finished_at, updated_at) VALUES ('upload', 'done', " +
            std::to_string(now - 3600 + i) + ", " + std::to_string(now - 3600 + i) + ", NULL);";
  }
  // Row 251 finished 604900 seconds ago, 100 more than the 604800 of a week, while its start and
  // update times lie 100 seconds ahead. Its rank alone would keep it; its age removes it.
  fill += "INSERT INTO transfers (kind, state, started_at, finished_at, updated_at) VALUES ('upload', 'done', " +
          std::to_string(now + 100) + ", " + std::to_string(now - 604900) + ", " + std::to_string(now + 100) + ");";
  fill += "INSERT INTO transfers (kind, state, started_at, finished_at, paused, updated_at) VALUES "
          "('upload', 'running', 1, NULL, 1, 1);";
  fill += "COMMIT;";
  exec_on(path, fill);

  auto stores = open(path);
  ASSERT_TRUE(stores);
  ASSERT_TRUE(history(path, *stores->settings));
  // The open row was closed at start and is now the second newest. The row finished more than a week ago goes
  // by age, yet it still takes its place among the 200 newest, so only 198 of the hour's rows stay beside the
  // closed one.
  EXPECT_EQ(query<int>(path, "SELECT COUNT(*) FROM transfers WHERE finished_at IS NULL"), 0);
  EXPECT_EQ(query<std::string>(path, "SELECT state || ',' || paused FROM transfers WHERE id = 252"), "interrupted,0");
  // The variable now was read before this open, so the finish time written by the clean-up can be
  // equal or later, but not earlier.
  EXPECT_GE(query<std::int64_t>(path, "SELECT finished_at FROM transfers WHERE id = 252"), now);
  EXPECT_EQ(query<int>(path, "SELECT COUNT(*) FROM transfers WHERE id = 251"), 0);
  // Rows 251 and 252 take two of the 200 places, which leaves 198 for ids 1 to 250. The lowest id
  // kept is 250 - 198 + 1 = 53, and 198 rows plus row 252 make 199.
  EXPECT_EQ(query<int>(path, "SELECT COUNT(*) FROM transfers"), 199);
  EXPECT_EQ(query<int>(path, "SELECT MIN(id) FROM transfers"), 53);
}

TEST_F(StoresTest, PruneKeepsTheWeekBoundaryAndNeverDeletesOpenRows) {
  const auto path = dir_.path() / "resume.sqlite3";
  auto stores = open(path);
  ASSERT_TRUE(stores);
  // The table is still empty here, so the start-up clean-up has nothing to remove. The rows come
  // afterwards, and the direct call to prune is what deletes from them.
  auto store = history(path, *stores->settings);
  ASSERT_TRUE(store);
  // prune takes the time as an argument, so a fixed value makes the boundary exact: row 1 finishes
  // at 9395200, a week before, and row 2 at 9395199, one second older.
  const std::int64_t now = 10'000'000;
  std::string fill = "BEGIN;";
  fill += "INSERT INTO transfers (id, kind, state, started_at, finished_at) VALUES (1, 'upload', 'done', 1, " +
          std::to_string(now - 604800) + ");";
  fill += "INSERT INTO transfers (id, kind, state, started_at, finished_at) VALUES (2, 'upload', 'done', 1, " +
          std::to_string(now - 604801) + ");";
  for (int i = 0; i < 5; ++i) {
    fill += "INSERT INTO transfers (kind, state, started_at) VALUES ('upload', 'running', " + std::to_string(now) + ");";
  }
  for (int i = 0; i < 198; ++i) {
    fill += "INSERT INTO transfers (kind, state, started_at, finished_at) VALUES ('upload', 'done', " +
            std::to_string(now - 10) + ", " + std::to_string(now - 10) + ");";
  }
  fill += "COMMIT;";
  exec_on(path, fill);
  auto deleted = run(store->prune(static_cast<std::uint64_t>(now)));
  ASSERT_TRUE(deleted) << deleted.error().chain();
  // Row 2 is past the week; row 1 sits exactly on it but falls outside the 200 newest (5 open + 198 newer).
  EXPECT_EQ(*deleted, 5);
  EXPECT_EQ(query<int>(path, "SELECT COUNT(*) FROM transfers WHERE finished_at IS NULL"), 5);
  EXPECT_EQ(query<int>(path, "SELECT COUNT(*) FROM transfers"), 200);
}

TEST_F(StoresTest, BellOwnerIsPrimedFromTheSetting) {
  const auto path = dir_.path() / "resume.sqlite3";
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::int64_t> owner;
  };
  // Surrounding spaces and a plus sign are accepted, but the rest must be a whole number above
  // zero. Zero, negative numbers, trailing letters, an empty text and an absent row all leave the
  // owner unset.
  for (const auto& c : {Case{" 42 ", 42}, Case{"+42", 42}, Case{"-7", std::nullopt}, Case{"-5", std::nullopt},
                        Case{"0", std::nullopt}, Case{"+-3", std::nullopt}, Case{"abc", std::nullopt},
                        Case{"", std::nullopt}, Case{"4x", std::nullopt}, Case{std::nullopt, std::nullopt}}) {
    auto settings = run(AppSettingsStore::open(path));
    ASSERT_TRUE(settings);
    // The cases share one file, so the row of the previous case is removed first; otherwise the
    // last case would read "4x" instead of finding no row.
    ASSERT_TRUE((*settings)->pool()->run_blocking("clear", [](Conn& conn) {
      conn.db().exec("DELETE FROM app_settings WHERE key = 'bell_owner'");
    }));
    if (c.stored) {
      ASSERT_TRUE(run((*settings)->set("bell_owner", *c.stored)));
    }
    // The bell store is opened after the setting is written, because the owner is taken from the
    // setting during the open.
    auto bell = run(BellStore::open(path));
    ASSERT_TRUE(bell);
    EXPECT_EQ((*bell)->owner()->get(), c.owner) << c.stored.value_or("(absent)");
  }
}

TEST_F(StoresTest, DeletingAFileRowCascadesToItsPartsAndChunks) {
  const auto path = dir_.path() / "resume.sqlite3";
  auto stores = open(path);
  ASSERT_TRUE(stores);
  auto& resume = *stores->resume;
  UploadJobRow job;
  job.project_prefix = "p";
  job.key = "p/a.bin";
  job.upload_id = "u";
  job.part_size = 8;
  job.total_size = 24;
  job.source_path = "/a.bin";
  auto id = run(resume.insert_job(job));
  ASSERT_TRUE(id);
  // Three parts of 8 bytes make up the total of 24. The checksums 0xFFFFFFF1 to 0xFFFFFFF3 exceed
  // the signed 32-bit range, so record_part has to accept such values.
  for (std::uint32_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(run(resume.record_part(*id, UploadPartRow{n, "etag", 0xFFFFFFF0u + n, 8, "completed"})));
  }
  ASSERT_EQ(run(resume.parts_of_job(*id))->size(), 3u);
  ASSERT_TRUE(run(resume.delete_job(*id)));
  EXPECT_TRUE(run(resume.parts_of_job(*id))->empty());
  EXPECT_EQ(query<int>(path, "SELECT COUNT(*) FROM upload_parts"), 0);

  auto& downloads = *stores->downloads;
  DownloadFileRow file;
  file.job_id = "job-1";
  file.prefix = "out/";
  file.key = "out/a.exr";
  file.local_path = "/d/a.exr";
  file.expected_size = 32;
  file.expected_etag = "e";
  auto file_id = run(downloads.insert_file(file));
  ASSERT_TRUE(file_id);
  // Four chunks starting at 0, 8, 16 and 24 cover the expected 32 bytes.
  for (std::uint32_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(run(downloads.seed_chunk(*file_id, DownloadChunkRow{i, i * 8, 8, std::nullopt, "pending"})));
  }
  // The file row is deleted with plain SQL, so no store method can remove the chunks; they go only
  // through the foreign key. SQLite enforces foreign keys per connection, so this also shows that
  // the store's own pool has them switched on.
  ASSERT_TRUE(downloads.pool()->run_blocking("delete file", [&](Conn& c) {
    auto& st = c.prepare("DELETE FROM download_files WHERE id = ?");
    st.bind(1, *file_id);
    st.exec();
  }));
  EXPECT_EQ(query<int>(path, "SELECT COUNT(*) FROM download_chunks"), 0);
}

}  // namespace
}  // namespace vlx::state
