#include "state/db.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <sqlite3.h>

namespace vlx::state {

// ---- Conn ----

Conn::Conn(std::unique_ptr<SQLite::Database> db, std::size_t cache_limit)
    : db_(std::move(db)), cache_limit_(cache_limit) {}

Conn::~Conn() {
  // Finalise every statement while the handle is still open.
  index_.clear();
  entries_.clear();
  sqlite3_finalize(ping_);
}

SQLite::Statement& Conn::prepare(const std::string& sql) {
  if (auto found = index_.find(sql); found != index_.end()) {
    entries_.splice(entries_.begin(), entries_, found->second);
    Entry& entry = entries_.front();
    // tryReset: a failed earlier step must not be rethrown here; its error was already reported.
    entry.stmt->tryReset();
    entry.stmt->clearBindings();
    entry.used_in_job = job_;
    return *entry.stmt;
  }
  auto stmt = std::make_unique<SQLite::Statement>(*db_, sql);
  // Never evict a statement the running job may still hold a reference to; the cache then grows past its
  // limit for the length of that job and shrinks again on the next miss.
  if (entries_.size() >= cache_limit_ && !entries_.empty() && entries_.back().used_in_job != job_) {
    index_.erase(entries_.back().sql);
    entries_.pop_back();
  }
  entries_.push_front(Entry{sql, std::move(stmt), job_});
  index_.emplace(entries_.front().sql, entries_.begin());
  return *entries_.front().stmt;
}

void Conn::end_job() {
  // A statement left mid-rows keeps its read snapshot open while the connection idles, which in WAL mode stops
  // checkpoints from getting past it; reset what this job touched. They sit at the front of the list.
  for (auto& entry : entries_) {
    if (entry.used_in_job != job_) break;
    entry.stmt->tryReset();
  }
  while (entries_.size() > cache_limit_) {
    index_.erase(entries_.back().sql);
    entries_.pop_back();
  }
}

bool Conn::healthy() {
  sqlite3* handle = db_->getHandle();
  // A job that threw between BEGIN and COMMIT leaves its transaction open; handing that connection on would
  // hold the write lock and make every other writer wait out the busy timeout.
  if (sqlite3_get_autocommit(handle) == 0 && sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return false;
  }
  if (ping_ == nullptr && sqlite3_prepare_v2(handle, "SELECT 1", -1, &ping_, nullptr) != SQLITE_OK) return false;
  const int rc = sqlite3_step(ping_);
  sqlite3_reset(ping_);
  return rc == SQLITE_ROW;
}

// ---- connections ----

namespace {

// SQLite's own busy handler sleeps 1, 2, 5, 10 ms... between tries. A write holds the file's write lock for some
// tens of microseconds, so a writer that found it taken (another pool's connection, or this pool's next one) lost a
// whole millisecond or more for nothing, and under a transfer's steady stream of ledger writes every write paid it.
// This one yields the processor a few times, then sleeps from 20 µs up to 2 ms, and gives up once the sleeps add up
// to the busy timeout (`arg`, in milliseconds) as SQLite's does.
int busy_wait(void* arg, int count) {
  constexpr int kYields = 8;
  constexpr std::array<long, 7> kSleepsUs{20, 50, 100, 200, 500, 1000, 2000};
  const long timeout_us = static_cast<long>(reinterpret_cast<std::intptr_t>(arg)) * 1000;
  if (count < kYields) {
    std::this_thread::yield();
    return 1;
  }
  // The sleeps before this one: the ramp, then the longest step repeated.
  const std::size_t step = static_cast<std::size_t>(count - kYields);
  const std::size_t ramp = std::min(step, kSleepsUs.size());
  long slept_us = std::accumulate(kSleepsUs.begin(), kSleepsUs.begin() + static_cast<std::ptrdiff_t>(ramp), 0L);
  slept_us += static_cast<long>(step - ramp) * kSleepsUs.back();
  if (slept_us >= timeout_us) return 0;
  const long sleep_us = std::min(kSleepsUs[std::min(step, kSleepsUs.size() - 1)], timeout_us - slept_us);
  std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
  return 1;
}

}  // namespace

std::unique_ptr<SQLite::Database> connect(const std::filesystem::path& path, Synchronous sync,
                                          std::chrono::milliseconds busy_timeout) {
  // Each connection is used by one thread at a time, so SQLite's own per-connection mutex is not needed.
  auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
                                               static_cast<int>(busy_timeout.count()));
  sqlite3_busy_handler(db->getHandle(), busy_wait,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(busy_timeout.count())));
  db->exec(sync == Synchronous::Full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
  // Debian builds SQLite with foreign keys off by default; without this the ON DELETE CASCADE of upload_parts
  // and download_chunks silently does nothing and orphaned rows pile up.
  db->exec("PRAGMA foreign_keys = ON");
  SQLite::Statement check(*db, "PRAGMA foreign_keys");
  if (!check.executeStep() || check.getColumn(0).getInt() != 1) {
    throw std::runtime_error("foreign keys cannot be switched on for this SQLite build");
  }
  return db;
}

// ---- Pool ----

struct Pool::Core {
  std::filesystem::path path;
  Synchronous sync;
  PoolOptions options;

  std::mutex mutex;
  std::condition_variable wake;     // workers: a job was queued, or the pool is closing
  std::condition_variable watched;  // watchdog: a job has to wait for a connection
  std::deque<std::shared_ptr<detail::Job>> queue;
  std::vector<std::unique_ptr<Conn>> idle;  // last returned at the back
  std::size_t open_count = 0;
  std::size_t idle_workers = 0;
  std::vector<std::thread> threads;
  std::thread watchdog;
  bool stopping = false;

  using clock = std::chrono::steady_clock;

  [[nodiscard]] bool expired(const Conn& conn, clock::time_point now) const {
    return now - conn.idle_since_ >= options.idle_timeout || now - conn.opened_at_ >= options.max_lifetime;
  }
  [[nodiscard]] std::optional<clock::time_point> next_expiry() const {
    std::optional<clock::time_point> next;
    for (const auto& conn : idle) {
      auto at = std::min(conn->idle_since_ + options.idle_timeout, conn->opened_at_ + options.max_lifetime);
      if (!next || at < *next) next = at;
    }
    return next;
  }
  // Moves expired idle connections into `retired` (closed by the caller outside the lock).
  void reap(clock::time_point now, std::vector<std::unique_ptr<Conn>>& retired) {
    for (auto it = idle.begin(); it != idle.end();) {
      if (expired(**it, now)) {
        retired.push_back(std::move(*it));
        it = idle.erase(it);
        --open_count;
      } else {
        ++it;
      }
    }
  }

  void spawn_worker(const std::shared_ptr<Core>& self) {
    threads.emplace_back([self] { self->work(); });
  }

  void work();
  void watch();
};

namespace {

// Jobs a worker takes off the queue at once for one shared commit.
constexpr std::size_t kSharedCommitMax = 128;

bool exec_ok(sqlite3* handle, const char* sql) { return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Runs write jobs in one transaction and tells each its result once it is committed. When the transaction cannot
// be had (the write lock stayed taken past the busy timeout) they all fail with that; when a job fails or the
// commit does, nothing of the batch stays and each job runs again alone, as it would have without company.
void run_shared_commit(Conn& conn, std::vector<std::shared_ptr<detail::Job>>& batch) {
  if (batch.size() == 1) {
    batch.front()->run(conn);
    return;
  }
  sqlite3* handle = conn.db().getHandle();
  if (!exec_ok(handle, "BEGIN IMMEDIATE")) {
    const Error error = Error::msg(sqlite3_errmsg(handle));
    for (auto& job : batch) job->fail(error);
    return;
  }
  bool all_ok = true;
  for (auto& job : batch) {
    if (!job->run_held(conn)) {
      all_ok = false;
      break;
    }
  }
  if (all_ok && exec_ok(handle, "COMMIT")) {
    for (auto& job : batch) job->release();
    return;
  }
  if (sqlite3_get_autocommit(handle) == 0) (void)exec_ok(handle, "ROLLBACK");
  for (auto& job : batch) job->run(conn);
}

}  // namespace

// Fails the jobs that waited longer than the acquire timeout. It runs only once some job had to queue behind
// busy connections, so the common path pays nothing for the timeout. All jobs share one timeout and leave the
// queue in order, so the expired ones are always at the front.
void Pool::Core::watch() {
  std::unique_lock lock(mutex);
  for (;;) {
    if (stopping) return;
    if (queue.empty()) {
      watched.wait(lock);
      continue;
    }
    const auto now = clock::now();
    std::vector<std::shared_ptr<detail::Job>> expired;
    while (!queue.empty() && now - queue.front()->queued_at >= options.acquire_timeout) {
      expired.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    if (expired.empty()) {
      watched.wait_until(lock, queue.front()->queued_at + options.acquire_timeout);
      continue;
    }
    lock.unlock();
    for (auto& job : expired) job->fail(detail::acquire_timeout_error(options.acquire_timeout));
    expired.clear();
    lock.lock();
  }
}

void Pool::Core::work() {
  std::unique_lock lock(mutex);
  std::vector<std::unique_ptr<Conn>> retired;
  for (;;) {
    if (queue.empty()) {
      if (stopping) return;
      reap(clock::now(), retired);
      if (!retired.empty()) {
        lock.unlock();
        retired.clear();
        lock.lock();
        continue;
      }
      ++idle_workers;
      if (auto next = next_expiry()) {
        wake.wait_until(lock, *next);
      } else {
        wake.wait(lock);
      }
      --idle_workers;
      continue;
    }

    auto job = std::move(queue.front());
    queue.pop_front();
    // A write takes the other writes queued with it along into its commit.
    std::vector<std::shared_ptr<detail::Job>> batch;
    if (job->shared_commit && !stopping) {
      batch.push_back(job);
      for (auto it = queue.begin(); it != queue.end() && batch.size() < kSharedCommitMax;) {
        if ((*it)->shared_commit) {
          batch.push_back(std::move(*it));
          it = queue.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (stopping) {
      lock.unlock();
      job->fail(Error::msg("database pool closed"));
      job.reset();
      lock.lock();
      continue;
    }

    // Most recently returned first: its statement cache is warm, and the others age out.
    std::unique_ptr<Conn> conn;
    const auto now = clock::now();
    while (!conn && !idle.empty()) {
      auto candidate = std::move(idle.back());
      idle.pop_back();
      if (expired(*candidate, now)) {
        retired.push_back(std::move(candidate));
        --open_count;
      } else {
        conn = std::move(candidate);
      }
    }
    if (!conn) ++open_count;  // this worker's slot; every worker holds at most one connection
    lock.unlock();
    retired.clear();

    if (conn && !conn->healthy()) conn.reset();  // its slot is reused for a new connection below
    if (!conn) {
      try {
        conn = std::unique_ptr<Conn>(new Conn(connect(path, sync, options.busy_timeout), options.statement_cache));
      } catch (const std::exception& e) {
        lock.lock();
        --open_count;
        lock.unlock();
        if (batch.empty()) {
          job->fail(Error::msg(e.what()));
        } else {
          for (auto& each : batch) each->fail(Error::msg(e.what()));
        }
        job.reset();
        batch.clear();
        lock.lock();
        continue;
      }
    }

    conn->begin_job();
    if (batch.empty()) {
      job->run(*conn);
    } else {
      run_shared_commit(*conn, batch);
    }
    conn->end_job();
    job.reset();  // the jobs' captures go here, outside the lock
    batch.clear();

    lock.lock();
    conn->idle_since_ = clock::now();
    if (conn->idle_since_ - conn->opened_at_ >= options.max_lifetime) {
      --open_count;
      lock.unlock();
      conn.reset();
      lock.lock();
    } else {
      idle.push_back(std::move(conn));
    }
  }
}

namespace detail {

namespace {

// Carries a runtime's registry of awaited jobs; the runtime's end runs `shutdown` before its event loop lets go
// of the work still queued.
class AwaitedJobsService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit AwaitedJobsService(asio::execution_context& context)
      : service(context), jobs(std::make_shared<AwaitedJobs>()) {}

  const std::shared_ptr<AwaitedJobs> jobs;

 private:
  // Well past what a job can take: a busy wait and a wait for a connection are each bounded by the pool's timeouts.
  void shutdown() override { jobs->close(std::chrono::minutes(2)); }
};

}  // namespace

std::shared_ptr<AwaitedJobs> AwaitedJobs::of(const asio::any_io_executor& ex) {
  return asio::use_service<AwaitedJobsService>(asio::query(ex, asio::execution::context_as<asio::execution_context&>))
      .jobs;
}

void AwaitedJobs::close(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  idle_.wait_for(lock, wait, [this] { return running_ == 0; });
  closed_ = true;
}

Error acquire_timeout_error(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) {
    return Error::fmt("no database connection became free within {} s", timeout.count() / 1000);
  }
  return Error::fmt("no database connection became free within {} ms", timeout.count());
}
}  // namespace detail

Pool::Pool(std::filesystem::path path, Synchronous sync, PoolOptions options, std::shared_ptr<Core> core)
    : path_(std::move(path)), sync_(sync), options_(options), core_(std::move(core)) {}

namespace {

Error read_only_error(const std::filesystem::path& file, Error cause) {
  return std::move(cause).context(
      fmt::format("database {} is read-only (could not open it for writing)", file.string()));
}

// SQLite opens a file it may not write read-only without a word, and the open only fails at the first write,
// under the label of whatever store step writes first. Name the file and the system's reason before that. The
// write-ahead log and its index count too: a read-only one refuses writes just the same.
// Asked with access(), never by opening the file: closing a descriptor of ours would drop the locks that this
// process's open connections hold on the same file.
Status check_writable(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path file = path.string() + suffix;
    if (::access(file.c_str(), W_OK) == 0) continue;
    // A missing file is created by the connect; anything else (a folder above it missing) is for the connect
    // to report.
    const int code = errno;
    if (code == EACCES || code == EPERM || code == EROFS || code == ETXTBSY) {
      return tl::unexpected(read_only_error(file, Error::fmt("{} (os error {})", std::strerror(code), code)));
    }
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Pool>> Pool::open(const std::filesystem::path& path, Synchronous sync) {
  return open(path, sync, PoolOptions{});
}

Result<std::shared_ptr<Pool>> Pool::open(const std::filesystem::path& path, Synchronous sync, PoolOptions options) {
  if (options.max_connections == 0) options.max_connections = 1;
  if (path.has_parent_path()) {
    std::error_code ignored;  // the connect below reports a folder that cannot be made
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  if (auto writable = check_writable(path); !writable) return tl::unexpected(std::move(writable.error()));
  std::unique_ptr<Conn> first;
  try {
    first = std::unique_ptr<Conn>(new Conn(connect(path, sync, options.busy_timeout), options.statement_cache));
  } catch (const std::exception& e) {
    return tl::unexpected(Error::msg(e.what()).context(fmt::format("open database {}", path.string())));
  }
  if (sqlite3_db_readonly(first->db().getHandle(), "main") == 1) {
    return tl::unexpected(read_only_error(path, Error::msg(sqlite3_errstr(SQLITE_READONLY))));
  }
  auto core = std::make_shared<Core>();
  core->path = path;
  core->sync = sync;
  core->options = options;
  core->idle.push_back(std::move(first));
  core->open_count = 1;
  {
    // One worker from the start, so the first connection is closed on the idle timeout even if no job comes.
    std::lock_guard lock(core->mutex);
    core->spawn_worker(core);
  }
  return std::shared_ptr<Pool>(new Pool(path, sync, options, std::move(core)));
}

Pool::~Pool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    threads.swap(core_->threads);
    if (core_->watchdog.joinable()) threads.push_back(std::move(core_->watchdog));
  }
  core_->wake.notify_all();
  core_->watched.notify_all();
  for (auto& thread : threads) {
    // The last reference may be dropped by a job on one of our own workers; that worker finishes by itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void Pool::submit(std::shared_ptr<detail::Job> job) {
  job->queued_at = Core::clock::now();
  std::lock_guard lock(core_->mutex);
  core_->queue.push_back(std::move(job));
  if (core_->queue.size() <= core_->idle_workers) {
    core_->wake.notify_one();
  } else if (core_->threads.size() < options_.max_connections) {
    core_->spawn_worker(core_);
  } else {
    // Every worker is busy: this job waits for a connection, under the acquire timeout.
    core_->wake.notify_one();
    if (!core_->watchdog.joinable()) {
      core_->watchdog = std::thread([core = core_] { core->watch(); });
    } else {
      core_->watched.notify_one();
    }
  }
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(core_->mutex);
  return core_->open_count;
}

}  // namespace vlx::state
