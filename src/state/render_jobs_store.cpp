/*
 * Keeps the render submit queue and the in-flight plug-in submissions in SQLite, next to in-memory
 * notes on sends that start empty with each process. A store comes only from open, which readies
 * the tables, columns and repaired rows before later statements rely on them. After that, each
 * database method hands the pool one of the SQL constants below with its values bound in
 * placeholder order, and rows come back through two readers that treat the owner columns strictly.
 * Ownership and state rules sit in the WHERE clauses, so the check and the write are one statement
 * and nothing can slip between them.
 */
#include "state/render_jobs_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "state/clock.hpp"
#include "state/log_hook.hpp"
#include "state/row_io.hpp"

namespace vlx::state {

namespace {

using namespace row_io;

// These columns have neither NOT NULL nor a default, so rows stored earlier read NULL in them. The
// code relies on that: a NULL owner sends a queue row to the prefix rule of owned_by, and a NULL
// queue_mark counts as 0 in kInflightBegin.
constexpr std::array<std::string_view, 4> kColumnAdditions = {
    "ALTER TABLE render_submission_jobs ADD COLUMN owner_user_id INTEGER",
    "ALTER TABLE plugin_submit_inflight ADD COLUMN owner_user_id INTEGER",
    "ALTER TABLE plugin_submit_inflight ADD COLUMN owner_space_prefix TEXT",
    "ALTER TABLE plugin_submit_inflight ADD COLUMN queue_mark INTEGER",
};

// A refused send can still have reached the farm (the answer with the job id arrived, then a later step
// failed).
const std::string kSubmittedWhenIdKnown =
    "UPDATE render_submission_jobs SET state = 'submitted'"
    " WHERE state = 'failed_permanent' AND backend_job_id IS NOT NULL";

// created_at carries the real time; the queue's order rests on rowid, which only grows (no statement deletes
// queue rows) and, unlike a wall clock, never steps back.
const std::string kEnqueue = R"(INSERT INTO render_submission_jobs
             (job_id,idempotency_key,dcc,space_prefix,payload_json,package_job_id,state,backend_job_id,attempts,last_error,created_at,updated_at,owner_user_id)
             VALUES (?,?,?,?,?,?,?,?,?,?,?,0,?)
             ON CONFLICT(idempotency_key) DO NOTHING)";
const std::string kSelectJob = "SELECT * FROM render_submission_jobs WHERE job_id = ?";
const std::string kPending = "SELECT * FROM render_submission_jobs WHERE state = 'pending' ORDER BY rowid";
// The two branches exclude each other. For user 7 with prefix "a/", a row owned by 7 matches, and
// so does a row with no owner under "a/", but a row owned by 8 under "a/" does not. When the user
// id is bound as NULL, the comparison in the first branch is never true and only the prefix branch
// can match.
const std::string kRecentForAccount = R"(SELECT * FROM render_submission_jobs
             WHERE (owner_user_id IS NOT NULL AND owner_user_id = ?)
                OR (owner_user_id IS NULL AND space_prefix <> '' AND space_prefix = ?)
             ORDER BY rowid DESC LIMIT ?)";
// Several rows may share a package_job_id, because the conflict rule of kEnqueue looks only at the
// idempotency key.
const std::string kByPackageJobId =
    "SELECT * FROM render_submission_jobs WHERE package_job_id = ? ORDER BY rowid DESC";
const std::string kLatestByPackageJobId =
    "SELECT * FROM render_submission_jobs WHERE package_job_id = ? ORDER BY rowid DESC LIMIT 1";
const std::string kIsSubmittedBackendJob =
    "SELECT 1 FROM render_submission_jobs WHERE backend_job_id = ? AND state = 'submitted' LIMIT 1";
// The comparison with 0 also drops NULL ids, so submitted_backend_ids always reads a real positive
// number.
const std::string kSubmittedBackendIds = R"(SELECT backend_job_id FROM render_submission_jobs
             WHERE state = 'submitted' AND backend_job_id > 0)";
// There is no state guard, so a job id that arrives after a refusal still turns the row into a
// submitted one, the same outcome kSubmittedWhenIdKnown gives at open. The value 0 in updated_at
// matches what kEnqueue writes; that column holds no time in this table.
const std::string kMarkSubmitted =
    "UPDATE render_submission_jobs SET state='submitted', backend_job_id=?, updated_at=0 WHERE job_id=?";
// The row stays pending and is returned by kPending again. The state guard keeps a late error from
// being written over a row that was submitted or refused in the meantime.
const std::string kSetError =
    "UPDATE render_submission_jobs SET last_error=?, attempts=attempts+1 WHERE job_id=? AND state='pending'";
// Together with kMarkSubmitted this makes submission win in either order: a refusal after a
// submission changes nothing, while a submission after a refusal replaces it.
const std::string kMarkFailedPermanent =
    "UPDATE render_submission_jobs SET state='failed_permanent', last_error=?, attempts=attempts+1 "
    "WHERE job_id=? AND state='pending'";
// Unlike kSetError this leaves attempts alone, since a row met by the wrong account was not tried.
const std::string kNoteOwnerMismatch =
    "UPDATE render_submission_jobs SET last_error=? WHERE job_id=? AND state='pending'";

// A new sid is inserted; a known one restarts only if it has no user id, has the same one, the new
// sid is derived, the stored owner's copy has a farm id, or that owner queued a copy after
// queue_mark and none still waits without an id. Say user 7 holds the sid with mark 12 and user 8
// begins it, not derived. If 7's copy at rowid 13 is pending without an id, 8 is turned away; once
// it is failed_permanent, 8 takes over. A failed copy at rowid 10 alone predates the mark and does
// not release the sid.
const std::string kInflightBegin =
    R"(INSERT INTO plugin_submit_inflight (sid,scene_name,client_id,sid_derived,attempts,last_error,created_at,updated_at,owner_user_id,queue_mark)
             VALUES (?,?,?,?,1,NULL,?,?,?,(SELECT COALESCE(MAX(rowid),0) FROM render_submission_jobs))
             ON CONFLICT(sid) DO UPDATE SET attempts=1, last_error=NULL,
               scene_name=excluded.scene_name, client_id=excluded.client_id, sid_derived=excluded.sid_derived,
               created_at=excluded.created_at, updated_at=excluded.updated_at,
               owner_user_id=excluded.owner_user_id, owner_space_prefix=NULL, queue_mark=excluded.queue_mark
             WHERE plugin_submit_inflight.owner_user_id IS NULL
                OR plugin_submit_inflight.owner_user_id = excluded.owner_user_id
                OR excluded.sid_derived = 1
                OR EXISTS (SELECT 1 FROM render_submission_jobs r
                           WHERE r.package_job_id = plugin_submit_inflight.sid
                             AND r.backend_job_id IS NOT NULL
                             AND r.owner_user_id = plugin_submit_inflight.owner_user_id)
                OR (EXISTS (SELECT 1 FROM render_submission_jobs r
                            WHERE r.package_job_id = plugin_submit_inflight.sid
                              AND r.owner_user_id = plugin_submit_inflight.owner_user_id
                              AND r.rowid > COALESCE(plugin_submit_inflight.queue_mark, 0))
                    AND NOT EXISTS (SELECT 1 FROM render_submission_jobs r
                                    WHERE r.package_job_id = plugin_submit_inflight.sid
                                      AND r.owner_user_id = plugin_submit_inflight.owner_user_id
                                      AND r.state = 'pending' AND r.backend_job_id IS NULL)))";
// The prefix doubles as the claimed mark: once it is set, further claims match no row until
// kInflightBegin resets it to NULL. A claim without a user id can match only a row that has none,
// because comparing with NULL is never true.
const std::string kInflightClaim = R"(UPDATE plugin_submit_inflight SET owner_user_id=?, owner_space_prefix=?
             WHERE sid=? AND owner_space_prefix IS NULL AND (owner_user_id IS NULL OR owner_user_id=?))";
const std::string kInflightGet = "SELECT * FROM plugin_submit_inflight WHERE sid=?";
// The sid breaks ties between rows begun at the same time value, so the order is stable from one
// read to the next.
const std::string kInflightPending = "SELECT * FROM plugin_submit_inflight ORDER BY created_at, sid";
const std::string kInflightBump =
    "UPDATE plugin_submit_inflight SET attempts=attempts+1, updated_at=? WHERE sid=?";
const std::string kInflightBumpFetch = "SELECT attempts FROM plugin_submit_inflight WHERE sid=?";
// MAX with two arguments is SQLite's scalar function, not the aggregate: 3 attempts become 2, and
// 1 stays 1.
const std::string kInflightUnbump =
    "UPDATE plugin_submit_inflight SET attempts=MAX(1, attempts-1), updated_at=? WHERE sid=?";
const std::string kInflightNoteError =
    "UPDATE plugin_submit_inflight SET last_error=?, updated_at=? WHERE sid=?";
// Removing the row is what marks a submission as answered; a later bump of the sid then matches
// nothing and reports no value.
const std::string kInflightFinish = "DELETE FROM plugin_submit_inflight WHERE sid=?";

// Serves the error texts of the strict readers below. Both return early on NULL, so the final
// fallback is not reached from them.
std::string_view storage_class_name(int type) {
  if (type == SQLite::INTEGER) return "INTEGER";
  if (type == SQLite::FLOAT) return "REAL";
  if (type == SQLite::TEXT) return "TEXT";
  if (type == SQLite::BLOB) return "BLOB";
  return "NULL";
}

// The owner columns decide which account may drive a row, so they are read strictly: a value of another
// storage class is reported instead of being coerced into some user id or prefix.
tl::expected<std::optional<std::int64_t>, std::string> strict_opt_i64(const SQLite::Statement& st,
                                                                      const char* name) {
  // An INTEGER column in SQLite can still hold other classes; the text 'abc' stays text there, and
  // a plain integer read would turn it into 0, a possible user id. The type is taken before the
  // value because SQLite leaves the type undefined once a value has been converted.
  const auto col = st.getColumn(name);
  const int type = col.getType();
  if (type == SQLite::Null) return std::nullopt;
  if (type == SQLite::INTEGER) return col.getInt64();
  return tl::unexpected(fmt::format("column {}: {} is not an integer", name, storage_class_name(type)));
}

tl::expected<std::optional<std::string>, std::string> strict_opt_text(const SQLite::Statement& st,
                                                                      const char* name) {
  const auto col = st.getColumn(name);
  const int type = col.getType();
  if (type == SQLite::Null) return std::nullopt;
  if (type == SQLite::TEXT) return col.getString();
  return tl::unexpected(fmt::format("column {}: {} is not a text", name, storage_class_name(type)));
}

// Expects a statement already stepped onto a row. Columns are looked up by name, so the place
// where an added column ends up in SELECT * does not matter.
RenderQueueRow read_queue_row(const SQLite::Statement& st) {
  RenderQueueRow row;
  row.job_id = get_text(st, "job_id");
  row.idempotency_key = get_text(st, "idempotency_key");
  row.dcc = get_text(st, "dcc");
  row.space_prefix = get_text(st, "space_prefix");
  row.payload_json = get_text(st, "payload_json");
  row.package_job_id = get_opt_text(st, "package_job_id");
  row.state = get_text(st, "state");
  row.backend_job_id = get_opt_i64(st, "backend_job_id");
  row.attempts = get_i64(st, "attempts");
  row.last_error = get_opt_text(st, "last_error");
  if (auto owner = strict_opt_i64(st, "owner_user_id")) {
    row.owner_user_id = *owner;
  } else {
    log_line({LogLevel::Warn,
              "render queue row: owner unreadable — kept, never driven",
              {{"error", owner.error()}}});
    // Leaving the owner empty here would make owned_by fall back to the space prefix and give the
    // row to whichever account has that prefix. The reserved id keeps that path closed.
    row.owner_user_id = UNREADABLE_OWNER;
  }
  return row;
}

InflightSubmitRow read_inflight_row(const SQLite::Statement& st) {
  InflightSubmitRow row;
  row.sid = get_text(st, "sid");
  row.scene_name = get_text(st, "scene_name");
  row.client_id = get_opt_text(st, "client_id");
  const auto derived = st.getColumn("sid_derived");
  // NULL or a value of another storage class counts as not derived.
  row.sid_derived = derived.getType() == SQLite::INTEGER && derived.getInt64() != 0;
  row.attempts = get_i64(st, "attempts");
  row.last_error = get_opt_text(st, "last_error");
  row.created_at = get_i64(st, "created_at");

  auto prefix = strict_opt_text(st, "owner_space_prefix");
  auto user_id = strict_opt_i64(st, "owner_user_id");
  // One unreadable column spoils the pair: a good user id beside a broken prefix still yields the
  // reserved owner, so half an identity is never used.
  if (!prefix || !user_id) {
    log_line({LogLevel::Warn,
              "in-flight row: owner unreadable — kept, never driven",
              {{"prefix_err", prefix ? "none" : prefix.error()},
               {"user_id_err", user_id ? "none" : user_id.error()}}});
    row.owner = StampedOwner{.user_id = UNREADABLE_OWNER, .space_prefix = ""};
  } else if (!*prefix && !*user_id) {
    row.owner = std::nullopt;
  } else {
    // A row begun with user id 7 but not yet claimed has a NULL prefix and reads as user 7 with an
    // empty prefix. Only a row with both columns NULL has no owner.
    row.owner = StampedOwner{.user_id = *user_id, .space_prefix = prefix->value_or("")};
  }
  return row;
}

// Expects the parameters to be bound already. The rows are copied out in statement order while the
// connection is still at hand, and no match gives an empty vector.
std::vector<RenderQueueRow> read_queue_rows(SQLite::Statement& st) {
  std::vector<RenderQueueRow> rows;
  while (st.executeStep()) rows.push_back(read_queue_row(st));
  return rows;
}

}  // namespace

// The order matters: the columns can be added only to tables that exist, and later statements name
// those columns. Any failure ends the opening with its error, so a caller never holds a store that
// is only partly prepared.
Task<Result<std::shared_ptr<RenderJobStore>>> RenderJobStore::open(std::filesystem::path db_path) {
  auto pool = Pool::open(db_path, Synchronous::Full);
  if (!pool) co_return tl::unexpected(std::move(pool.error()));
  if (auto schema = apply_schema(**pool); !schema) co_return tl::unexpected(std::move(schema.error()));
  const std::vector<std::string_view> additions(kColumnAdditions.begin(), kColumnAdditions.end());
  if (auto failure = add_columns(**pool, additions)) {
    co_return tl::unexpected(std::move(failure->error).context(failure->statement));
  }
  // Runs at each open and is harmless to repeat, since a row it has changed no longer matches its
  // own condition.
  auto fix = [](Conn& conn) { conn.prepare(kSubmittedWhenIdKnown).exec(); };
  auto fixed = co_await (*pool)->run("a refused row that carries a job id reads as that job", std::move(fix));
  if (!fixed) co_return tl::unexpected(std::move(fixed.error()));
  // The constructor is private, which rules out std::make_shared, so the object is created with
  // new inside this member.
  co_return std::shared_ptr<RenderJobStore>(new RenderJobStore(std::move(*pool)));
}

// ---- the row's owner ----

bool RenderQueueRow::owned_by(const RenderQueueOwner& owner) const {
  // A stored user id decides alone. A row of user 7 is refused to user 8, and to an identity
  // without a user id, even when the prefixes are equal.
  if (owner_user_id) return owner.user_id && *owner.user_id == *owner_user_id;
  return !space_prefix.empty() && space_prefix == owner.space_prefix;
}

// Tells only that an owner is recorded, not that it is the caller's; owned_by answers that.
bool RenderQueueRow::is_drivable() const {
  return state == "pending" && (owner_user_id || !space_prefix.empty());
}

// ---- what the process knows of its sends ----

SendTracker::Instant SendTracker::commit_window_start(const std::string& key) const {
  // With a process start at 40 and an uncertain send at 100 the result is 100. A key without a
  // noted send gives 40, because an earlier process may have sent it just before this one began
  // and its notes are gone.
  auto it = in_doubt.find(key);
  return it == in_doubt.end() ? started : std::max(it->second, started);
}

// A created job ends any doubt about the key, so this settles it whether or not this process drew
// the key.
void SendTracker::note_created(const std::string& key) {
  in_doubt.erase(key);
  settled.insert(key);
}

// A refusal answers one request only. If the key came from an earlier process or has an uncertain
// send open, another request may still produce a job, so the key is left unsettled.
void SendTracker::note_refused(const std::string& key) {
  if (fresh.contains(key) && !in_doubt.contains(key)) settled.insert(key);
}

// Undoes earlier conclusions about the key: it is no longer settled, and its clearance is dropped
// for every owner, so the copy has to be judged again. A repeated call replaces the noted instant.
void SendTracker::note_in_doubt(const std::string& key, Instant at) {
  in_doubt[key] = at;
  settled.erase(key);
  // The set is ordered by owner first, so finding a key under all owners takes a full scan.
  std::erase_if(cleared, [&key](const auto& pair) { return pair.second == key; });
}

// The mutex covers the lookup and the creation together, so two first callers for one job id
// receive the same gate. It is released on return, before anyone waits on the gate itself.
std::shared_ptr<api::AsyncGate> SendLocks::of(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  auto& gate = gates_[job_id];
  if (!gate) gate = std::make_shared<api::AsyncGate>();
  return gate;
}

// ---- render submit queue ----

Task<Status> RenderJobStore::enqueue(RenderQueueRow row) {
  // The twelve values follow the placeholders, not the column list: updated_at is a literal 0 in
  // the SQL, so the owner comes directly after created_at. A repeated idempotency key raises no
  // conflict error, and the new job_id is then not stored.
  co_return co_await exec(*pool_, "enqueue render job", kEnqueue, std::move(row.job_id),
                          std::move(row.idempotency_key), std::move(row.dcc), std::move(row.space_prefix),
                          std::move(row.payload_json), std::move(row.package_job_id), std::move(row.state),
                          row.backend_job_id, row.attempts, std::move(row.last_error),
                          static_cast<std::int64_t>(now_unix_secs()), row.owner_user_id);
}

Task<Result<std::optional<RenderQueueRow>>> RenderJobStore::job(std::string job_id) {
  auto select = [job_id = std::move(job_id)](Conn& conn) -> std::optional<RenderQueueRow> {
    auto& st = conn.prepare(kSelectJob);
    bind_text(st, 1, job_id);
    // An unknown id is a successful result without a value, which callers can tell apart from a
    // database error.
    if (!st.executeStep()) return std::nullopt;
    return read_queue_row(st);
  };
  co_return co_await pool_->run("select render job", std::move(select));
}

Task<Result<std::vector<RenderQueueRow>>> RenderJobStore::pending() {
  auto select = [](Conn& conn) { return read_queue_rows(conn.prepare(kPending)); };
  co_return co_await pool_->run("select pending render jobs", std::move(select));
}

Task<Result<std::vector<RenderQueueRow>>> RenderJobStore::recent_for_account(
    std::optional<std::int64_t> owner_user_id, std::string space_prefix) {
  auto select = [owner_user_id, space_prefix = std::move(space_prefix)](Conn& conn) {
    auto& st = conn.prepare(kRecentForAccount);
    bind_opt_i64(st, 1, owner_user_id);
    bind_text(st, 2, space_prefix);
    bind_i64(st, 3, RECENT_RENDER_JOBS_LIMIT);
    return read_queue_rows(st);
  };
  co_return co_await pool_->run("select the account's recent render jobs", std::move(select));
}

// Shared body of by_package_job_id and copies_of_submission, which differ only in the label given
// to the pool. Both pass string literals, so the view stays valid while the task is suspended.
Task<Result<std::vector<RenderQueueRow>>> RenderJobStore::select_copies(std::string_view label,
                                                                        std::string package_job_id) {
  auto select = [package_job_id = std::move(package_job_id)](Conn& conn) {
    auto& st = conn.prepare(kByPackageJobId);
    bind_text(st, 1, package_job_id);
    return read_queue_rows(st);
  };
  co_return co_await pool_->run(label, std::move(select));
}

Task<Result<std::vector<RenderQueueRow>>> RenderJobStore::by_package_job_id(std::string package_job_id) {
  co_return co_await select_copies("select render jobs by package_job_id", std::move(package_job_id));
}

Task<Result<std::vector<RenderQueueRow>>> RenderJobStore::copies_of_submission(std::string package_job_id) {
  co_return co_await select_copies("select the copies of a submission", std::move(package_job_id));
}

Task<Result<std::optional<RenderQueueRow>>> RenderJobStore::latest_by_package_job_id(
    std::string package_job_id) {
  auto select = [package_job_id = std::move(package_job_id)](Conn& conn) -> std::optional<RenderQueueRow> {
    auto& st = conn.prepare(kLatestByPackageJobId);
    bind_text(st, 1, package_job_id);
    if (!st.executeStep()) return std::nullopt;
    return read_queue_row(st);
  };
  co_return co_await pool_->run("select render job by package_job_id", std::move(select));
}

// The result of the step is the answer: one row means yes, none means no, and no column is read.
Task<Result<bool>> RenderJobStore::is_submitted_backend_job(std::int64_t backend_job_id) {
  auto select = [backend_job_id](Conn& conn) {
    auto& st = conn.prepare(kIsSubmittedBackendJob);
    bind_i64(st, 1, backend_job_id);
    return st.executeStep();
  };
  co_return co_await pool_->run("select render job by backend_job_id", std::move(select));
}

Task<Result<std::set<std::int64_t>>> RenderJobStore::submitted_backend_ids() {
  auto select = [](Conn& conn) {
    auto& st = conn.prepare(kSubmittedBackendIds);
    // A set, so a farm job id carried by several rows appears once.
    std::set<std::int64_t> ids;
    while (st.executeStep()) ids.insert(get_i64(st, "backend_job_id"));
    return ids;
  };
  co_return co_await pool_->run("select submitted backend ids", std::move(select));
}

Task<Status> RenderJobStore::mark_submitted(std::string job_id, std::int64_t backend_job_id) {
  // The values follow the placeholders in the SQL, where the new value comes before the job id of
  // the WHERE clause; the updates below do the same.
  co_return co_await exec(*pool_, "mark submitted", kMarkSubmitted, backend_job_id, std::move(job_id));
}

Task<Status> RenderJobStore::set_error(std::string job_id, std::string last_error) {
  co_return co_await exec(*pool_, "set render job error", kSetError, std::move(last_error), std::move(job_id));
}

Task<Status> RenderJobStore::mark_failed_permanent(std::string job_id, std::string last_error) {
  co_return co_await exec(*pool_, "mark failed_permanent", kMarkFailedPermanent, std::move(last_error),
                          std::move(job_id));
}

Task<Status> RenderJobStore::note_owner_mismatch(std::string job_id, std::string last_error) {
  co_return co_await exec(*pool_, "note owner mismatch", kNoteOwnerMismatch, std::move(last_error), std::move(job_id));
}

// ---- plug-in in-flight ledger ----

Task<Result<bool>> RenderJobStore::inflight_begin(std::string sid, std::string scene_name,
                                                  std::optional<std::string> client_id, bool sid_derived,
                                                  std::int64_t now,
                                                  std::optional<std::int64_t> owner_user_id) {
  auto upsert = [sid = std::move(sid), scene_name = std::move(scene_name), client_id = std::move(client_id),
                 sid_derived, now, owner_user_id](Conn& conn) {
    auto& st = conn.prepare(kInflightBegin);
    bind_text(st, 1, sid);
    bind_text(st, 2, scene_name);
    bind_opt_text(st, 3, client_id);
    bind_bool(st, 4, sid_derived);
    bind_i64(st, 5, now);
    // The same time goes into created_at and updated_at. A restarted row therefore gets a new
    // created_at and moves behind older submissions in inflight_pending.
    bind_i64(st, 6, now);
    bind_opt_i64(st, 7, owner_user_id);
    // exec returns the number of changed rows: 1 for an insert or a restart, 0 when the conflict's
    // WHERE clause turned the caller away. That refusal is a normal false, not an error.
    return st.exec() > 0;
  };
  co_return co_await pool_->run("inflight begin", std::move(upsert));
}

Task<Status> RenderJobStore::inflight_claim(std::string sid, std::optional<std::int64_t> owner_user_id,
                                            std::string owner_space_prefix) {
  // The user id is passed twice, once as the value to store and once for the comparison in the
  // WHERE clause.
  co_return co_await exec(*pool_, "inflight claim", kInflightClaim, owner_user_id, std::move(owner_space_prefix),
                          std::move(sid), owner_user_id);
}

Task<Result<std::optional<InflightSubmitRow>>> RenderJobStore::inflight_get(std::string sid) {
  auto select = [sid = std::move(sid)](Conn& conn) -> std::optional<InflightSubmitRow> {
    auto& st = conn.prepare(kInflightGet);
    bind_text(st, 1, sid);
    if (!st.executeStep()) return std::nullopt;
    return read_inflight_row(st);
  };
  co_return co_await pool_->run("inflight get", std::move(select));
}

Task<Result<std::vector<InflightSubmitRow>>> RenderJobStore::inflight_pending() {
  auto select = [](Conn& conn) {
    auto& st = conn.prepare(kInflightPending);
    std::vector<InflightSubmitRow> rows;
    while (st.executeStep()) rows.push_back(read_inflight_row(st));
    return rows;
  };
  co_return co_await pool_->run("inflight pending", std::move(select));
}

Task<Result<std::optional<std::int64_t>>> RenderJobStore::inflight_bump(std::string sid, std::int64_t now) {
  // The sid is copied here, not moved, because the second statement still needs it.
  auto bump = [sid, now](Conn& conn) {
    auto& st = conn.prepare(kInflightBump);
    bind_i64(st, 1, now);
    bind_text(st, 2, sid);
    return st.exec();
  };
  auto bumped = co_await pool_->run("inflight bump", std::move(bump));
  if (!bumped) co_return tl::unexpected(std::move(bumped.error()));
  // No changed row means the sid is not in the ledger, so there is no count to fetch.
  if (*bumped == 0) co_return std::optional<std::int64_t>{};
  auto fetch = [sid = std::move(sid)](Conn& conn) -> std::optional<std::int64_t> {
    auto& st = conn.prepare(kInflightBumpFetch);
    bind_text(st, 1, sid);
    // Deleted between the two statements: answered by another run just now.
    if (!st.executeStep()) return std::nullopt;
    return get_i64(st, "attempts");
  };
  co_return co_await pool_->run("inflight bump fetch", std::move(fetch));
}

Task<Status> RenderJobStore::inflight_unbump(std::string sid, std::int64_t now) {
  co_return co_await exec(*pool_, "inflight unbump", kInflightUnbump, now, std::move(sid));
}

// Records the text and the time without counting an attempt; counting is left to inflight_bump.
Task<Status> RenderJobStore::inflight_note_error(std::string sid, std::string last_error, std::int64_t now) {
  co_return co_await exec(*pool_, "inflight note error", kInflightNoteError, std::move(last_error), now,
                          std::move(sid));
}

// Deleting a sid that is already gone matches no row, which SQLite does not treat as an error, so
// finishing twice does no harm.
Task<Status> RenderJobStore::inflight_finish(std::string sid) {
  co_return co_await exec(*pool_, "inflight finish", kInflightFinish, std::move(sid));
}

}  // namespace vlx::state
