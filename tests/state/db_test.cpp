#include "state/db.hpp"

#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "runtime.hpp"
#include "state/schema.hpp"
#include "state_test_util.hpp"

namespace vlx::state {
namespace {

using std::chrono::milliseconds;

TEST(Pool, RunGivesValueAndLabelsExceptions) {
  TempDir dir;
  auto pool = Pool::open(dir.path() / "a" / "b" / "resume.sqlite3", Synchronous::Normal);
  ASSERT_TRUE(pool) << pool.error().chain();
  Runtime rt(2);

  auto value = block_on(rt.executor(), (*pool)->run("select one", [](Conn& c) {
    return c.db().execAndGet("SELECT 41 + 1").getInt();
  }));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto bad = block_on(rt.executor(), (*pool)->run("select upload_job", [](Conn& c) {
    (void)c.prepare("SELECT * FROM no_such_table");
  }));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "select upload_job: no such table: no_such_table");

  // A Result error from the job passes through unchanged.
  auto refused = (*pool)->run_blocking("whatever", [](Conn&) -> Result<int> { return fail("existing job missing id"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "existing job missing id");
}

TEST(Pool, EveryConnectionGetsTheSettings) {
  // Four jobs held at a latch force four distinct connections; each must carry the same PRAGMAs, because
  // Debian's SQLite defaults (foreign keys off) would otherwise apply to the later ones. The busy wait is the next
  // test's.
  TempDir dir;
  for (auto [sync, expected] : {std::pair{Synchronous::Normal, 1}, std::pair{Synchronous::Full, 2}}) {
    auto path = dir.path() / (expected == 1 ? "n.sqlite3" : "f.sqlite3");
    auto pool = Pool::open(path, sync);
    ASSERT_TRUE(pool);
    std::latch all_in(4);
    std::vector<std::future<Result<std::vector<int>>>> runs;
    for (int i = 0; i < 4; ++i) {
      runs.push_back(std::async(std::launch::async, [&] {
        return (*pool)->run_blocking("pragmas", [&](Conn& c) {
          all_in.arrive_and_wait();
          return std::vector<int>{c.db().execAndGet("PRAGMA synchronous").getInt(),
                                  c.db().execAndGet("PRAGMA foreign_keys").getInt()};
        });
      }));
    }
    for (auto& run : runs) {
      auto got = run.get();
      ASSERT_TRUE(got) << got.error().chain();
      EXPECT_EQ(*got, (std::vector<int>{expected, 1}));
    }
    EXPECT_EQ((*pool)->open_connections(), 4u);
  }
}

// A write that finds the file's write lock taken by another connection waits for it while the lock is given back
// within the busy timeout, and fails as locked once it is not.
TEST(Pool, WriterWaitsForTheWriteLockUntilTheBusyTimeout) {
  TempDir dir;
  const auto path = dir.path() / "resume.sqlite3";
  PoolOptions quick;
  quick.busy_timeout = milliseconds(300);
  auto pool = Pool::open(path, Synchronous::Normal, quick);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(apply_schema(**pool));

  struct Case {
    milliseconds held;
    bool written;
  };
  int n = 0;
  for (const Case& c : {Case{milliseconds(0), true}, Case{milliseconds(30), true}, Case{milliseconds(150), true},
                        Case{milliseconds(1500), false}}) {
    SCOPED_TRACE(c.held.count());
    auto holder = connect(path, Synchronous::Normal, milliseconds(1000));
    holder->exec("BEGIN IMMEDIATE");
    auto release = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(c.held);
      holder->exec("COMMIT");
    });
    const std::string key = "k" + std::to_string(n++);
    auto wrote = (*pool)->run_blocking("write", [&](Conn& conn) {
      conn.db().exec("INSERT INTO app_settings (key, value) VALUES ('" + key + "', 'v')");
    });
    release.get();
    if (c.written) {
      EXPECT_TRUE(wrote) << wrote.error().chain();
    } else {
      ASSERT_FALSE(wrote);
      EXPECT_NE(wrote.error().chain().find("database is locked"), std::string::npos) << wrote.error().chain();
    }
  }
}

// One connection of the pool held by a job until `release`, so that jobs queue behind it.
class HeldConnection {
 public:
  explicit HeldConnection(Pool& pool) {
    holder_ = std::async(std::launch::async, [this, &pool] {
      return pool.run_blocking("hold", [this](Conn&) {
        holding_.count_down();
        released_.wait();
      });
    });
    holding_.wait();
  }
  ~HeldConnection() {
    if (holder_.valid()) (void)release();
  }
  Status release() {
    release_.set_value();
    return holder_.get();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::latch holding_{1};
  std::future<Status> holder_;
};

Task<Result<std::int64_t>> insert_setting(Pool& pool, std::string key) {
  auto job = [key = std::move(key)](Conn& c) -> std::int64_t {
    auto& st = c.prepare("INSERT INTO app_settings (key, value) VALUES (?, 'v')");
    st.bind(1, key);
    return st.exec();
  };
  co_return co_await pool.write("insert setting", std::move(job));
}

// Writes queued together share one commit, yet each caller gets its own outcome: a write that fails (a duplicate
// key) fails alone, and every other one is stored.
TEST(Pool, QueuedWritesShareACommitAndFailAlone) {
  TempDir dir;
  const auto path = dir.path() / "resume.sqlite3";
  PoolOptions one;
  one.max_connections = 1;
  auto pool = Pool::open(path, Synchronous::Normal, one);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(apply_schema(**pool));
  ASSERT_TRUE((*pool)->run_blocking("seed", [](Conn& c) {
    c.db().exec("INSERT INTO app_settings (key, value) VALUES ('taken', 'v')");
  }));
  Runtime rt(2);

  // The one connection is held while the writes queue behind it, so they leave the queue together.
  HeldConnection held(**pool);

  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back(i == 7 ? "taken" : "k" + std::to_string(i));
  std::vector<std::future<Result<std::int64_t>>> writes;
  for (const std::string& key : keys) {
    writes.push_back(asio::co_spawn(rt.executor(), insert_setting(**pool, key), asio::use_future));
  }
  std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(held.release());

  for (std::size_t i = 0; i < writes.size(); ++i) {
    auto got = writes[i].get();
    if (keys[i] == "taken") {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().chain().find("insert setting: UNIQUE constraint failed"), std::string::npos)
          << got.error().chain();
    } else {
      ASSERT_TRUE(got) << keys[i] << ": " << got.error().chain();
      EXPECT_EQ(*got, 1);
    }
  }
  auto other = connect(path, Synchronous::Normal, milliseconds(1000));
  EXPECT_EQ(other->execAndGet("SELECT COUNT(*) FROM app_settings").getInt(), 20);
}

TEST(Pool, AcquireTimeoutFailsClearlyAndJobsAreServedInOrder) {
  TempDir dir;
  PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = milliseconds(300);
  auto pool = Pool::open(dir.path() / "resume.sqlite3", Synchronous::Normal, options);
  ASSERT_TRUE(pool);
  Runtime rt(2);

  HeldConnection held(**pool);

  auto waited = (*pool)->run_blocking("select upload_job", [](Conn&) { return 1; });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().chain(), "select upload_job: no database connection became free within 300 ms");
  auto waited_async = block_on(rt.executor(), (*pool)->run("upsert app_settings", [](Conn&) { return 1; }));
  ASSERT_FALSE(waited_async);
  EXPECT_EQ(waited_async.error().chain(), "upsert app_settings: no database connection became free within 300 ms");

  // Queued behind the held connection, jobs run first come, first served once it is free.
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<Status>> queued;
  for (int i = 0; i < 6; ++i) {
    queued.push_back(std::async(std::launch::async, [&, i] {
      return (*pool)->run_blocking("ordered", [&, i](Conn&) {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      });
    }));
    std::this_thread::sleep_for(milliseconds(20));  // enqueue in a known order
  }
  ASSERT_TRUE(held.release());
  for (auto& q : queued) ASSERT_TRUE(q.get());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ((*pool)->open_connections(), 1u);
}

// The runtime goes while a job awaited on it still runs: the job's end must not post into the gone event loop, and
// the task is released with the runtime once its result is in (the sanitizer build checks the memory).
TEST(Pool, ARuntimeTornDownWhileAJobRunsWaitsForItsResult) {
  TempDir dir;
  auto pool = Pool::open(dir.path() / "resume.sqlite3", Synchronous::Normal);
  ASSERT_TRUE(pool);
  auto frame_alive = std::make_shared<int>(0);
  std::atomic<bool> resumed = false;
  std::latch started(1);
  {
    Runtime rt(2);
    asio::co_spawn(
        rt.executor(),
        [&, kept = frame_alive]() -> Task<void> {
          auto slow = [&](Conn&) {
            started.count_down();
            std::this_thread::sleep_for(milliseconds(300));
            return 1;
          };
          auto got = co_await (*pool)->run("slow", slow);
          resumed = got.has_value();
        },
        asio::detached);
    started.wait();
  }
  EXPECT_FALSE(resumed);
  EXPECT_EQ(frame_alive.use_count(), 1) << "the task's frame outlived its runtime";
  // The pool goes on serving others.
  EXPECT_TRUE((*pool)->run_blocking("after", [](Conn&) { return 1; }));
}

TEST(Pool, TransactionLeftOpenByAFailedJobIsRolledBackBeforeReuse) {
  TempDir dir;
  PoolOptions one;
  one.max_connections = 1;
  auto pool = Pool::open(dir.path() / "resume.sqlite3", Synchronous::Normal, one);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(apply_schema(**pool));

  auto failed = (*pool)->run_blocking("insert then throw", [](Conn& c) {
    c.db().exec("BEGIN IMMEDIATE");
    c.db().exec("INSERT INTO app_settings (key, value) VALUES ('k', 'v')");
    throw std::runtime_error("boom");
  });
  ASSERT_FALSE(failed);

  // Another pool must be able to write at once (no lingering write lock) and the half-done row must be gone.
  PoolOptions quick;
  quick.busy_timeout = milliseconds(200);
  auto other = Pool::open(dir.path() / "resume.sqlite3", Synchronous::Normal, quick);
  ASSERT_TRUE(other);
  auto count = (*pool)->run_blocking("count", [](Conn& c) {
    return c.db().execAndGet("SELECT COUNT(*) FROM app_settings").getInt();
  });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  auto wrote = (*other)->run_blocking("write", [](Conn& c) {
    c.db().exec("INSERT INTO app_settings (key, value) VALUES ('k2', 'v')");
  });
  EXPECT_TRUE(wrote) << wrote.error().chain();
}

TEST(Pool, StatementCacheReusesAndStaysBounded) {
  TempDir dir;
  PoolOptions one;
  one.max_connections = 1;
  auto pool = Pool::open(dir.path() / "resume.sqlite3", Synchronous::Normal, one);
  ASSERT_TRUE(pool);

  auto same = (*pool)->run_blocking("twice", [](Conn& c) {
    auto& first = c.prepare("SELECT ?");
    first.bind(1, 7);
    EXPECT_TRUE(first.executeStep());
    auto& second = c.prepare("SELECT ?");
    // Reset with bindings cleared: the unbound parameter reads NULL.
    EXPECT_TRUE(second.executeStep());
    EXPECT_TRUE(second.getColumn(0).isNull());
    return &first == &second;
  });
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);

  auto size = (*pool)->run_blocking("many", [](Conn& c) {
    for (int i = 0; i < 150; ++i) (void)c.prepare("SELECT " + std::to_string(i));
    return c.cached_statements();
  });
  ASSERT_TRUE(size);
  EXPECT_GT(*size, 100u);  // a job's own statements are never evicted under it
  auto after = (*pool)->run_blocking("after", [](Conn& c) { return c.cached_statements(); });
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 100u);
}

TEST(Pool, IdleAndOldConnectionsAreClosedAndReopenedOnDemand) {
  // A TEMP table lives only as long as its connection: finding it again tells whether a connection was reused.
  auto mark = [](Pool& pool) {
    return pool.run_blocking("mark", [](Conn& c) { c.db().exec("CREATE TEMP TABLE IF NOT EXISTS mark (x)"); });
  };
  auto marked = [](Pool& pool) {
    auto got = pool.run_blocking("marked", [](Conn& c) {
      return c.db().execAndGet("SELECT COUNT(*) FROM temp.sqlite_master WHERE name = 'mark'").getInt() == 1;
    });
    EXPECT_TRUE(got);
    return got && *got;
  };
  auto wait_closed = [](Pool& pool) {
    for (int i = 0; i < 100 && pool.open_connections() != 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    return pool.open_connections();
  };

  TempDir dir;
  PoolOptions idle;
  idle.max_connections = 1;
  idle.idle_timeout = milliseconds(100);
  auto pool = Pool::open(dir.path() / "resume.sqlite3", Synchronous::Normal, idle);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(mark(**pool));
  EXPECT_TRUE(marked(**pool));  // reused while fresh
  EXPECT_EQ(wait_closed(**pool), 0u);
  EXPECT_FALSE(marked(**pool));  // reopened on demand
  EXPECT_EQ((*pool)->open_connections(), 1u);

  PoolOptions short_life;
  short_life.max_connections = 1;
  short_life.max_lifetime = milliseconds(150);
  auto aging = Pool::open(dir.path() / "resume.sqlite3", Synchronous::Normal, short_life);
  ASSERT_TRUE(aging);
  ASSERT_TRUE(mark(**aging));
  // Kept busy so it never idles out, the connection is still replaced once it has lived its lifetime.
  bool replaced = false;
  for (int i = 0; i < 40 && !replaced; ++i) {
    replaced = !marked(**aging);
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(replaced);
}

}  // namespace
}  // namespace vlx::state
