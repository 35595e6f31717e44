// The stores' test fixture: a real database file in a temporary folder, the asynchronous runtime the stores'
// tasks run on, a bare connection for arranging rows that no store operation writes, and the log lines the
// stores wrote.
#pragma once

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime.hpp"
#include "state/db.hpp"
#include "state/log_hook.hpp"
#include "state_test_util.hpp"

namespace vlx::state {

class DbFixture : public ::testing::Test {
 protected:
  DbFixture() {
    previous_sink_ = set_log_sink([this](const LogLine& line) {
      std::lock_guard lock(log_mutex_);
      logged_.push_back(line);
    });
  }
  ~DbFixture() override { set_log_sink(std::move(previous_sink_)); }

  // Below a folder that does not exist yet, as on a first launch.
  [[nodiscard]] std::filesystem::path db_path() const {
    return dir_.path() / "VelmoraDesktop" / "resume.sqlite3";
  }

  // Runs a store operation on the runtime and waits for it.
  template <class T>
  T wait(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }

  // The value of an operation that must succeed; a failure fails the test with the error's chain.
  template <class T>
  T ok(Task<Result<T>> task) {
    auto result = wait(std::move(task));
    if (!result) {
      ADD_FAILURE() << result.error().chain();
      return T{};
    }
    return std::move(*result);
  }
  void ok(Task<Status> task) {
    auto result = wait(std::move(task));
    if (!result) ADD_FAILURE() << result.error().chain();
  }
  // The error chain of an operation that must fail.
  template <class T>
  std::string failure(Task<Result<T>> task) {
    auto result = wait(std::move(task));
    if (result) {
      ADD_FAILURE() << "expected a failure";
      return {};
    }
    return result.error().chain();
  }

  template <class Store>
  std::shared_ptr<Store> open_store() {
    auto store = wait(Store::open(db_path()));
    if (!store) {
      ADD_FAILURE() << "open: " << store.error().chain();
      return nullptr;
    }
    return *store;
  }

  // A bare connection on the same file, for arranging rows and reading columns that no operation returns.
  SQLite::Database& raw() {
    if (!raw_) {
      std::filesystem::create_directories(db_path().parent_path());
      raw_ = connect(db_path(), Synchronous::Normal, std::chrono::seconds(5));
    }
    return *raw_;
  }
  void exec(const std::string& sql) { raw().exec(sql); }
  std::int64_t query_int(const std::string& sql) { return raw().execAndGet(sql).getInt64(); }
  std::string query_text(const std::string& sql) { return raw().execAndGet(sql).getString(); }

  [[nodiscard]] std::vector<LogLine> logged() {
    std::lock_guard lock(log_mutex_);
    return logged_;
  }

 private:
  TempDir dir_;
  std::unique_ptr<SQLite::Database> raw_;
  std::mutex log_mutex_;
  std::vector<LogLine> logged_;
  LogSink previous_sink_;

 protected:
  Runtime runtime_{2, 1};  // last, so it stops before the file and the connection go
};

}  // namespace vlx::state
