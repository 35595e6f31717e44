/*
 * Keeps the progress of downloads in SQLite tables for jobs, files and chunks, so that a restarted
 * client can tell what is left to fetch and what to check again. A public method packs its
 * arguments into a function or a bound statement that runs as a pool job on a connection, and its
 * coroutine hands back the result. Writes that must stand or fall together run inside
 * `in_transaction`, made of labelled steps that stop at the first failure. The re-verify
 * selections join the stored stamps with the in-memory settled set, which is shared with pool
 * threads under its mutex. A file's row must exist before its chunks are seeded, since chunks are
 * tied to it by id.
 */
#include "state/download_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "state/clock.hpp"
#include "state/row_io.hpp"

namespace vlx::state {

namespace {

using namespace row_io;

// The conflict branch names just two columns, so a repeated call for a known job moves its prefix
// and folder and leaves `created_at` and the job's file rows untouched.
const std::string kUpsertJob =
    R"(INSERT INTO download_jobs (job_id,prefix,dest_root,created_at) VALUES (?,?,?,0)
             ON CONFLICT(job_id) DO UPDATE SET prefix=excluded.prefix, dest_root=excluded.dest_root)";
const std::string kSelectJob = "SELECT prefix, dest_root FROM download_jobs WHERE job_id = ?";
// Chunk rows carry no job id, so they are found through the job's file rows; this must run while
// those rows still exist.
const std::string kResetJobChunks =
    "DELETE FROM download_chunks WHERE file_id IN (SELECT id FROM download_files WHERE job_id = ?)";
const std::string kResetJobFiles = "DELETE FROM download_files WHERE job_id = ?";
// The join gives one row per matching file, so a job with 500 unfinished files would come back 500
// times without DISTINCT. A job without files, or with none in these three states, is not
// answered.
const std::string kJobsWithPending = R"(SELECT DISTINCT j.job_id, j.prefix, j.dest_root
             FROM download_jobs j JOIN download_files f ON f.job_id = j.job_id
             WHERE f.state IN ('pending','in_progress','verifying') ORDER BY j.job_id)";
// The floor is compared with each file's own stamp, so one recent done file is enough to bring in
// its job, even when its other files are unfinished.
const std::string kJobsWithRecentDone = R"(SELECT DISTINCT j.job_id, j.prefix, j.dest_root
             FROM download_jobs j JOIN download_files f ON f.job_id = j.job_id
             WHERE f.state = 'done' AND f.updated_at >= ? ORDER BY j.job_id)";
const std::string kFileByKey = "SELECT * FROM download_files WHERE job_id = ? AND key = ?";
// A plain insert: unlike the planned inserts below it does not skip a row that is already there,
// which is why `insert_file` looks the key up first.
const std::string kInsertFile = R"(INSERT INTO download_files
             (job_id,prefix,key,local_path,expected_size,expected_etag,expected_crc32,checksum_kind,bytes_done,state,is_ranged,last_error,updated_at)
             VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?))";
// A planned file that has a row already keeps it as it is, with its state and progress.
const std::string kInsertPlannedFile = R"(INSERT OR IGNORE INTO download_files
             (job_id,prefix,key,local_path,expected_size,expected_etag,is_ranged)
             VALUES (?,?,?,?,?,?,?) RETURNING id, key)";
// Planned rows go in this many to a statement, each new row answered as stored.
constexpr std::size_t kPlannedPerStatement = 64;
// Built once, for full batches only; the row count is fixed in the text, so a shorter remainder
// goes through the single-row statement.
const std::string kInsertPlannedFiles = [] {
  std::string sql = R"(INSERT OR IGNORE INTO download_files
             (job_id,prefix,key,local_path,expected_size,expected_etag,is_ranged) VALUES )";
  // Seven parameters a row give 64 * 7 = 448 in one statement. The number seven is shared with
  // `bind_planned` and with the offset in `insert_planned_rows`; a new column has to be added in
  // all three.
  for (std::size_t i = 0; i < kPlannedPerStatement; ++i) sql += i == 0 ? "(?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?)";
  return sql + " RETURNING id, key";
}();
const std::string kResetFileChunks = "DELETE FROM download_chunks WHERE file_id = ?";
// Puts back what belonged to the earlier attempt but leaves `updated_at` alone. The old stamp does
// no harm while the row is pending, because the queries that compare stamps also ask for state
// 'done'.
const std::string kResetFile =
    R"(UPDATE download_files SET local_path = ?, expected_size = ?, expected_etag = ?,
               is_ranged = ?, expected_crc32 = NULL, checksum_kind = 'unknown', bytes_done = 0,
               state = 'pending', last_error = NULL
             WHERE id = ?)";
const std::string kFilesOfJob = "SELECT * FROM download_files WHERE job_id = ? ORDER BY id";
// The folder is matched as plain text against the job's stored `dest_root`, so another spelling of
// the same path, such as one with a trailing slash, finds nothing.
const std::string kDoneFilesInFolder =
    R"(SELECT f.* FROM download_files f JOIN download_jobs j ON j.job_id = f.job_id
             WHERE j.dest_root = ? AND f.state = 'done' ORDER BY f.id)";
// The state is bound twice, once to store and once to decide on the stamp. Moving a done file to
// another state keeps its old stamp; setting 'done' again renews it.
const std::string kSetFileState = R"(UPDATE download_files SET state = ?,
             updated_at = CASE WHEN ? = 'done' THEN ? ELSE updated_at END WHERE id = ?)";
const std::string kSetFileError = "UPDATE download_files SET last_error = ? WHERE id = ?";
const std::string kSetBytesDone = "UPDATE download_files SET bytes_done = ? WHERE id = ?";
const std::string kSetChecksum =
    "UPDATE download_files SET checksum_kind = ?, expected_crc32 = ? WHERE id = ?";
// NULL stands for "leave as it is", so this statement cannot clear an error or a state. The CRC
// needs a CASE on the kind instead of COALESCE, because NULL is a real value there: a kind without
// a CRC must wipe the old one. With no state given, `NULL = 'done'` is not true and the stamp
// stays.
const std::string kUpdateFile = R"(UPDATE download_files SET state = COALESCE(?, state),
             updated_at = CASE WHEN ? = 'done' THEN ? ELSE updated_at END,
             bytes_done = COALESCE(?, bytes_done),
             checksum_kind = COALESCE(?, checksum_kind),
             expected_crc32 = CASE WHEN ? IS NULL THEN expected_crc32 ELSE ? END,
             last_error = COALESCE(?, last_error) WHERE id = ?)";
// Two limits apply: an absolute floor, and a window behind the job's newest done file. With the
// newest at 100000 and a window of 600, a file stamped 99400 is taken and one stamped 99399 is
// not. `updated_at > 0` keeps out rows never stamped.
const std::string kReverify = R"(SELECT job_id, key, local_path, updated_at FROM download_files
             WHERE job_id = ? AND state = 'done' AND updated_at > 0 AND updated_at >= ?
               AND updated_at >= (SELECT MAX(updated_at) FROM download_files
                                  WHERE job_id = ? AND state = 'done') - ?)";
// The inner query is tied to the outer row's job, so an old job in the same folder is not measured
// against a newer job's last file. The folder is bound once here, where the job query above binds
// its scope twice.
const std::string kReverifyInFolder = R"(SELECT f.job_id, f.key, f.local_path, f.updated_at
             FROM download_files f JOIN download_jobs j ON j.job_id = f.job_id
             WHERE j.dest_root = ? AND f.state = 'done' AND f.updated_at > 0 AND f.updated_at >= ?
               AND f.updated_at >= (SELECT MAX(g.updated_at) FROM download_files g
                                    WHERE g.job_id = f.job_id AND g.state = 'done') - ?)";
const std::string kChunksOfFile =
    R"(SELECT chunk_index,offset,length,crc32,state FROM download_chunks WHERE file_id = ? ORDER BY chunk_index)";
// Ignoring a conflict lets a resumed download seed its whole chunk list again without losing the
// chunks already recorded as done.
const std::string kSeedChunk =
    R"(INSERT OR IGNORE INTO download_chunks (file_id,chunk_index,offset,length,crc32,state)
             VALUES (?,?,?,?,?,?))";
// The CRC is overwritten even when none is given, so recording a chunk again without one clears
// the earlier value.
const std::string kRecordChunkDone =
    "UPDATE download_chunks SET state = 'done', crc32 = ? WHERE file_id = ? AND chunk_index = ?";
const std::string kResetChunk =
    "UPDATE download_chunks SET state = 'pending', crc32 = NULL WHERE file_id = ? AND chunk_index = ?";
const std::string kResetChunks =
    "UPDATE download_chunks SET state = 'pending', crc32 = NULL WHERE file_id = ?";

// Columns are fetched by name, so any query passed here must deliver them all under their plain
// names; `SELECT *` and `f.*` do. The statement must already stand on a row.
DownloadFileRow read_file(const SQLite::Statement& st) {
  DownloadFileRow row;
  row.id = get_i64(st, "id");
  row.job_id = get_text(st, "job_id");
  row.prefix = get_text(st, "prefix");
  row.key = get_text(st, "key");
  row.local_path = get_text(st, "local_path");
  row.expected_size = get_i64(st, "expected_size");
  row.expected_etag = get_text(st, "expected_etag");
  row.expected_crc32 = get_opt_text(st, "expected_crc32");
  row.checksum_kind = get_text(st, "checksum_kind");
  row.bytes_done = get_i64(st, "bytes_done");
  row.state = get_text(st, "state");
  row.is_ranged = get_bool(st, "is_ranged");
  row.last_error = get_opt_text(st, "last_error");
  row.updated_at = get_i64(st, "updated_at");
  return row;
}

DownloadJobRow read_job(const SQLite::Statement& st) {
  return DownloadJobRow{
      .job_id = get_text(st, "job_id"),
      .prefix = get_text(st, "prefix"),
      .dest_root = get_text(st, "dest_root"),
  };
}

// The CRC is optional because it is NULL for a chunk not yet done and for one recorded without a
// CRC.
DownloadChunkRow read_chunk(const SQLite::Statement& st) {
  return DownloadChunkRow{
      .chunk_index = get_u32(st, "chunk_index"),
      .offset = get_i64(st, "offset"),
      .length = get_i64(st, "length"),
      .crc32 = get_opt_u32(st, "crc32"),
      .state = get_text(st, "state"),
  };
}

// Runs the statement to its end and copies the rows out, so nothing in the result depends on the
// statement afterwards. No match gives an empty vector, not an error.
std::vector<DownloadFileRow> read_files(SQLite::Statement& st) {
  std::vector<DownloadFileRow> rows;
  while (st.executeStep()) rows.push_back(read_file(st));
  return rows;
}

std::vector<DownloadJobRow> read_jobs(SQLite::Statement& st) {
  std::vector<DownloadJobRow> rows;
  while (st.executeStep()) rows.push_back(read_job(st));
  return rows;
}

// Whether the file on disk is still the one this client marked done at `updated_at`: it exists, its
// modification time can be read, and it was not changed more than MTIME_SLACK seconds after the stamp. A time
// before 1970 cannot be compared and keeps the file.
bool unchanged_since(const std::string& path, std::int64_t updated_at) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Only whole seconds are compared, the precision in which the stamp is stored.
  const std::int64_t mtime = info.st_mtim.tv_sec;
  if (mtime < 0) return true;
  // For a stamp of 1000, a modification time of 1002 still passes and 1003 does not. Older times
  // pass too, so this notices later changes but not a file swapped for one with an earlier date. A
  // row never stamped, at 0, fails for any file with a present-day time.
  return mtime <= updated_at + MTIME_SLACK;
}

struct Candidate {
  ReverifyFile file;
  std::int64_t updated_at = 0;
};

std::int64_t now_secs() { return static_cast<std::int64_t>(now_unix_secs()); }

// The plan's "pending" rows, inside the caller's transaction; rows already stored stay as they are.
void bind_planned(SQLite::Statement& st, int first, const DownloadFileRow& file) {
  // The order follows the column list of both planned inserts. `first` is the 1-based index of the
  // row's first parameter, which lets one function serve the single statement and each row of a
  // batch.
  bind_text(st, first, file.job_id);
  bind_text(st, first + 1, file.prefix);
  bind_text(st, first + 2, file.key);
  bind_text(st, first + 3, file.local_path);
  bind_i64(st, first + 4, file.expected_size);
  bind_text(st, first + 5, file.expected_etag);
  bind_bool(st, first + 6, file.is_ranged);
}

// A planned row as the insert of `files[from, from + count)` stored it: the one of the answered key, with the
// answered id and the columns' defaults (which the row type shares).
void add_inserted(const SQLite::Statement& st, const std::vector<DownloadFileRow>& files, std::size_t from,
                  std::size_t count, std::size_t answered, std::vector<DownloadFileRow>& out) {
  // The columns are read by position, so they rely on `RETURNING id, key` keeping that order.
  const std::int64_t id = st.getColumn(0).getInt64();
  const std::string key = st.getColumn(1).getString();
  // The answers come in the order of the values as a rule; any other order is searched.
  std::size_t i = from + std::min(answered, count - 1);
  // Ignored rows give no answer, which shifts the later ones. With a, b, c planned and b already
  // stored, the answers are a and c: the second answer guesses index 1, finds b, and the search
  // from the start of the batch finds c at index 2.
  if (files[i].key != key) {
    i = from;
    while (i < from + count && files[i].key != key) ++i;
    // An answer that matches no planned key is dropped; the result is then shorter than the plan,
    // and `upsert_job_with_planned_files` reads the rows from the table instead.
    if (i == from + count) return;
  }
  // The copy also carries fields the insert does not bind, such as state and checksum, so the
  // plan's rows must hold the defaults there to match what was stored.
  DownloadFileRow row = files[i];
  row.id = id;
  out.push_back(std::move(row));
}

// Inserts the rows that are new; with `inserted`, the new rows as stored are added to it.
Status insert_planned_rows(Conn& conn, const std::vector<DownloadFileRow>& files,
                           std::vector<DownloadFileRow>* inserted = nullptr) {
  // Both loops share this position. A plan of 150 files goes in as two batches of 64, then 22
  // single inserts starting at index 128.
  std::size_t at = 0;
  for (; at + kPlannedPerStatement <= files.size(); at += kPlannedPerStatement) {
    auto batch = step("insert planned download_files", [&] {
      auto& st = conn.prepare(kInsertPlannedFiles);
      for (std::size_t i = 0; i < kPlannedPerStatement; ++i) {
        // SQLite parameters count from 1, so row 0 starts at 1, row 1 at 8 and row 63 at 442,
        // ending at 448.
        bind_planned(st, static_cast<int>(7 * i + 1), files[at + i]);
      }
      // The statement returns rows, so it is stepped until it is finished even when the caller
      // wants none of them.
      for (std::size_t answered = 0; st.executeStep(); ++answered) {
        if (inserted) add_inserted(st, files, at, kPlannedPerStatement, answered, *inserted);
      }
    });
    // Returned at once so that the caller's transaction sees the failure; this function opens no
    // transaction of its own.
    if (!batch) return batch;
  }
  for (; at < files.size(); ++at) {
    auto one = step("insert planned download_file", [&] {
      auto& st = conn.prepare(kInsertPlannedFile);
      bind_planned(st, 1, files[at]);
      while (st.executeStep()) {
        if (inserted) add_inserted(st, files, at, 1, 0, *inserted);
      }
    });
    if (!one) return one;
  }
  return Status{};
}

}  // namespace

// The schema is applied before a store exists, so a caller never gets one whose tables failed to
// be set up. The constructor is private, which rules out `make_shared` and calls for the explicit
// `new`.
Task<Result<std::shared_ptr<DownloadStore>>> DownloadStore::open(std::filesystem::path db_path) {
  auto pool = Pool::open(db_path, Synchronous::Normal);
  if (!pool) co_return tl::unexpected(std::move(pool.error()));
  if (auto schema = apply_schema(**pool); !schema) co_return tl::unexpected(std::move(schema.error()));
  co_return std::shared_ptr<DownloadStore>(new DownloadStore(std::move(*pool)));
}

// ---- jobs ----

Task<Status> DownloadStore::upsert_job(std::string job_id, std::string prefix, std::string dest_root) {
  co_return co_await exec(*pool_, "upsert download_job", kUpsertJob, std::move(job_id), std::move(prefix),
                          std::move(dest_root));
}

Task<Result<std::optional<std::pair<std::string, std::string>>>> DownloadStore::job(std::string job_id) {
  auto select = [job_id =
                     std::move(job_id)](Conn& conn) -> std::optional<std::pair<std::string, std::string>> {
    auto& st = conn.prepare(kSelectJob);
    bind_text(st, 1, job_id);
    // An unknown job is an empty optional inside a successful result; the error side is left for
    // database failures.
    if (!st.executeStep()) return std::nullopt;
    return std::pair{get_text(st, "prefix"), get_text(st, "dest_root")};
  };
  co_return co_await pool_->run("select download_job", std::move(select));
}

Task<Status> DownloadStore::reset_job_files(std::string job_id) {
  auto reset = [job_id = std::move(job_id)](Conn& conn) -> Status {
    return in_transaction(conn, "begin reset_job_files", "commit reset_job_files", [&]() -> Status {
      // The chunks go first: their delete looks up file ids in `download_files` and would match
      // nothing once the file rows are gone.
      auto chunks = step("reset job chunks", [&] {
        auto& st = conn.prepare(kResetJobChunks);
        bind_text(st, 1, job_id);
        st.exec();
      });
      if (!chunks) return chunks;
      return step("reset job files", [&] {
        auto& st = conn.prepare(kResetJobFiles);
        bind_text(st, 1, job_id);
        st.exec();
      });
    });
  };
  co_return co_await pool_->run("begin reset_job_files", std::move(reset));
}

Task<Result<std::vector<DownloadJobRow>>> DownloadStore::jobs_with_pending() {
  auto select = [](Conn& conn) { return read_jobs(conn.prepare(kJobsWithPending)); };
  co_return co_await pool_->run("select jobs_with_pending", std::move(select));
}

Task<Result<std::vector<DownloadJobRow>>> DownloadStore::jobs_with_recent_done(std::int64_t since) {
  // Files that were never stamped hold updated_at 0; a floor of 1 keeps them out whatever the caller passes.
  auto select = [since = std::max<std::int64_t>(since, 1)](Conn& conn) {
    auto& st = conn.prepare(kJobsWithRecentDone);
    bind_i64(st, 1, since);
    return read_jobs(st);
  };
  co_return co_await pool_->run("select jobs_with_recent_done", std::move(select));
}

// ---- files ----

Task<Result<std::optional<DownloadFileRow>>> DownloadStore::file_by_key(std::string job_id, std::string key) {
  auto select = [job_id = std::move(job_id),
                 key = std::move(key)](Conn& conn) -> std::optional<DownloadFileRow> {
    auto& st = conn.prepare(kFileByKey);
    bind_text(st, 1, job_id);
    bind_text(st, 2, key);
    if (!st.executeStep()) return std::nullopt;
    return read_file(st);
  };
  co_return co_await pool_->run("select download_file", std::move(select));
}

Task<Result<std::int64_t>> DownloadStore::insert_file(DownloadFileRow file) {
  // For a known key the caller gets the stored id and the rest of `file` is ignored; changing a
  // stored row's size, path or ETag takes `reset_file`.
  auto existing = co_await file_by_key(file.job_id, file.key);
  if (!existing) co_return tl::unexpected(std::move(existing.error()));
  if (*existing) {
    if (!(*existing)->id) co_return fail("existing download_file missing id");
    co_return *(*existing)->id;
  }
  auto insert = [file = std::move(file)](Conn& conn) {
    auto& st = conn.prepare(kInsertFile);
    bind_text(st, 1, file.job_id);
    bind_text(st, 2, file.prefix);
    bind_text(st, 3, file.key);
    bind_text(st, 4, file.local_path);
    bind_i64(st, 5, file.expected_size);
    bind_text(st, 6, file.expected_etag);
    bind_opt_text(st, 7, file.expected_crc32);
    bind_text(st, 8, file.checksum_kind);
    bind_i64(st, 9, file.bytes_done);
    bind_text(st, 10, file.state);
    bind_bool(st, 11, file.is_ranged);
    bind_opt_text(st, 12, file.last_error);
    // The stamp starts at 0 whatever `file` says, even for a row inserted as done;
    // `set_file_state` and `update_files` are the writes that set it.
    bind_i64(st, 13, 0);
    st.exec();
    // SQLite keeps the last row id per connection, so it is read in the same job and on the same
    // connection as the insert.
    return conn.db().getLastInsertRowid();
  };
  co_return co_await pool_->run("insert download_file", std::move(insert));
}

Task<Result<std::vector<DownloadFileRow>>> DownloadStore::upsert_job_with_planned_files(
    std::string job_id, std::string prefix, std::string dest_root, std::vector<DownloadFileRow> files) {
  auto write = [job_id = std::move(job_id), prefix = std::move(prefix), dest_root = std::move(dest_root),
                files = std::move(files)](Conn& conn) -> Result<std::vector<DownloadFileRow>> {
    // Lives outside the transaction's function, which fills it by reference, so the rows are still
    // there once the transaction has ended.
    std::vector<DownloadFileRow> rows;
    rows.reserve(files.size());
    auto written = in_transaction(
        conn, "begin upsert_job_with_planned_files", "commit upsert_job_with_planned_files", [&]() -> Status {
          auto job = step("upsert download_job", [&] {
            auto& st = conn.prepare(kUpsertJob);
            bind_text(st, 1, job_id);
            bind_text(st, 2, prefix);
            bind_text(st, 3, dest_root);
            st.exec();
          });
          if (!job) return job;
          if (auto inserted = insert_planned_rows(conn, files, &rows); !inserted) return inserted;
          // Rows stored before (a resumed or repeated job): every row of the job is read as it stands.
          if (rows.size() == files.size()) return Status{};
          // Also reached when the plan names a key twice: the second copy is ignored, fewer rows
          // are answered than planned, and the full read replaces the partial list. It runs inside
          // the transaction and so sees the rows just inserted.
          return step("select download_files", [&] {
            auto& st = conn.prepare(kFilesOfJob);
            bind_text(st, 1, job_id);
            rows = read_files(st);
          });
        });
    // The collected rows are handed out only after the transaction has reported success; otherwise
    // they are dropped, as their ids may belong to nothing.
    if (!written) return tl::unexpected(std::move(written.error()));
    return rows;
  };
  co_return co_await pool_->run("upsert_job_with_planned_files", std::move(write));
}

Task<Status> DownloadStore::insert_planned_files(std::vector<DownloadFileRow> files) {
  // Nothing to write, so no pool job and no transaction are started.
  if (files.empty()) co_return Status{};
  auto insert = [files = std::move(files)](Conn& conn) -> Status {
    return in_transaction(conn, "begin insert_planned_files", "commit insert_planned_files",
                          [&]() -> Status { return insert_planned_rows(conn, files); });
  };
  co_return co_await pool_->run("begin insert_planned_files", std::move(insert));
}

Task<Status> DownloadStore::reset_file(std::int64_t id, std::string local_path, std::int64_t expected_size,
                                       std::string expected_etag, bool is_ranged) {
  auto reset = [id, local_path = std::move(local_path), expected_size,
                expected_etag = std::move(expected_etag), is_ranged](Conn& conn) -> Status {
    return in_transaction(conn, "begin reset_file", "commit reset_file", [&]() -> Status {
      // Old chunks are deleted rather than set to pending, because a new size or range mode can
      // change their number and bounds, and `seed_chunk` would keep any stale row with the same
      // index.
      auto chunks = step("reset file chunks", [&] {
        auto& st = conn.prepare(kResetFileChunks);
        bind_i64(st, 1, id);
        st.exec();
      });
      if (!chunks) return chunks;
      return step("reset download_file", [&] {
        auto& st = conn.prepare(kResetFile);
        bind_text(st, 1, local_path);
        bind_i64(st, 2, expected_size);
        bind_text(st, 3, expected_etag);
        bind_bool(st, 4, is_ranged);
        bind_i64(st, 5, id);
        st.exec();
      });
    });
  };
  co_return co_await pool_->run("begin reset_file", std::move(reset));
}

Task<Result<std::vector<DownloadFileRow>>> DownloadStore::files_of_job(std::string job_id) {
  auto select = [job_id = std::move(job_id)](Conn& conn) {
    auto& st = conn.prepare(kFilesOfJob);
    bind_text(st, 1, job_id);
    return read_files(st);
  };
  co_return co_await pool_->run("select download_files", std::move(select));
}

Task<Result<std::vector<DownloadFileRow>>> DownloadStore::done_files_in_folder(std::string dest_root) {
  auto select = [dest_root = std::move(dest_root)](Conn& conn) {
    auto& st = conn.prepare(kDoneFilesInFolder);
    bind_text(st, 1, dest_root);
    return read_files(st);
  };
  co_return co_await pool_->run("select done download_files in a folder", std::move(select));
}

Task<Status> DownloadStore::set_file_state(std::int64_t id, std::string state) {
  // The clock is read on every call, but the statement uses the time only for 'done'. The state is
  // passed twice by copy, since moving it once would leave nothing for the second parameter.
  co_return co_await exec(*pool_, "update download_file state", kSetFileState, state, state, now_secs(), id);
}

Task<Status> DownloadStore::set_file_error(std::int64_t id, std::string last_error) {
  co_return co_await exec(*pool_, "update last_error", kSetFileError, std::move(last_error), id);
}

Task<Status> DownloadStore::set_bytes_done(std::int64_t id, std::int64_t bytes_done) {
  co_return co_await exec(*pool_, "update bytes_done", kSetBytesDone, bytes_done, id);
}

Task<Status> DownloadStore::update_files(std::vector<std::pair<std::int64_t, DownloadFileUpdate>> updates) {
  if (updates.empty()) co_return Status{};
  // One time is taken for the whole batch, before it is queued, so files marked done together
  // share the same stamp.
  auto write = [updates = std::move(updates), now = now_secs()](Conn& conn) -> Status {
    return in_transaction(conn, "begin update download_files", "commit update download_files", [&]() -> Status {
      for (const auto& [id, update] : updates) {
        std::optional<std::string> kind;
        std::optional<std::string> value;
        // An absent checksum leaves kind and value NULL and changes neither column. A kind without
        // a value stores the kind and clears the CRC; a kind with a value stores both.
        if (update.checksum) {
          kind = update.checksum->first;
          value = update.checksum->second;
        }
        auto done = step("update download_file", [&] {
          auto& st = conn.prepare(kUpdateFile);
          // The order mirrors the nine parameters of the statement: state and kind appear twice,
          // once as a value and once as a condition.
          bind_all(st, update.state, update.state, now, update.bytes_done, kind, kind, value, update.last_error, id);
          st.exec();
        });
        if (!done) return done;
      }
      return {};
    });
  };
  co_return co_await pool_->run("update download_files", std::move(write));
}

Task<Status> DownloadStore::set_checksum(std::int64_t id, std::string checksum_kind,
                                         std::optional<std::string> expected_crc32) {
  // Both columns are written as given, so passing no CRC clears the stored one.
  co_return co_await exec(*pool_, "update checksum", kSetChecksum, std::move(checksum_kind), std::move(expected_crc32),
                          id);
}

Task<Result<std::vector<ReverifyFile>>> DownloadStore::done_files_to_reverify(std::string job_id) {
  // The flag is true because the job query names the job a second time in its subquery.
  co_return co_await reverify("select done download_files to re-verify", kReverify, std::move(job_id), true);
}

Task<Result<std::vector<DownloadFileRow>>> DownloadStore::trusted_done_files_in_folder(std::string dest_root) {
  // The re-verify selection already leaves out settled files, so what it answers is exactly the
  // set to distrust here. A done file outside its time limits is not in it and is judged by its
  // modification time alone.
  auto recent = co_await done_files_to_reverify_in_folder(dest_root);
  if (!recent) co_return tl::unexpected(std::move(recent.error()));
  // Keyed by job and key together, since two jobs can download the same key into one folder and
  // only one of them may be due for a check.
  std::set<std::pair<std::string, std::string>> recheck;
  for (auto& file : *recent) recheck.emplace(std::move(file.job_id), std::move(file.key));
  // The selection and the file checks as one job on the pool's own threads, as for the re-verify selections.
  auto choose = [dest_root = std::move(dest_root), recheck = std::move(recheck)](Conn& conn) {
    auto& st = conn.prepare(kDoneFilesInFolder);
    bind_text(st, 1, dest_root);
    std::vector<DownloadFileRow> done = read_files(st);
    // Waiting for their re-verify, or no longer the file this client wrote: checked or fetched again, never
    // trusted.
    std::erase_if(done, [&](const DownloadFileRow& row) {
      return recheck.contains({row.job_id, row.key}) || !unchanged_since(row.local_path, row.updated_at);
    });
    return done;
  };
  co_return co_await pool_->run("select trusted done download_files in a folder", std::move(choose));
}

Task<Result<std::vector<ReverifyFile>>> DownloadStore::done_files_to_reverify_in_folder(
    std::string dest_root) {
  co_return co_await reverify("select done download_files to re-verify in a folder", kReverifyInFolder,
                              std::move(dest_root), false);
}

Task<Result<std::vector<ReverifyFile>>> DownloadStore::reverify(std::string_view label, std::string sql,
                                                                std::string scope, bool bind_scope_twice) {
  // The selection, the settled filter and the file checks run as one job on the pool's own threads, which are
  // not the runtime's: no runtime thread waits on the file system, and the statement is finished before any
  // file is looked at.
  auto choose = [label = std::string(label), sql = std::move(sql), scope = std::move(scope), bind_scope_twice,
                 settled = settled_](Conn& conn) -> Result<std::vector<ReverifyFile>> {
    std::vector<Candidate> candidates;
    auto selected = step(label, [&] {
      auto& st = conn.prepare(sql);
      int index = 1;
      bind_text(st, index++, scope);
      // The floor is worked out when the job runs, not when it was queued: at time 1000000 it is
      // 1000000 - 86400 = 913600.
      bind_i64(st, index++, now_secs() - REVERIFY_MAX_AGE);
      // The running index lets both queries share this code: the window is parameter 4 for a job
      // and parameter 3 for a folder.
      if (bind_scope_twice) bind_text(st, index++, scope);
      bind_i64(st, index++, REVERIFY_BURST);
      while (st.executeStep()) {
        candidates.push_back(Candidate{
            .file = {.job_id = get_text(st, "job_id"),
                     .key = get_text(st, "key"),
                     .local_path = get_text(st, "local_path")},
            .updated_at = get_i64(st, "updated_at"),
        });
      }
    });
    if (!selected) return tl::unexpected(std::move(selected.error()));

    // Settled files exist only in memory, so SQL cannot leave them out. The lock is taken for one
    // lookup at a time, which lets `add_settled` get in between on a long list.
    std::erase_if(candidates, [&](const Candidate& c) {
      std::lock_guard lock(settled->mutex);
      return settled->pairs.contains({c.file.job_id, c.file.key});
    });
    // A file changed or gone since it was marked done stays in the set: it is exactly one to check again.
    std::vector<ReverifyFile> kept;
    kept.reserve(candidates.size());
    for (auto& c : candidates) kept.push_back(std::move(c.file));
    return kept;
  };
  co_return co_await pool_->run(label, std::move(choose));
}

// ---- chunks ----

Task<Result<std::vector<DownloadChunkRow>>> DownloadStore::chunks_of_file(std::int64_t file_id) {
  auto select = [file_id](Conn& conn) {
    auto& st = conn.prepare(kChunksOfFile);
    bind_i64(st, 1, file_id);
    std::vector<DownloadChunkRow> rows;
    while (st.executeStep()) rows.push_back(read_chunk(st));
    return rows;
  };
  co_return co_await pool_->run("select download_chunks", std::move(select));
}

Task<Status> DownloadStore::seed_chunk(std::int64_t file_id, DownloadChunkRow chunk) {
  co_return co_await exec(*pool_, "seed download_chunk", kSeedChunk, file_id, chunk.chunk_index, chunk.offset,
                          chunk.length, chunk.crc32, std::move(chunk.state));
}

// Touches just the chunk row; the file's `bytes_done` and state are separate writes for the caller
// to make.
Task<Status> DownloadStore::record_chunk_done(std::int64_t file_id, std::uint32_t chunk_index,
                                              std::optional<std::uint32_t> crc32) {
  co_return co_await exec(*pool_, "record chunk done", kRecordChunkDone, crc32, file_id, chunk_index);
}

Task<Status> DownloadStore::reset_chunk(std::int64_t file_id, std::uint32_t chunk_index) {
  co_return co_await exec(*pool_, "reset download_chunk", kResetChunk, file_id, chunk_index);
}

// Keeps the chunk rows with their offsets and lengths and only forgets their results, for fetching
// again with the same layout. The file row is not changed; `reset_file` is the one that drops the
// layout.
Task<Status> DownloadStore::reset_chunks(std::int64_t file_id) {
  co_return co_await exec(*pool_, "reset download_chunks", kResetChunks, file_id);
}

// ---- settled ----

void DownloadStore::add_settled(std::string job_id, std::string key) {
  // Pool threads read this set while selecting files to re-verify, so it is never touched without
  // the lock. Adding a pair twice has no further effect, and a new process starts with an empty
  // set.
  std::lock_guard lock(settled_->mutex);
  settled_->pairs.emplace(std::move(job_id), std::move(key));
}

bool DownloadStore::is_settled(const std::string& job_id, const std::string& key) const {
  std::lock_guard lock(settled_->mutex);
  return settled_->pairs.contains({job_id, key});
}

}  // namespace vlx::state
