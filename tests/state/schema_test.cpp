/*
 * Checks that the schema set-up builds the expected tables and indexes on a new SQLite file, that
 * constraints refuse bad rows, and that column additions stop at a real error. Each test opens a
 * pool on a file in its own temporary folder and runs apply_schema first, since the later
 * statements need the tables. Results are read back through the same pool with raw SQL, so the
 * assertions look at the database itself and not at a store's view of it.
 */
#include "state/schema.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/db.hpp"
#include "state_test_util.hpp"

namespace vlx::state {
namespace {

std::vector<std::string> names(Pool& pool, const std::string& type) {
  auto got = pool.run_blocking("names", [&](Conn& c) {
    // SQLite's own objects, such as the sqlite_sequence table and the automatic indexes behind
    // UNIQUE columns, carry the reserved prefix and are left out. The ordering lets callers
    // compare against a fixed sorted list.
    SQLite::Statement st(c.db(), "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name");
    st.bind(1, type);
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  });
  EXPECT_TRUE(got);
  // A failed read is already recorded as a test failure; the empty list lets the caller's
  // comparison run without dereferencing a missing value.
  return got ? *got : std::vector<std::string>{};
}

TEST(Schema, NewFileGetsEveryTableAndIndexInWalModeAndAgainChangesNothing) {
  TempDir dir;
  auto pool = Pool::open(dir.path() / "resume.sqlite3", Synchronous::Normal);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(apply_schema(**pool));

  EXPECT_EQ(names(**pool, "table"),
            (std::vector<std::string>{"app_settings", "auto_download_config", "auto_download_jobs", "bell_items",
                                      "dcc_installations", "download_chunks", "download_files", "download_jobs",
                                      "live_jobs", "notify_log", "plugin_install_ledger", "plugin_submit_inflight",
                                      "realtime_cursor", "render_submission_jobs", "transfers", "upload_jobs",
                                      "upload_parts", "upload_roots"}));
  EXPECT_EQ(names(**pool, "index"),
            (std::vector<std::string>{"idx_bell_items_at", "idx_dcc_installations_dcc", "idx_download_files_job_state",
                                      "idx_plugin_install_state", "idx_render_jobs_state", "idx_transfers_started_at",
                                      "idx_upload_roots_prefix"}));

  auto mode = (*pool)->run_blocking("mode", [](Conn& c) { return c.db().execAndGet("PRAGMA journal_mode").getString(); });
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "wal");

  auto version = [&] {
    // SQLite raises this counter on a schema change, so equal values before and after the second
    // apply_schema show that it altered no table or index.
    return (*pool)->run_blocking("version", [](Conn& c) { return c.db().execAndGet("PRAGMA schema_version").getInt(); });
  };
  auto before = version();
  ASSERT_TRUE(apply_schema(**pool));
  EXPECT_EQ(*version(), *before);
}

TEST(Schema, ConstraintsHold) {
  TempDir dir;
  auto pool = Pool::open(dir.path() / "resume.sqlite3", Synchronous::Normal);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(apply_schema(**pool));
  struct Case {
    const char* sql;
    bool ok;
  };
  const Case cases[] = {
      {"INSERT INTO realtime_cursor (id, since_seq) VALUES (1, 5)", true},
      {"INSERT INTO realtime_cursor (id, since_seq) VALUES (2, 5)", false},
      {"INSERT INTO auto_download_config (id) VALUES (1)", true},
      {"INSERT INTO auto_download_config (id) VALUES (2)", false},
      {"INSERT INTO bell_items (kind, text_key, at) VALUES ('app', 'k', 1)", true},
      {"INSERT INTO bell_items (kind, text_key, at) VALUES ('app', 'k', 2)", true},  // two NULL dedup keys
      {"INSERT INTO bell_items (kind, text_key, at, dedup_key) VALUES ('app', 'k', 3, 'd')", true},
      {"INSERT INTO bell_items (kind, text_key, at, dedup_key) VALUES ('app', 'k', 4, 'd')", false},
      // Foreign keys are enforced: a part needs its job row.
      {"INSERT INTO upload_parts (job_id, part_number, etag, crc32, size) VALUES (999, 1, 'e', 1, 1)", false},
  };
  // The cases share one database and run in order: the second insert with dedup key 'd' is refused
  // only because the one before it was kept.
  for (const auto& c : cases) {
    auto done = (*pool)->run_blocking("case", [&](Conn& conn) { conn.db().exec(c.sql); });
    EXPECT_EQ(done.has_value(), c.ok) << c.sql;
  }
}

TEST(Schema, ColumnAdditionsPassOverPresentColumnsAndReportOtherFailures) {
  TempDir dir;
  auto pool = Pool::open(dir.path() / "resume.sqlite3", Synchronous::Normal);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(apply_schema(**pool));
  EXPECT_FALSE(add_columns(**pool, {"ALTER TABLE bell_items ADD COLUMN owner INTEGER",
                                    "ALTER TABLE transfers ADD COLUMN owner_id TEXT"}));

  // After the call above, bell_items certainly has owner, so the first statement meets a duplicate
  // column and is passed over. The second stops the run, and the third must not be reached.
  auto failed = add_columns(**pool, {"ALTER TABLE bell_items ADD COLUMN owner INTEGER",
                                     "ALTER TABLE no_such ADD COLUMN x TEXT",
                                     "ALTER TABLE bell_items ADD COLUMN never_tried TEXT"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->statement, "ALTER TABLE no_such ADD COLUMN x TEXT");
  EXPECT_EQ(failed->error.chain(), "no such table: no_such");
  auto tried = (*pool)->run_blocking("cols", [](Conn& c) {
    return c.db().execAndGet("SELECT COUNT(*) FROM pragma_table_info('bell_items') WHERE name = 'never_tried'").getInt();
  });
  EXPECT_EQ(*tried, 0);
}

}  // namespace
}  // namespace vlx::state
