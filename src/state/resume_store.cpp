/*
 * Keeps upload progress in SQLite so that a run can be resumed. The store must come from `open`,
 * which prepares the schema before handing it out. Reads go to the pool as jobs that copy their
 * rows into plain structs, while short single-statement writes go through `exec`. State changes
 * and the batch or CRC job inserts take another path: `grouped_write` queues them in a shared
 * `WriteGroup`, one `drain` coroutine commits whatever has gathered, and each caller is then
 * answered with its own result or the group's error. The manifest writes open a transaction of
 * their own.
 */
#include "state/resume_store.hpp"

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include "state/log_hook.hpp"
#include "state/row_io.hpp"

namespace vlx::state {

namespace {

using namespace row_io;

// Both run on each open, in this order. SQLite accepts a NOT NULL column on an existing table only
// with a non-null default, so older rows read back with 0 attempts and a NULL `last_error`.
constexpr std::array<std::string_view, 2> kColumnAdditions = {
    "ALTER TABLE upload_jobs ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE upload_jobs ADD COLUMN last_error TEXT",
};

// The look-up is by key alone; the project prefix plays no part in deciding whether a job is
// already stored.
const std::string kSelectJobByKey = "SELECT * FROM upload_jobs WHERE key = ?";
// The column order must match the bind numbers 1 to 11 in `insert_job_on`. `attempts` is not in
// the list, so a value set in the caller's row is not stored and the column takes its default.
const std::string kInsertJob = R"(INSERT INTO upload_jobs
             (project_prefix,key,upload_id,part_size,total_size,full_object_crc,source_path,source_size,source_mtime,sts_expiry,state)
             VALUES (?,?,?,?,?,?,?,?,?,?,?))";
// The parameter is MAX_RUN_ROUNDS. With a bound of 3, rows with 0, 1 or 2 attempts are returned;
// the third `mark_unsent` brings a row to 3 and it is no longer picked up.
const std::string kSelectPending =
    "SELECT * FROM upload_jobs WHERE state NOT IN ('complete','failed','skipped') AND attempts < ?";
// The increment happens inside the statement, so no earlier read of the count is needed. The error
// text is ?1 and the id ?2, the order in which `mark_unsent` passes them.
const std::string kMarkUnsent =
    "UPDATE upload_jobs SET state = 'unsent', attempts = attempts + 1, last_error = ? WHERE id = ?";
const std::string kSetState = "UPDATE upload_jobs SET state = ? WHERE id = ?";
const std::string kSetFullCrc = "UPDATE upload_jobs SET full_object_crc = ? WHERE id = ?";
const std::string kDeleteJob = "DELETE FROM upload_jobs WHERE id = ?";
const std::string kCompletedKeys =
    "SELECT key FROM upload_jobs WHERE project_prefix = ? AND state = 'complete'";
const std::string kRecordPart =
    R"(INSERT OR REPLACE INTO upload_parts (job_id,part_number,etag,crc32,size,state)
             VALUES (?,?,?,?,?,?))";
const std::string kPartsOfJob =
    "SELECT part_number,etag,crc32,size,state FROM upload_parts WHERE job_id = ? ORDER BY part_number";
const std::string kPickedRoots = "SELECT project_prefix,source_path,rel,size FROM upload_roots";
const std::string kClearRoots = "DELETE FROM upload_roots WHERE project_prefix = ?";
const std::string kClearPicked = "DELETE FROM upload_roots WHERE project_prefix = ? AND rel = ?";

// Maps by column name, so it needs a statement that selects all of these columns. `last_error` is
// stored but not carried into the row. The CRC and expiry stay absent when NULL, which keeps a
// missing CRC distinct from a CRC of 0.
UploadJobRow read_job(const SQLite::Statement& st) {
  UploadJobRow row;
  row.id = get_i64(st, "id");
  row.project_prefix = get_text(st, "project_prefix");
  row.key = get_text(st, "key");
  row.upload_id = get_text(st, "upload_id");
  row.part_size = get_i64(st, "part_size");
  row.total_size = get_i64(st, "total_size");
  row.full_object_crc = get_opt_u32(st, "full_object_crc");
  row.source_path = get_text(st, "source_path");
  row.source_size = get_i64(st, "source_size");
  row.source_mtime = get_i64(st, "source_mtime");
  row.sts_expiry = get_opt_i64(st, "sts_expiry");
  row.state = get_text(st, "state");
  row.attempts = get_i64(st, "attempts");
  return row;
}

UploadPartRow read_part(const SQLite::Statement& st) {
  return UploadPartRow{
      .part_number = get_u32(st, "part_number"),
      .etag = get_text(st, "etag"),
      .crc32 = get_u32(st, "crc32"),
      .size = get_i64(st, "size"),
      .state = get_text(st, "state"),
  };
}

PickedRootRow read_root(const SQLite::Statement& st) {
  return PickedRootRow{
      .project_prefix = get_text(st, "project_prefix"),
      .source_path = get_text(st, "source_path"),
      .rel = get_text(st, "rel"),
      .size = get_i64(st, "size"),
  };
}

// One write waiting for the shared transaction of its group.
class GroupedWrite {
 public:
  virtual ~GroupedWrite() = default;
  // Runs the write inside the group's transaction and keeps its result.
  virtual void run(Conn& conn) noexcept = 0;
  // Answers the caller on its own executor: the kept result when the transaction committed, else the group's
  // error (a write that did not commit is never reported as done).
  virtual void answer(const Status& group) noexcept = 0;
};

// Hides the result type T and the handler type behind GroupedWrite, so that writes with different
// answers can wait in one queue. `run` must come before `answer`, and `answer` may be called only
// once because it gives the handler away.
template <class T, class Fn, class Handler>
class GroupedWriteOf final : public GroupedWrite {
 public:
  GroupedWriteOf(std::string label, Fn fn, Handler handler, asio::any_io_executor ex)
      : label_(std::move(label)), fn_(std::move(fn)), handler_(std::move(handler)), ex_(std::move(ex)) {}

  // An error is kept as this write's own result and not passed to the group, so the other writes
  // of the batch still run and commit.
  void run(Conn& conn) noexcept override { result_.emplace(detail::invoke_job<T>(fn_, conn, label_)); }

  // The group's error wins even over a kept success, since a failed commit undoes that write. If
  // BEGIN failed, `run` was not reached and `result_` is empty, but the caller still gets the
  // group's error. The initial "did not run" error is left only when the group succeeded without a
  // kept result.
  void answer(const Status& group) noexcept override {
    Result<T> result = tl::unexpected(Error::msg("the write did not run").context(label_));
    if (!group) {
      result = tl::unexpected(group.error());
    } else if (result_) {
      result = std::move(*result_);
    }
    // The handler is moved out and the member emptied before posting, so this object no longer
    // holds on to the caller's coroutine while the batch is being answered.
    auto handler = std::move(*handler_);
    handler_.reset();
    auto ex = asio::get_associated_executor(handler, ex_);
    // Posting instead of calling keeps the caller's continuation out of the answering loop in
    // `drain`; it runs on the handler's associated executor, or on `ex_` when it has none.
    asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

 private:
  std::string label_;
  Fn fn_;
  std::optional<Handler> handler_;
  asio::any_io_executor ex_;
  std::optional<Result<T>> result_;
};

}  // namespace

// The writes waiting for the next transaction, and whether one is committing. At most one group commits at a
// time: the writes that arrive meanwhile wait for it and then go together.
struct ResumeStore::WriteGroup {
  std::shared_ptr<Pool> pool;
  // Guards `waiting` and `committing`, which must be read and changed together. It is not held
  // while a transaction runs.
  std::mutex mutex;
  std::vector<std::shared_ptr<GroupedWrite>> waiting;
  // True from the moment a writer decides to start `drain` until `drain` finds the queue empty.
  bool committing = false;

  // Takes the group by value so that the queue and the pool stay alive until the last write is
  // answered, even if the store is gone. If one write starts it and 500 more arrive during that
  // commit, the first transaction holds 1 write and the next one holds the 500.
  static Task<void> drain(std::shared_ptr<WriteGroup> self) {
    for (;;) {
      std::vector<std::shared_ptr<GroupedWrite>> batch;
      {
        std::lock_guard lock(self->mutex);
        if (self->waiting.empty()) {
          // Cleared under the same lock that saw the queue empty. A writer that comes later
          // therefore finds false and starts a new drain; with a gap between the two steps, its
          // write could be queued with nobody left to run it.
          self->committing = false;
          co_return;
        }
        batch.swap(self->waiting);
      }
      // The job gets its own copy of the pointers, because the batch is needed again below to
      // answer the writes after the job has been moved away.
      auto job = [batch](Conn& conn) -> Status {
        return in_transaction(conn, "begin ledger writes", "commit ledger writes", [&]() -> Status {
          // The results are not looked at here: the body reports success whatever a single write
          // did, so one bad row does not roll back its neighbours.
          for (const auto& write : batch) write->run(conn);
          return {};
        });
      };
      const Status committed = co_await self->pool->run("ledger writes", std::move(job));
      for (const auto& write : batch) write->answer(committed);
    }
  }
};

ResumeStore::ResumeStore(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)), writes_(std::make_shared<WriteGroup>()) {
  // Uses the member, as the parameter was already moved from in the initializer list.
  writes_->pool = pool_;
}

// Suspends the caller and turns its continuation into the handler of a queued write. `fn` already
// runs inside the group's transaction, so it must not open one itself: SQLite does not nest BEGIN.
template <class T, class Fn>
Task<Result<T>> ResumeStore::grouped_write(std::string label, Fn fn) {
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [group = writes_, ex, label = std::move(label), fn = std::move(fn)](auto handler) mutable {
    using Handler = decltype(handler);
    auto write = std::make_shared<GroupedWriteOf<T, Fn, Handler>>(std::move(label), std::move(fn), std::move(handler), ex);
    bool start = false;
    {
      std::lock_guard lock(group->mutex);
      group->waiting.push_back(std::move(write));
      // The exchange returns the old flag. The first writer sees false and starts the drain; those
      // that follow see true and only leave their write in the queue.
      start = !std::exchange(group->committing, true);
    }
    // Started after the lock is released and detached, since results travel through the handlers
    // and not through the coroutine's return value.
    if (start) asio::co_spawn(ex, WriteGroup::drain(group), asio::detached);
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(std::move(initiate),
                                                                                       asio::use_awaitable);
}

Task<Result<std::shared_ptr<ResumeStore>>> ResumeStore::open(std::filesystem::path db_path) {
  auto pool = Pool::open(db_path, Synchronous::Normal);
  if (!pool) co_return tl::unexpected(std::move(pool.error()));
  if (auto schema = apply_schema(**pool); !schema) co_return tl::unexpected(std::move(schema.error()));
  // A column that cannot be added is not fatal here: the ledger still works for the rows it can read, and the
  // next statement is tried on its own.
  for (std::string_view statement : kColumnAdditions) {
    if (auto failure = add_columns(**pool, {statement})) {
      log_line({LogLevel::Warn,
                "upload_jobs migration ALTER failed (non-duplicate)",
                {{"error", failure->error.chain()}, {"statement", failure->statement}}});
    }
  }
  // The constructor is private, so `make_shared` cannot be used here.
  co_return std::shared_ptr<ResumeStore>(new ResumeStore(std::move(*pool)));
}

namespace {

// The id of the key's stored row, or of a new row holding `job`; on the job's own connection, so that the look-up
// and the insert cost one trip through the pool (a run writes a row for each of thousands of small files).
// `inserted` tells which; `found` receives the stored row when there is one.
Result<std::int64_t> insert_job_on(Conn& conn, const UploadJobRow& job, bool& inserted,
                                   std::optional<UploadJobRow>* found = nullptr) {
  inserted = false;
  std::optional<UploadJobRow> existing;
  if (auto read = row_io::step("select upload_job", [&] {
        auto& select = conn.prepare(kSelectJobByKey);
        bind_text(select, 1, job.key);
        if (select.executeStep()) existing = read_job(select);
        // Ends the select, which after yielding a row would otherwise stay active, with its read
        // still open, while the insert runs.
        select.reset();
      });
      !read) {
    return tl::unexpected(std::move(read.error()));
  }
  if (existing) {
    if (!existing->id) return fail("existing job missing id");
    // Copied first, because the next line may move the whole row out to the caller.
    const std::int64_t id = *existing->id;
    if (found != nullptr) *found = std::move(existing);
    return id;
  }
  std::int64_t id = 0;
  if (auto written = row_io::step("insert upload_job", [&] {
        auto& st = conn.prepare(kInsertJob);
        bind_text(st, 1, job.project_prefix);
        bind_text(st, 2, job.key);
        bind_text(st, 3, job.upload_id);
        bind_i64(st, 4, job.part_size);
        bind_i64(st, 5, job.total_size);
        bind_opt_u32(st, 6, job.full_object_crc);
        bind_text(st, 7, job.source_path);
        bind_i64(st, 8, job.source_size);
        bind_i64(st, 9, job.source_mtime);
        bind_opt_i64(st, 10, job.sts_expiry);
        bind_text(st, 11, job.state);
        st.exec();
        // SQLite keeps this value per connection, so it has to be read on the connection that
        // inserted, before another insert there replaces it.
        id = conn.db().getLastInsertRowid();
      });
      !written) {
    return tl::unexpected(std::move(written.error()));
  }
  inserted = true;
  return id;
}

}  // namespace

Task<Result<std::int64_t>> ResumeStore::insert_job(UploadJobRow job) {
  auto insert = [job = std::move(job)](Conn& conn) {
    bool inserted = false;
    return insert_job_on(conn, job, inserted);
  };
  co_return co_await pool_->run("insert upload_job", std::move(insert));
}

// The CRC is put into the job first, so a new row is complete after its insert and returns early.
// Only a row that was already stored needs the extra update. If that update fails, the answer
// still carries the id and the error sits in `crc_written`.
Task<Result<ResumeStore::InsertedJob>> ResumeStore::insert_job_with_crc(UploadJobRow job, std::uint32_t crc) {
  job.full_object_crc = crc;
  auto insert = [job = std::move(job), crc](Conn& conn) -> Result<InsertedJob> {
    bool inserted = false;
    auto id = insert_job_on(conn, job, inserted);
    if (!id) return tl::unexpected(std::move(id.error()));
    InsertedJob answer{*id, Status{}};
    if (inserted) return answer;
    answer.crc_written = row_io::step("update full crc", [&] {
      auto& st = conn.prepare(kSetFullCrc);
      bind_all(st, crc, *id);
      st.exec();
    });
    return answer;
  };
  co_return co_await grouped_write<InsertedJob>("insert upload_job", std::move(insert));
}

// Rows are handled in order on one connection, so a key given twice is inserted by the first entry
// and reported as `existing` for the second. A failed row puts its error in its own slot and the
// loop goes on, keeping answers aligned with `jobs`.
Task<Result<std::vector<Result<ResumeStore::NewJob>>>> ResumeStore::insert_new_jobs(std::vector<UploadJobRow> jobs) {
  auto insert = [jobs = std::move(jobs)](Conn& conn) {
    std::vector<Result<NewJob>> answers;
    answers.reserve(jobs.size());
    for (const auto& job : jobs) {
      bool inserted = false;
      NewJob answer;
      auto id = insert_job_on(conn, job, inserted, &answer.existing);
      if (!id) {
        answers.emplace_back(tl::unexpected(std::move(id.error())));
        continue;
      }
      if (inserted) answer.id = *id;
      answers.emplace_back(std::move(answer));
    }
    return answers;
  };
  co_return co_await grouped_write<std::vector<Result<NewJob>>>("insert upload_jobs", std::move(insert));
}

Task<Result<std::optional<UploadJobRow>>> ResumeStore::job_by_key(std::string key) {
  auto select = [key = std::move(key)](Conn& conn) -> std::optional<UploadJobRow> {
    auto& st = conn.prepare(kSelectJobByKey);
    bind_text(st, 1, key);
    if (!st.executeStep()) return std::nullopt;
    return read_job(st);
  };
  co_return co_await pool_->run("select upload_job", std::move(select));
}

Task<Result<std::vector<std::optional<std::string>>>> ResumeStore::job_states(std::vector<std::string> keys) {
  auto select = [keys = std::move(keys)](Conn& conn) {
    std::vector<std::optional<std::string>> states;
    states.reserve(keys.size());
    for (const auto& key : keys) {
      auto& st = conn.prepare(kSelectJobByKey);
      bind_text(st, 1, key);
      states.push_back(st.executeStep() ? std::optional<std::string>(get_text(st, "state")) : std::nullopt);
      // Finishes this key's read and leaves the statement ready for the next bind; the state text
      // has already been copied out.
      st.reset();
    }
    return states;
  };
  co_return co_await pool_->run("select upload_job states", std::move(select));
}

Task<Result<std::vector<UploadJobRow>>> ResumeStore::jobs_pending() {
  auto select = [](Conn& conn) {
    auto& st = conn.prepare(kSelectPending);
    bind_i64(st, 1, MAX_RUN_ROUNDS);
    std::vector<UploadJobRow> rows;
    while (st.executeStep()) rows.push_back(read_job(st));
    return rows;
  };
  co_return co_await pool_->run("select pending upload_jobs", std::move(select));
}

Task<Status> ResumeStore::mark_unsent(std::int64_t id, std::string last_error) {
  co_return co_await exec(*pool_, "mark job unsent", kMarkUnsent, std::move(last_error), id);
}

namespace {

// Throws on failure and leaves it to the callers to turn that into a Status. The number of changed
// rows is not checked, so an id without a row counts as success.
void set_state_on(Conn& conn, std::int64_t id, const std::string& state) {
  auto& st = conn.prepare(kSetState);
  bind_all(st, state, id);
  st.exec();
}

}  // namespace

Task<Status> ResumeStore::set_job_state(std::int64_t id, std::string state) {
  auto write = [id, state = std::move(state)](Conn& conn) { set_state_on(conn, id, state); };
  co_return co_await grouped_write<void>("update job state", std::move(write));
}

// There are two levels of failure: an update that fails shows up in its own slot, while a failed
// transaction replaces the whole list with one error.
Task<Result<std::vector<Status>>> ResumeStore::set_jobs_state(std::vector<std::int64_t> ids, std::string state) {
  auto write = [ids = std::move(ids), state = std::move(state)](Conn& conn) {
    std::vector<Status> outcomes;
    outcomes.reserve(ids.size());
    for (const std::int64_t id : ids) {
      outcomes.push_back(row_io::step("update job state", [&] { set_state_on(conn, id, state); }));
    }
    return outcomes;
  };
  co_return co_await grouped_write<std::vector<Status>>("update job states", std::move(write));
}

Task<Status> ResumeStore::set_full_crc(std::int64_t id, std::uint32_t crc) {
  co_return co_await exec(*pool_, "update full crc", kSetFullCrc, crc, id);
}

Task<Status> ResumeStore::delete_job(std::int64_t id) {
  co_return co_await exec(*pool_, "delete job", kDeleteJob, id);
}

Task<Result<std::vector<std::string>>> ResumeStore::completed_keys(std::string project_prefix) {
  auto select = [project_prefix = std::move(project_prefix)](Conn& conn) {
    auto& st = conn.prepare(kCompletedKeys);
    bind_text(st, 1, project_prefix);
    std::vector<std::string> keys;
    while (st.executeStep()) keys.push_back(get_text(st, "key"));
    return keys;
  };
  co_return co_await pool_->run("select completed upload_jobs for prefix", std::move(select));
}

Task<Status> ResumeStore::record_part(std::int64_t job_id, UploadPartRow part) {
  co_return co_await exec(*pool_, "insert upload_part", kRecordPart, job_id, part.part_number, std::move(part.etag),
                          part.crc32, part.size, std::move(part.state));
}

Task<Result<std::vector<UploadPartRow>>> ResumeStore::parts_of_job(std::int64_t job_id) {
  auto select = [job_id](Conn& conn) {
    auto& st = conn.prepare(kPartsOfJob);
    bind_i64(st, 1, job_id);
    std::vector<UploadPartRow> parts;
    while (st.executeStep()) parts.push_back(read_part(st));
    return parts;
  };
  co_return co_await pool_->run("select upload_parts", std::move(select));
}

namespace {

// A pick of thousands of files goes in this many rows to a statement: one statement per row cost most of the
// manifest's time.
constexpr std::size_t kRootsPerInsert = 64;

// Builds one placeholder group per row: 2 rows give "(?,?,?,?),(?,?,?,?)". `rows` must be at least
// 1, as SQL has no empty VALUES list; the loop in `insert_roots` ensures this.
std::string insert_roots_sql(std::size_t rows) {
  std::string sql = "INSERT OR IGNORE INTO upload_roots (project_prefix,source_path,rel,size) VALUES ";
  for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?,?,?,?)" : ",(?,?,?,?)";
  return sql;
}

}  // namespace

// Splits the pick into statements of up to 64 rows: 150 entries become 64, 64 and 22. An empty
// pick just begins and commits.
Task<Status> ResumeStore::insert_roots(std::vector<PickedRootRow> entries) {
  auto insert = [entries = std::move(entries)](Conn& conn) -> Status {
    return in_transaction(conn, "begin insert_roots", "commit insert_roots", [&]() -> Status {
      // The full-size text is built once and reused; only a shorter last chunk needs its own.
      static const std::string full = insert_roots_sql(kRootsPerInsert);
      for (std::size_t from = 0; from < entries.size(); from += kRootsPerInsert) {
        const std::size_t rows = std::min(kRootsPerInsert, entries.size() - from);
        auto inserted = step("insert upload_root", [&] {
          auto& st = conn.prepare(rows == kRootsPerInsert ? full : insert_roots_sql(rows));
          // Counts on across the rows of the chunk, four parameters each, so the second row starts
          // at 5 and a full chunk ends at 256.
          int at = 1;
          // The entries outlive the statement's run, so their texts are bound in place.
          for (std::size_t i = from; i < from + rows; ++i) {
            st.bindNoCopy(at++, entries[i].project_prefix);
            st.bindNoCopy(at++, entries[i].source_path);
            st.bindNoCopy(at++, entries[i].rel);
            bind_i64(st, at++, entries[i].size);
          }
          st.exec();
          // Drops the pointers into `entries`, which is destroyed with the job while the statement
          // belongs to the connection.
          st.clearBindings();
        });
        // Leaving early skips the commit, so the chunks already inserted are rolled back too.
        if (!inserted) return inserted;
      }
      return {};
    });
  };
  co_return co_await pool_->run("begin insert_roots", std::move(insert));
}

Task<Result<std::vector<PickedRootRow>>> ResumeStore::picked_roots() {
  auto select = [](Conn& conn) {
    auto& st = conn.prepare(kPickedRoots);
    std::vector<PickedRootRow> rows;
    while (st.executeStep()) rows.push_back(read_root(st));
    return rows;
  };
  co_return co_await pool_->run("select upload_roots", std::move(select));
}

Task<Status> ResumeStore::clear_roots(std::string project_prefix) {
  co_return co_await exec(*pool_, "delete upload_roots", kClearRoots, std::move(project_prefix));
}

// Deletes one entry at a time. An entry that has no row is not an error, but a failed delete ends
// the loop and rolls back the earlier ones.
Task<Status> ResumeStore::clear_picked(std::vector<PickedRootRow> entries) {
  auto clear = [entries = std::move(entries)](Conn& conn) -> Status {
    return in_transaction(conn, "begin clear_picked", "commit clear_picked", [&]() -> Status {
      for (const auto& entry : entries) {
        auto deleted = step("delete picked upload_root", [&] {
          auto& st = conn.prepare(kClearPicked);
          st.bindNoCopy(1, entry.project_prefix);
          st.bindNoCopy(2, entry.rel);
          st.exec();
        });
        if (!deleted) return deleted;
      }
      return {};
    });
  };
  co_return co_await pool_->run("begin clear_picked", std::move(clear));
}

}  // namespace vlx::state
