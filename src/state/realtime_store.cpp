/*
 * Keeps live job state, the reconcile cursor and the auto-download choices in SQLite, with the SQL
 * held in constants and run as callbacks on the pool. Ordering rules sit in the statements
 * themselves: upserts compare sequences, marks or stamps with the stored row, and the number of
 * changed rows tells the caller whether the write took effect. The cursor also depends on an
 * in-memory reset count behind an asynchronous lock. A session reads the count first with owner()
 * and passes it back when advancing, so a reset in between makes its advance a no-op.
 */
#include "state/realtime_store.hpp"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <array>
#include <cmath>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "state/row_io.hpp"

namespace vlx::state {

namespace {

using namespace row_io;

// Run by open() after the schema, since ALTER TABLE needs its table to exist. The NOT NULL columns
// carry a default because SQLite needs one to fill the rows already there.
constexpr std::array<std::string_view, 3> kColumnAdditions = {
    "ALTER TABLE auto_download_jobs ADD COLUMN folder_name TEXT",
    "ALTER TABLE auto_download_config ADD COLUMN mode TEXT NOT NULL DEFAULT 'ticked'",
    "ALTER TABLE auto_download_jobs ADD COLUMN opted_out INTEGER NOT NULL DEFAULT 0",
};

// A percent bound as NULL (not a finite number) keeps the row's last percent, or 0 for a new row: the column
// holds no NaN, which SQLite would store as NULL and the NOT NULL constraint then refuse.
const std::string kApplyLiveJob = R"(INSERT INTO live_jobs
             (backend_job_id,user_id,status,percent,frame,total_frames,message,last_applied_seq,ts,updated_at)
             VALUES (?1,?2,?3,COALESCE(?4,0),?5,?6,?7,?8,?9,?10)
             ON CONFLICT(backend_job_id) DO UPDATE SET
               status=excluded.status, percent=COALESCE(?4,live_jobs.percent), frame=excluded.frame,
               total_frames=excluded.total_frames, message=excluded.message,
               last_applied_seq=excluded.last_applied_seq, ts=excluded.ts, updated_at=excluded.updated_at
             WHERE excluded.last_applied_seq > live_jobs.last_applied_seq)";
const std::string kLiveJob = "SELECT * FROM live_jobs WHERE backend_job_id = ?";
const std::string kLiveJobsForUser =
    "SELECT * FROM live_jobs WHERE user_id = ? ORDER BY updated_at DESC, backend_job_id DESC";
const std::string kForgetOtherUsers = "DELETE FROM live_jobs WHERE user_id != ?";
const std::string kReadCursor = "SELECT since_seq FROM realtime_cursor WHERE id = 1";
// On the right-hand side the bare since_seq is the stored value: with 40 stored, advancing to 35
// leaves 40.
const std::string kAdvanceCursor = R"(INSERT INTO realtime_cursor (id, since_seq) VALUES (1, ?)
             ON CONFLICT(id) DO UPDATE SET since_seq = MAX(since_seq, excluded.since_seq))";
// The row is deleted rather than set to 0 through the advance statement, whose MAX would keep the
// old mark.
const std::string kResetCursor = "DELETE FROM realtime_cursor";
const std::string kReadConfig = "SELECT enabled, dest_folder, mode FROM auto_download_config WHERE id = 1";
// The mode is left out, so an existing row keeps its mode and a new one takes the column's
// default.
const std::string kSetConfig = R"(INSERT INTO auto_download_config (id, enabled, dest_folder) VALUES (1, ?, ?)
             ON CONFLICT(id) DO UPDATE SET enabled=excluded.enabled, dest_folder=excluded.dest_folder)";
// The default folder goes in only where nothing else was stored since the caller read the row: a folder the user
// chose meanwhile is never replaced by it.
// A missing row counts as enabled, so the row that stores the default is created enabled.
const std::string kFillMissingConfig = R"(INSERT INTO auto_download_config (id, enabled, dest_folder) VALUES (1, 1, ?)
             ON CONFLICT(id) DO NOTHING)";
// IS matches NULL with NULL, so a row seen without a folder can still be filled; with = the
// comparison would yield NULL and no row would be updated.
const std::string kFillConfigFolder = "UPDATE auto_download_config SET dest_folder = ? WHERE id = 1 AND dest_folder IS ?";
const std::string kJobOptedIn = "SELECT opted_in FROM auto_download_jobs WHERE backend_job_id = ?";
const std::string kJobOptedOut = "SELECT opted_out FROM auto_download_jobs WHERE backend_job_id = ?";
const std::string kJobFolderName = "SELECT folder_name FROM auto_download_jobs WHERE backend_job_id = ?";
const std::string kLastListedAt = "SELECT last_listed_at FROM auto_download_jobs WHERE backend_job_id = ?";
// A row created here has last_listed_at 0, which a later claim with a present-day time treats as
// long past, so choosing a job does not delay its first listing.
const std::string kSetOptedIn =
    R"(INSERT INTO auto_download_jobs (backend_job_id, opted_in, last_listed_at) VALUES (?, ?, 0)
             ON CONFLICT(backend_job_id) DO UPDATE SET opted_in=excluded.opted_in)";
// The two opt flags are separate columns: this leaves opted_in alone on an existing row, just as
// the opt-in statement leaves opted_out.
const std::string kSetOptedOut =
    R"(INSERT INTO auto_download_jobs (backend_job_id, opted_in, last_listed_at, opted_out)
             VALUES (?, 0, 0, ?)
             ON CONFLICT(backend_job_id) DO UPDATE SET opted_out=excluded.opted_out)";
const std::string kSetFolderName =
    R"(INSERT INTO auto_download_jobs (backend_job_id, opted_in, last_listed_at, folder_name)
             VALUES (?, 0, 0, ?)
             ON CONFLICT(backend_job_id) DO UPDATE SET folder_name = excluded.folder_name)";
// Stamps without a condition, even with an earlier time; the debounce condition is only in the
// claim statement below.
const std::string kSetLastListedAt =
    R"(INSERT INTO auto_download_jobs (backend_job_id, opted_in, last_listed_at) VALUES (?, 0, ?)
             ON CONFLICT(backend_job_id) DO UPDATE SET last_listed_at=excluded.last_listed_at)";
// A stamp in the future (the wall clock stepped back since it was written) frees the slot: otherwise every
// unforced listing of the job would be refused until the clock caught up again.
const std::string kClaimRelistSlot =
    R"(INSERT INTO auto_download_jobs (backend_job_id, opted_in, last_listed_at) VALUES (?, 0, ?)
             ON CONFLICT(backend_job_id) DO UPDATE SET last_listed_at = excluded.last_listed_at
             WHERE excluded.last_listed_at - auto_download_jobs.last_listed_at >= ?
                OR excluded.last_listed_at < auto_download_jobs.last_listed_at)";

// On an existing row only the mode changes; the bound enabled and dest_folder count only when the
// row is created.
const std::string kSetConfigMode =
    R"(INSERT INTO auto_download_config (id, enabled, dest_folder, mode) VALUES (1, ?, ?, ?)
             ON CONFLICT(id) DO UPDATE SET mode=excluded.mode)";
// An upsert, so choosing a mode a second time does not fail on the existing key.
const std::string kModeChosen =
    R"(INSERT INTO app_settings (key, value) VALUES ('auto_download_mode_chosen', '1')
             ON CONFLICT(key) DO UPDATE SET value = excluded.value)";

// The statement must be standing on a row. Columns are looked up by name, so the SELECT * queries
// do not depend on column order, but renaming a column breaks this. updated_at is not read back.
LiveJob read_live_job(const SQLite::Statement& st) {
  return LiveJob{
      .backend_job_id = get_i64(st, "backend_job_id"),
      .user_id = get_i64(st, "user_id"),
      .status = get_text(st, "status"),
      .percent = get_f64(st, "percent"),
      .frame = get_i64(st, "frame"),
      .total_frames = get_i64(st, "total_frames"),
      .message = get_opt_text(st, "message"),
      .last_applied_seq = get_i64(st, "last_applied_seq"),
      .ts = get_i64(st, "ts"),
  };
}

// Text other than the one known value reads as Ticked, so an unrecognized mode never widens what
// is downloaded. The literals must match auto_download_mode_text, which writes them.
AutoDownloadMode mode_from_text(const std::string& text) {
  return text == "all_from_this_machine" ? AutoDownloadMode::AllFromThisMachine : AutoDownloadMode::Ticked;
}

}  // namespace

std::string_view auto_download_mode_text(AutoDownloadMode mode) {
  return mode == AutoDownloadMode::AllFromThisMachine ? "all_from_this_machine" : "ticked";
}

// ---- the lock ----

RealtimeStore::ResetLock::~ResetLock() {
  // Taking the message out lets the next waiting sender in. A moved-from lock has a null pointer
  // and releases nothing, so one hold is released once.
  if (shared_) shared_->channel.try_receive([](boost::system::error_code) {});
}

// Must not be called on a lock that has been moved from, since its pointer is null.
std::uint64_t RealtimeStore::ResetLock::reset_count() const { return shared_->reset_count; }

Task<RealtimeStore::ResetLock> RealtimeStore::lock() {
  // The coroutine holds its own reference, so the channel outlives the wait even if the store is
  // destroyed meanwhile. The reference then passes to the ResetLock, which needs the channel for
  // its release.
  auto shared = shared_;
  // The channel holds at most one message: the send that fills it is the hold, and a second send waits (first
  // come, first served) until the holder takes the message out again.
  co_await shared->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return ResetLock(std::move(shared));
}

// ---- open ----

Task<Result<std::shared_ptr<RealtimeStore>>> RealtimeStore::open(std::filesystem::path db_path) {
  auto pool = Pool::open(db_path, Synchronous::Normal);
  if (!pool) co_return tl::unexpected(std::move(pool.error()));
  if (auto schema = apply_schema(**pool); !schema) co_return tl::unexpected(std::move(schema.error()));
  const std::vector<std::string_view> additions(kColumnAdditions.begin(), kColumnAdditions.end());
  // A value here is the failure, not success: it carries the statement that failed and its error,
  // and both go into the message.
  if (auto failure = add_columns(**pool, additions)) {
    co_return fail(
        fmt::format("realtime migration failed: {}: {}", failure->statement, failure->error.chain()));
  }
  // The lock's channel is tied to the executor of the coroutine that opens the store.
  auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
  // The constructor is private, which make_shared could not reach, so the object is created with
  // new.
  co_return std::shared_ptr<RealtimeStore>(new RealtimeStore(std::move(*pool), std::move(shared)));
}

// ---- live jobs ----

namespace {

// The guarded upsert of one update; whether the row changed. An update the database refuses by a constraint is
// refused whatever is tried again, so it counts as no change (and, in a batch, leaves the others to be stored)
// rather than as a failure that a caller would hold its place at for good.
bool upsert_live_job(Conn& conn, const LiveJob& job) {
  auto& st = conn.prepare(kApplyLiveJob);
  bind_i64(st, 1, job.backend_job_id);
  bind_i64(st, 2, job.user_id);
  bind_text(st, 3, job.status);
  // With 42 stored, an update carrying NaN or infinity binds NULL and the row stays at 42, while
  // its other fields are still updated.
  if (std::isfinite(job.percent)) {
    st.bind(4, job.percent);
  } else {
    st.bind(4);
  }
  bind_i64(st, 5, job.frame);
  bind_i64(st, 6, job.total_frames);
  bind_opt_text(st, 7, job.message);
  bind_i64(st, 8, job.last_applied_seq);
  bind_i64(st, 9, job.ts);
  // updated_at takes the event's time, not the time of writing, so the list for a user is ordered
  // by when events happened.
  bind_i64(st, 10, job.ts);
  try {
    // An upsert whose WHERE fails changes no row. With sequence 9 stored, an update with 9 gives
    // false and one with 10 gives true. In the handler, the mask keeps the primary code of an
    // extended one: SQLITE_CONSTRAINT_NOTNULL is 1299, and 1299 & 0xFF is 19, SQLITE_CONSTRAINT.
    return st.exec() > 0;
  } catch (const SQLite::Exception& e) {
    // Only the statement is undone: a transaction around it goes on.
    if ((e.getErrorCode() & 0xFF) == SQLITE_CONSTRAINT) return false;
    // Other errors, such as a full disk, must not pass as "no change"; in a batch they fail the
    // whole transaction.
    throw;
  }
}

}  // namespace

Task<Result<bool>> RealtimeStore::apply_live_job(LiveJob job) {
  auto upsert = [job = std::move(job)](Conn& conn) { return upsert_live_job(conn, job); };
  co_return co_await pool_->run("apply live_job update", std::move(upsert));
}

Task<Result<std::vector<bool>>> RealtimeStore::apply_live_jobs(std::vector<LiveJob> jobs) {
  auto upsert = [jobs = std::move(jobs)](Conn& conn) -> Result<std::vector<bool>> {
    // Entry i answers for jobs[i]. Each update sees the ones before it: for a new job, sequences
    // 5, 6, 6 give true, true, false.
    std::vector<bool> changed;
    changed.reserve(jobs.size());
    Status stored = in_transaction(conn, "begin apply live_job updates", "commit apply live_job updates", [&] {
      return step("apply live_job update", [&] {
        for (const auto& job : jobs) changed.push_back(upsert_live_job(conn, job));
      });
    });
    // The flags gathered so far are dropped with the error, since they would describe changes that
    // were not kept.
    if (!stored) return tl::unexpected(std::move(stored.error()));
    return changed;
  };
  co_return co_await pool_->run("apply live_job updates", std::move(upsert));
}

Task<Result<std::optional<LiveJob>>> RealtimeStore::live_job(std::int64_t backend_job_id) {
  auto select = [backend_job_id](Conn& conn) -> std::optional<LiveJob> {
    auto& st = conn.prepare(kLiveJob);
    bind_i64(st, 1, backend_job_id);
    // No row is a normal answer and gives an empty optional; an error means that the read itself
    // failed.
    if (!st.executeStep()) return std::nullopt;
    return read_live_job(st);
  };
  co_return co_await pool_->run("select live_job", std::move(select));
}

Task<Result<std::vector<LiveJob>>> RealtimeStore::live_jobs_for_user(std::int64_t user_id) {
  auto select = [user_id](Conn& conn) {
    auto& st = conn.prepare(kLiveJobsForUser);
    bind_i64(st, 1, user_id);
    std::vector<LiveJob> jobs;
    while (st.executeStep()) jobs.push_back(read_live_job(st));
    return jobs;
  };
  co_return co_await pool_->run("select live_jobs for user", std::move(select));
}

// Deletes by inequality, so the rows of `user_id` are the ones that stay.
Task<Status> RealtimeStore::forget_other_users(std::int64_t user_id) {
  co_return co_await exec(*pool_, "delete other users' live_jobs", kForgetOtherUsers, user_id);
}

// ---- cursor ----

Task<Result<std::int64_t>> RealtimeStore::read_cursor() {
  auto select = [](Conn& conn) -> std::int64_t {
    auto& st = conn.prepare(kReadCursor);
    // The state after a reset, so a reconcile then starts from the beginning.
    if (!st.executeStep()) return 0;
    return get_i64(st, "since_seq");
  };
  co_return co_await pool_->run("select realtime_cursor", std::move(select));
}

Task<std::uint64_t> RealtimeStore::owner() {
  // The lock covers only this read. A reset may follow at once, which is why advance_cursor
  // compares the count again instead of relying on it.
  auto held = co_await lock();
  co_return held.reset_count();
}

Task<Result<bool>> RealtimeStore::advance_cursor(std::int64_t since_seq, std::uint64_t reset_count) {
  // Held until the write has finished, so no reset can fall between the check and the upsert. A
  // session that read count 2 gets false once a reset has made it 3. The lock is not recursive: a
  // caller already holding a ResetLock would wait for itself here.
  auto held = co_await lock();
  if (held.reset_count() != reset_count) co_return false;
  auto upsert = [since_seq](Conn& conn) {
    auto& st = conn.prepare(kAdvanceCursor);
    bind_i64(st, 1, since_seq);
    st.exec();
    // True means the statement ran for the current session, even if MAX kept a higher stored mark.
    return true;
  };
  co_return co_await pool_->run("advance realtime_cursor", std::move(upsert));
}

Task<Status> RealtimeStore::reset_cursor() {
  // Waits for a batch or an advance in progress to release the lock, so its writes come before the
  // delete and not after it.
  auto held = co_await lock();
  // The count goes up first: even if the delete fails, no session of the previous account may advance again.
  ++shared_->reset_count;
  auto remove = [](Conn& conn) { conn.prepare(kResetCursor).exec(); };
  co_return co_await pool_->run("reset realtime_cursor", std::move(remove));
}

// ---- auto-download configuration ----

Task<Result<std::optional<AutoDownloadConfig>>> RealtimeStore::read_auto_download_config() {
  auto select = [](Conn& conn) -> std::optional<AutoDownloadConfig> {
    auto& st = conn.prepare(kReadConfig);
    // An absent row is kept apart from a stored one, because fill_auto_download_folder needs to
    // know which of the two the caller saw.
    if (!st.executeStep()) return std::nullopt;
    return AutoDownloadConfig{
        .enabled = get_bool(st, "enabled"),
        .dest_folder = get_opt_text(st, "dest_folder"),
        .mode = mode_from_text(get_text(st, "mode")),
    };
  };
  co_return co_await pool_->run("select auto_download_config", std::move(select));
}

Task<Result<AutoDownloadConfig>> RealtimeStore::auto_download_config() {
  auto stored = co_await read_auto_download_config();
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  // For callers that only need the effective settings: a missing row becomes the struct's
  // defaults, while a read error has already been returned above.
  co_return stored->value_or(AutoDownloadConfig{});
}

Task<Status> RealtimeStore::set_auto_download_config(bool enabled, std::optional<std::string> dest_folder) {
  co_return co_await exec(*pool_, "set auto_download_config", kSetConfig, enabled, std::move(dest_folder));
}

Task<Result<bool>> RealtimeStore::fill_auto_download_folder(std::optional<AutoDownloadConfig> seen,
                                                            std::string dest_folder) {
  auto fill = [seen = std::move(seen), dest_folder = std::move(dest_folder)](Conn& conn) {
    // The caller saw no row. If one has appeared since, DO NOTHING changes nothing and the result
    // is false.
    if (!seen) {
      auto& st = conn.prepare(kFillMissingConfig);
      bind_text(st, 1, dest_folder);
      return st.exec() > 0;
    }
    auto& st = conn.prepare(kFillConfigFolder);
    bind_text(st, 1, dest_folder);
    // Only the folder is compared. If no folder was seen and the user has stored one since,
    // nothing matches and the result is false; a change of enabled or mode alone does not stop the
    // fill, and is not overwritten.
    bind_opt_text(st, 2, seen->dest_folder);
    return st.exec() > 0;
  };
  co_return co_await pool_->run("fill auto_download_config folder", std::move(fill));
}

// ---- per-job auto-download rows ----

Task<Result<std::optional<std::int64_t>>> RealtimeStore::select_job_int(std::string_view label,
                                                                        std::string sql,
                                                                        std::int64_t backend_job_id) {
  // Shared by the integer reads: `sql` must take the job id as its one parameter and return the
  // number in its first column. The text is moved into the callback, so it does not depend on the
  // caller's string.
  auto select = [sql = std::move(sql), backend_job_id](Conn& conn) -> std::optional<std::int64_t> {
    auto& st = conn.prepare(sql);
    bind_i64(st, 1, backend_job_id);
    if (!st.executeStep()) return std::nullopt;
    return st.getColumn(0).getInt64();
  };
  co_return co_await pool_->run(label, std::move(select));
}

// Shared by the integer upserts, whose SQL must take the job id first and the value second. New
// statements passed here have to keep that order.
Task<Status> RealtimeStore::write_job(std::string_view label, std::string sql, std::int64_t backend_job_id,
                                      std::int64_t value) {
  auto upsert = [sql = std::move(sql), backend_job_id, value](Conn& conn) {
    auto& st = conn.prepare(sql);
    bind_i64(st, 1, backend_job_id);
    bind_i64(st, 2, value);
    st.exec();
  };
  co_return co_await pool_->run(label, std::move(upsert));
}

Task<Result<bool>> RealtimeStore::job_opted_in(std::int64_t backend_job_id) {
  auto value = co_await select_job_int("select auto_download_jobs", kJobOptedIn, backend_job_id);
  if (!value) co_return tl::unexpected(std::move(value.error()));
  // A job without a row counts as not opted in, the same as a stored 0.
  co_return value->value_or(0) != 0;
}

Task<Result<bool>> RealtimeStore::job_opted_out(std::int64_t backend_job_id) {
  auto value = co_await select_job_int("select auto_download_jobs opted_out", kJobOptedOut, backend_job_id);
  if (!value) co_return tl::unexpected(std::move(value.error()));
  // As with opt-in, a missing row reads as false, so a job is opted out only by an explicit write.
  co_return value->value_or(0) != 0;
}

Task<Result<std::optional<std::string>>> RealtimeStore::job_folder_name(std::int64_t backend_job_id) {
  auto select = [backend_job_id](Conn& conn) -> std::optional<std::string> {
    auto& st = conn.prepare(kJobFolderName);
    bind_i64(st, 1, backend_job_id);
    // A missing row and a row whose folder_name is NULL both give an empty optional: in either
    // case no folder has been pinned.
    if (!st.executeStep()) return std::nullopt;
    return get_opt_text(st, "folder_name");
  };
  co_return co_await pool_->run("select auto_download_jobs folder_name", std::move(select));
}

// Empty means no row at all. A row created by one of the other setters gives 0, so 0 also stands
// for never listed.
Task<Result<std::optional<std::int64_t>>> RealtimeStore::last_listed_at(std::int64_t backend_job_id) {
  co_return co_await select_job_int("select last_listed_at", kLastListedAt, backend_job_id);
}

Task<Status> RealtimeStore::set_job_opted_in(std::int64_t backend_job_id, bool opted_in) {
  co_return co_await write_job("set auto_download_jobs opt-in", kSetOptedIn, backend_job_id,
                               opted_in ? 1 : 0);
}

Task<Status> RealtimeStore::set_job_opted_out(std::int64_t backend_job_id, bool opted_out) {
  co_return co_await write_job("set auto_download_jobs opted_out", kSetOptedOut, backend_job_id,
                               opted_out ? 1 : 0);
}

// Goes through exec because write_job takes only integer values. A later name replaces the earlier
// one.
Task<Status> RealtimeStore::set_job_folder_name(std::int64_t backend_job_id, std::string folder_name) {
  co_return co_await exec(*pool_, "set auto_download_jobs folder_name", kSetFolderName, backend_job_id,
                          std::move(folder_name));
}

// The stamp also counts for later claims: after a forced listing at 100, a claim at 110 is refused
// and one at 120 is granted.
Task<Status> RealtimeStore::set_last_listed_at(std::int64_t backend_job_id, std::int64_t now) {
  co_return co_await write_job("set last_listed_at", kSetLastListedAt, backend_job_id, now);
}

Task<Status> RealtimeStore::choose_auto_download_mode(bool enabled, std::optional<std::string> dest_folder,
                                                     AutoDownloadMode mode) {
  auto choose = [enabled, dest_folder = std::move(dest_folder), mode](Conn& conn) -> Status {
    return in_transaction(conn, "begin set auto_download_config mode", "commit set auto_download_config mode",
                          [&]() -> Status {
                            // Both writes share the transaction. If the first fails, its error is
                            // returned before the second is tried, so no choice is recorded for a
                            // mode that was not stored.
                            auto set = step("set auto_download_config mode", [&] {
                              auto& st = conn.prepare(kSetConfigMode);
                              bind_i64(st, 1, enabled ? 1 : 0);
                              bind_opt_text(st, 2, dest_folder);
                              bind_text(st, 3, std::string(auto_download_mode_text(mode)));
                              st.exec();
                            });
                            if (!set) return set;
                            return step("upsert app_settings", [&] { conn.prepare(kModeChosen).exec(); });
                          });
  };
  co_return co_await pool_->run("set auto_download_config mode", std::move(choose));
}

Task<Result<bool>> RealtimeStore::claim_relist_slot(std::int64_t backend_job_id, std::int64_t now) {
  // Check and stamp are one statement, so of two claims with the same `now` only the first can
  // win. With 1000 stored, 1019 is refused (19 < 20), 1020 is granted, and so is 990, which lies
  // before the stamp. A job without a row is inserted and granted.
  auto claim = [backend_job_id, now](Conn& conn) {
    auto& st = conn.prepare(kClaimRelistSlot);
    bind_i64(st, 1, backend_job_id);
    bind_i64(st, 2, now);
    bind_i64(st, 3, RELIST_DEBOUNCE_SECS);
    return st.exec() > 0;
  };
  co_return co_await pool_->run("claim relist slot", std::move(claim));
}

}  // namespace vlx::state
