// Connection pools on the local database file.
//
// Every store owns one `Pool`. A pool runs each job (a function of one connection) on the pool's own worker
// threads, never on the asynchronous runtime's threads, because SQLite calls block (busy waits, fsync). Jobs are
// served first come, first served; a job that gets no connection within the acquire timeout fails with a clear
// error instead of waiting forever.
//
// Callers: write the job's lambda into a named variable before `co_await pool->run(...)` when it has owning
// captures (GCC 12 frees such a lambda twice when it is written inside the co_await expression).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "error.hpp"
#include "runtime.hpp"

struct sqlite3_stmt;

namespace vlx::state {

enum class Synchronous { Normal, Full };

// The connection settings every pool uses; tests shorten the timeouts.
struct PoolOptions {
  std::chrono::milliseconds busy_timeout{30'000};
  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::size_t statement_cache = 100;
};

// One pooled connection, handed to a job for its duration. Prepared statements are cached per connection
// (up to `statement_cache`, least recently used dropped first); `prepare` hands back a cached statement already
// reset with its bindings cleared. A statement returned by `prepare` stays valid until the job ends.
class Conn {
 public:
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  [[nodiscard]] SQLite::Database& db() { return *db_; }
  [[nodiscard]] SQLite::Statement& prepare(const std::string& sql);
  [[nodiscard]] std::size_t cached_statements() const { return entries_.size(); }

 private:
  friend class Pool;
  Conn(std::unique_ptr<SQLite::Database> db, std::size_t cache_limit);
  // Pool side: bracket one job, and check the connection before it is handed out.
  void begin_job() { ++job_; }
  void end_job();
  [[nodiscard]] bool healthy();

  const std::chrono::steady_clock::time_point opened_at_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point idle_since_ = opened_at_;

  struct Entry {
    std::string sql;
    std::unique_ptr<SQLite::Statement> stmt;
    std::uint64_t used_in_job = 0;
  };
  // Statements must be finalised before the database handle closes, so db_ is declared first.
  std::unique_ptr<SQLite::Database> db_;
  std::size_t cache_limit_;
  std::uint64_t job_ = 0;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  sqlite3_stmt* ping_ = nullptr;
};

namespace detail {

template <class R>
struct job_value {
  using type = R;
};
template <class U>
struct job_value<Result<U>> {
  using type = U;
};
template <class Fn>
using job_value_t = typename job_value<std::invoke_result_t<Fn&, Conn&>>::type;

// One queued job. Whoever takes it off the queue (a worker, or the pool's watchdog once its acquire timeout has
// run out) ends it exactly once: by `run`, by `fail`, or by `run_held` followed by `release` or `fail`.
class Job {
 public:
  virtual ~Job() = default;
  virtual void run(Conn& conn) noexcept = 0;
  virtual void fail(Error error) noexcept = 0;
  // Runs the job and keeps its result for `release`; answers whether it succeeded. For jobs of a shared
  // transaction, whose results may only be told once it is committed.
  virtual bool run_held(Conn& conn) noexcept = 0;
  virtual void release() noexcept = 0;

  std::chrono::steady_clock::time_point queued_at;
  // A job of one write statement, which may share one transaction with other such jobs.
  bool shared_commit = false;
};

// Runs fn on the connection and turns any exception into an error whose first context is the label.
template <class T, class Fn>
Result<T> invoke_job(Fn& fn, Conn& conn, const std::string& label) noexcept {
  try {
    using R = std::invoke_result_t<Fn&, Conn&>;
    if constexpr (std::is_same_v<R, Result<T>>) {
      return fn(conn);
    } else if constexpr (std::is_void_v<T>) {
      fn(conn);
      return {};
    } else {
      return Result<T>(fn(conn));
    }
  } catch (const std::exception& e) {
    return tl::unexpected(Error::msg(e.what()).context(label));
  } catch (...) {
    return tl::unexpected(Error::msg("unknown exception").context(label));
  }
}

[[nodiscard]] Error acquire_timeout_error(std::chrono::milliseconds timeout);

// The jobs awaited on one runtime. A job ends on one of the pool's threads and hands its result to the awaiting
// task by posting to that task's runtime. A runtime can be torn down while a job still runs (the pool outlives it,
// or the task's frame is only released with the runtime), and a post after that would land in an event loop that no
// longer exists. So the runtime's end waits for the jobs awaited on it to hand over their results, which are then
// released with its other work; a job still running once that wait gave up keeps its task, which can then neither
// resume nor be destroyed safely.
class AwaitedJobs {
 public:
  // The registry of the runtime `ex` belongs to; it outlives that runtime for the jobs that hold it.
  [[nodiscard]] static std::shared_ptr<AwaitedJobs> of(const asio::any_io_executor& ex);

  void begin() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // Runs `post`, which hands the result over, unless the runtime is gone; answers whether it ran.
  template <class Post>
  bool end(Post&& post) {
    std::lock_guard lock(mutex_);
    const bool open = !closed_;
    if (open) post();
    if (--running_ == 0) idle_.notify_all();
    return open;
  }
  // The runtime is ending: waits up to `wait` for the running jobs, then takes no more results.
  void close(std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace detail

class Pool {
 public:
  // Creates missing parent folders (failure ignored; the connect reports it) and connects one connection to
  // prove the file opens, with busy timeout, synchronous and foreign keys set as on every later connection.
  [[nodiscard]] static Result<std::shared_ptr<Pool>> open(const std::filesystem::path& path, Synchronous sync);
  [[nodiscard]] static Result<std::shared_ptr<Pool>> open(const std::filesystem::path& path, Synchronous sync,
                                                          PoolOptions options);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Runs fn(Conn&) on one of the pool's own worker threads and resumes the awaiting coroutine on its executor.
  // fn returns T or Result<T>; the task gives Result<T>. Any exception from fn becomes an error with the label as
  // its first context ("select upload_job: database is locked"); so does an acquire timeout.
  template <class Fn>
  Task<Result<detail::job_value_t<Fn>>> run(std::string_view label, Fn fn);

  // The same for a job of one write statement that reads nothing back but its own outcome. Such jobs queued
  // together are run in one transaction, committed once, and each resumes its caller only after that commit:
  // a caller's write is as durable when it resumes as one committed alone, and a burst of writes from many
  // transfers costs one commit instead of one each. A job that fails sends the whole batch back to run one by
  // one, so it fails alone.
  template <class Fn>
  Task<Result<detail::job_value_t<Fn>>> write(std::string_view label, Fn fn);

  // The same, blocking the calling thread until the job ends: for start-up code and tests (a runtime worker that
  // calls it is held for the job's length). Never from inside one of this pool's own jobs.
  template <class Fn>
  Result<detail::job_value_t<Fn>> run_blocking(std::string_view label, Fn fn);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] Synchronous synchronous() const { return sync_; }
  [[nodiscard]] const PoolOptions& options() const { return options_; }
  // Connections currently open (idle or in use).
  [[nodiscard]] std::size_t open_connections() const;

 private:
  struct Core;
  Pool(std::filesystem::path path, Synchronous sync, PoolOptions options, std::shared_ptr<Core> core);
  void submit(std::shared_ptr<detail::Job> job);
  template <class Fn>
  Task<Result<detail::job_value_t<Fn>>> start(std::string_view label, Fn fn, bool shared_commit);

  template <class T, class Fn, class Handler>
  class AsyncJob;
  template <class T, class Fn>
  class BlockingJob;

  std::filesystem::path path_;
  Synchronous sync_;
  PoolOptions options_;
  std::shared_ptr<Core> core_;
};

// Opens one connection with the pool's settings; exposed so tests and benchmarks can compare with a bare
// connection configured the same way.
[[nodiscard]] std::unique_ptr<SQLite::Database> connect(const std::filesystem::path& path, Synchronous sync,
                                                        std::chrono::milliseconds busy_timeout);

// Runs the whole schema text as one batch on one connection of the pool; context "apply schema".
[[nodiscard]] Status apply_schema(Pool& pool);

// A column addition that failed for another reason than the column being there already.
struct ColumnAdditionFailure {
  std::string statement;
  Error error;
};

// Runs each statement alone, in order; an error whose text contains "duplicate column name" means the column is
// there already and is passed over. Returns the first other failure with its statement, so each store applies its
// own failure rule; later statements are not tried then (a store that must go on calls this once per statement).
[[nodiscard]] std::optional<ColumnAdditionFailure> add_columns(Pool& pool, const std::vector<std::string_view>& statements);

// ---- implementation of the templates ----

template <class T, class Fn, class Handler>
class Pool::AsyncJob final : public detail::Job {
 public:
  AsyncJob(std::string label, Fn fn, Handler handler, asio::any_io_executor ex)
      : label_(std::move(label)),
        fn_(std::move(fn)),
        handler_(std::move(handler)),
        ex_(std::move(ex)),
        awaited_(detail::AwaitedJobs::of(ex_)) {
    awaited_->begin();
  }

  void run(Conn& conn) noexcept override { complete(detail::invoke_job<T>(fn_, conn, label_)); }
  void fail(Error error) noexcept override { complete(tl::unexpected(std::move(error).context(label_))); }
  bool run_held(Conn& conn) noexcept override {
    held_.emplace(detail::invoke_job<T>(fn_, conn, label_));
    return held_->has_value();
  }
  void release() noexcept override { complete(std::move(*held_)); }

 private:
  void complete(Result<T> result) {
    auto handler = std::move(*handler_);
    handler_.reset();
    auto ex = asio::get_associated_executor(handler, ex_);
    const bool handed = awaited_->end([&] {
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
    // The runtime is gone: the task is let go of as it stands, never resumed nor destroyed.
    if (!handed) static_cast<void>(new Handler(std::move(handler)));
  }

  std::string label_;
  Fn fn_;
  std::optional<Handler> handler_;
  asio::any_io_executor ex_;
  std::shared_ptr<detail::AwaitedJobs> awaited_;
  std::optional<Result<T>> held_;
};

template <class T, class Fn>
class Pool::BlockingJob final : public detail::Job {
 public:
  BlockingJob(std::string label, Fn fn) : label_(std::move(label)), fn_(std::move(fn)) {}

  void run(Conn& conn) noexcept override { set(detail::invoke_job<T>(fn_, conn, label_)); }
  void fail(Error error) noexcept override { set(tl::unexpected(std::move(error).context(label_))); }
  bool run_held(Conn& conn) noexcept override {
    held_.emplace(detail::invoke_job<T>(fn_, conn, label_));
    return held_->has_value();
  }
  void release() noexcept override { set(std::move(*held_)); }

  Result<T> wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return result_.has_value(); });
    return std::move(*result_);
  }

 private:
  void set(Result<T> result) {
    std::lock_guard lock(mutex_);
    result_.emplace(std::move(result));
    done_.notify_all();
  }

  std::string label_;
  Fn fn_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Result<T>> result_;
  std::optional<Result<T>> held_;
};

template <class Fn>
Task<Result<detail::job_value_t<Fn>>> Pool::run(std::string_view label, Fn fn) {
  return start(label, std::move(fn), false);
}

template <class Fn>
Task<Result<detail::job_value_t<Fn>>> Pool::write(std::string_view label, Fn fn) {
  return start(label, std::move(fn), true);
}

template <class Fn>
Task<Result<detail::job_value_t<Fn>>> Pool::start(std::string_view label, Fn fn, bool shared_commit) {
  using T = detail::job_value_t<Fn>;
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [this, ex, shared_commit, label = std::string(label), fn = std::move(fn)](auto handler) mutable {
    using Handler = decltype(handler);
    auto job = std::make_shared<AsyncJob<T, Fn, Handler>>(std::move(label), std::move(fn), std::move(handler), ex);
    job->shared_commit = shared_commit;
    submit(std::move(job));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<T>)>(std::move(initiate),
                                                                                       asio::use_awaitable);
}

template <class Fn>
Result<detail::job_value_t<Fn>> Pool::run_blocking(std::string_view label, Fn fn) {
  using T = detail::job_value_t<Fn>;
  auto job = std::make_shared<BlockingJob<T, Fn>>(std::string(label), std::move(fn));
  submit(job);
  return job->wait();
}

}  // namespace vlx::state
