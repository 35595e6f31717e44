/*
 * Creates the tables and indexes of the local SQLite file and adds columns that an existing table
 * may lack. TransfersStore::open, for one, runs apply_schema on its pool first and then
 * add_columns with its own ALTER TABLE statements; in the other order, an ALTER on a new file
 * would meet a table that does not exist yet. Both are plain calls, not coroutines, and hand back
 * the outcome as a value. No schema version is recorded here: what is left to do shows when the
 * statements run again.
 */
#include "state/schema.hpp"

#include <exception>

namespace vlx::state {

// CREATE TABLE IF NOT EXISTS looks only at the table name, so a column added here reaches new
// files alone; a file that already has the table also needs an ALTER TABLE passed to add_columns.
// WAL stays with the file, while foreign_keys holds just for the connection that ran it and is
// ignored inside a transaction; without it the ON DELETE CASCADE clauses do nothing. CHECK (id =
// 1) limits realtime_cursor and auto_download_config to a single row. bell_items.dedup_key is
// UNIQUE but may be NULL, and SQLite lets many NULLs coexist, so only rows with a key collide.
const std::string_view kSchemaSql = R"sql(PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS upload_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_prefix TEXT NOT NULL,
  key TEXT NOT NULL UNIQUE,
  upload_id TEXT NOT NULL,
  part_size INTEGER NOT NULL,
  total_size INTEGER NOT NULL,
  full_object_crc INTEGER,
  source_path TEXT NOT NULL,
  source_size INTEGER NOT NULL,
  source_mtime INTEGER NOT NULL,
  sts_expiry INTEGER,
  state TEXT NOT NULL DEFAULT 'uploading',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);

CREATE TABLE IF NOT EXISTS upload_roots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_prefix TEXT NOT NULL,
  source_path TEXT NOT NULL,
  rel TEXT NOT NULL,
  size INTEGER NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE(project_prefix, rel)
);
CREATE INDEX IF NOT EXISTS idx_upload_roots_prefix ON upload_roots(project_prefix);

CREATE TABLE IF NOT EXISTS upload_parts (
  job_id INTEGER NOT NULL,
  part_number INTEGER NOT NULL,
  etag TEXT NOT NULL,
  crc32 INTEGER NOT NULL,
  size INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'completed',
  PRIMARY KEY (job_id, part_number),
  FOREIGN KEY (job_id) REFERENCES upload_jobs(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS download_jobs (
  job_id TEXT PRIMARY KEY,
  prefix TEXT NOT NULL,
  dest_root TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS download_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL,
  prefix TEXT NOT NULL,
  key TEXT NOT NULL,
  local_path TEXT NOT NULL,
  expected_size INTEGER NOT NULL,
  expected_etag TEXT NOT NULL,
  expected_crc32 TEXT,
  checksum_kind TEXT NOT NULL DEFAULT 'unknown',
  bytes_done INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'pending',
  is_ranged INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  updated_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE(job_id, key)
);
CREATE INDEX IF NOT EXISTS idx_download_files_job_state ON download_files(job_id, state);

CREATE TABLE IF NOT EXISTS download_chunks (
  file_id INTEGER NOT NULL,
  chunk_index INTEGER NOT NULL,
  offset INTEGER NOT NULL,
  length INTEGER NOT NULL,
  crc32 INTEGER,
  state TEXT NOT NULL DEFAULT 'pending',
  PRIMARY KEY (file_id, chunk_index),
  FOREIGN KEY (file_id) REFERENCES download_files(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS render_submission_jobs (
  job_id TEXT PRIMARY KEY,
  idempotency_key TEXT NOT NULL UNIQUE,
  dcc TEXT NOT NULL,
  space_prefix TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  package_job_id TEXT,
  state TEXT NOT NULL DEFAULT 'pending',
  backend_job_id INTEGER,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0,
  owner_user_id INTEGER
);
CREATE INDEX IF NOT EXISTS idx_render_jobs_state ON render_submission_jobs(state);

CREATE TABLE IF NOT EXISTS plugin_submit_inflight (
  sid TEXT PRIMARY KEY,
  scene_name TEXT NOT NULL,
  client_id TEXT,
  sid_derived INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 1,
  last_error TEXT,
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0,
  owner_user_id INTEGER,
  owner_space_prefix TEXT,
  queue_mark INTEGER
);

CREATE TABLE IF NOT EXISTS dcc_installations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  dcc TEXT NOT NULL,
  version TEXT NOT NULL,
  install_path TEXT NOT NULL,
  executable TEXT,
  os TEXT NOT NULL,
  source_tier TEXT NOT NULL,
  renderers_json TEXT NOT NULL DEFAULT '[]',
  active_renderer TEXT,
  is_supported INTEGER NOT NULL DEFAULT 0,
  detected_at INTEGER NOT NULL DEFAULT 0,
  raw_version TEXT NOT NULL DEFAULT '',
  last_seen_at INTEGER NOT NULL DEFAULT 0,
  miss_count INTEGER NOT NULL DEFAULT 0,
  hidden INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  managed INTEGER NOT NULL DEFAULT 1,
  UNIQUE(dcc, version, install_path)
);
CREATE INDEX IF NOT EXISTS idx_dcc_installations_dcc ON dcc_installations(dcc);

CREATE TABLE IF NOT EXISTS plugin_install_ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  dcc TEXT NOT NULL,
  dcc_version TEXT NOT NULL,
  plugin_version TEXT NOT NULL,
  target_dir TEXT NOT NULL,
  staging_path TEXT,
  backup_path TEXT,
  state TEXT NOT NULL DEFAULT 'planned',
  marker_json TEXT,
  last_error TEXT,
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE(dcc, dcc_version, target_dir)
);
CREATE INDEX IF NOT EXISTS idx_plugin_install_state ON plugin_install_ledger(state);

CREATE TABLE IF NOT EXISTS live_jobs (
  backend_job_id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL,
  status TEXT NOT NULL,
  percent REAL NOT NULL DEFAULT 0,
  frame INTEGER NOT NULL DEFAULT 0,
  total_frames INTEGER NOT NULL DEFAULT 0,
  message TEXT,
  last_applied_seq INTEGER NOT NULL DEFAULT 0,
  ts INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS realtime_cursor (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  since_seq INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS auto_download_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enabled INTEGER NOT NULL DEFAULT 0,
  dest_folder TEXT,
  mode TEXT NOT NULL DEFAULT 'ticked'
);

CREATE TABLE IF NOT EXISTS auto_download_jobs (
  backend_job_id INTEGER PRIMARY KEY,
  opted_in INTEGER NOT NULL DEFAULT 0,
  last_listed_at INTEGER NOT NULL DEFAULT 0,
  folder_name TEXT,
  opted_out INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS transfers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  label TEXT,
  job_id INTEGER,
  prefix TEXT,
  dest TEXT,
  bytes_total INTEGER NOT NULL DEFAULT 0,
  bytes_done INTEGER NOT NULL DEFAULT 0,
  files_total INTEGER NOT NULL DEFAULT 0,
  files_done INTEGER NOT NULL DEFAULT 0,
  files_failed INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  paused INTEGER NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  last_error TEXT,
  target TEXT,
  guide_seen INTEGER NOT NULL DEFAULT 0,
  entries_json TEXT,
  engine_id TEXT,
  backend_job_id INTEGER,
  reason_code TEXT,
  updated_at INTEGER,
  owner_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_transfers_started_at ON transfers(started_at);

CREATE TABLE IF NOT EXISTS bell_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  job_id INTEGER,
  scene TEXT,
  text_key TEXT NOT NULL,
  params_json TEXT,
  at INTEGER NOT NULL,
  read INTEGER NOT NULL DEFAULT 0,
  dedup_key TEXT UNIQUE,
  owner INTEGER
);
CREATE INDEX IF NOT EXISTS idx_bell_items_at ON bell_items(at);

CREATE TABLE IF NOT EXISTS notify_log (
  day TEXT NOT NULL,
  kind TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, kind)
);
)sql";

// The statements run from top to bottom and the first failure stops the batch. A later run passes
// over whatever already exists and goes on from there.
Status apply_schema(Pool& pool) {
  // The text is copied into a std::string because a string_view promises no terminating null. A
  // failing statement throws out of this lambda.
  return pool.run_blocking("apply schema", [](Conn& conn) { conn.db().exec(std::string(kSchemaSql)); });
}

// Runs the statements one by one, each in its own pool call. An empty result means success, so a
// value here means failure. The first real failure ends the loop; columns added before it stay,
// and the next run meets them as duplicates. The views must stay valid for the whole call, which
// string literals do.
std::optional<ColumnAdditionFailure> add_columns(Pool& pool, const std::vector<std::string_view>& statements) {
  for (std::string_view statement : statements) {
    // The database's own text is kept bare (no label) so each store can word its failure row itself.
    Status done = pool.run_blocking("add column", [statement](Conn& conn) -> Status {
      // SQLiteCpp reports an SQL error by throwing. It becomes a Status here, because the check
      // after the call needs the message text to recognise a duplicate column.
      try {
        conn.db().exec(std::string(statement));
      } catch (const std::exception& e) {
        return fail(e.what());
      }
      return {};
    });
    // Success means the table lacked this column until now.
    if (done) continue;
    // SQLite has no ADD COLUMN IF NOT EXISTS, so an existing column shows up as an error that is
    // told apart by its text. On a new file transfers already has engine_id, so adding it fails
    // with "duplicate column name: engine_id" and the loop goes on. A missing table gives other
    // text and falls through to the failure.
    if (done.error().chain().find("duplicate column name") != std::string::npos) continue;
    // The statement is copied into a std::string, so the failure does not depend on the caller's
    // views.
    return ColumnAdditionFailure{std::string(statement), std::move(done.error())};
  }
  return std::nullopt;
}

}  // namespace vlx::state
