// A real settings store on a database file in a temporary folder, for the commands that keep their state
// there.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "log_capture.hpp"
#include "runtime.hpp"
#include "state/app_settings.hpp"

namespace vlx::testing {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = block_on(rt_.executor(), state::AppSettingsStore::open(dir_.path() / "resume.sqlite3"));
    ASSERT_TRUE(opened) << opened.error().chain();
    settings_ = *opened;
  }

  template <class T>
  T run(Task<T> task) {
    return block_on(rt_.executor(), std::move(task));
  }

  void put(const std::string& key, const std::string& value) {
    auto stored = run(settings_->set(key, value));
    ASSERT_TRUE(stored) << stored.error().chain();
  }
  std::optional<std::string> stored(const std::string& key) {
    auto value = run(settings_->get(key));
    EXPECT_TRUE(value) << value.error().chain();
    return value ? *value : std::nullopt;
  }

  void exec(const std::string& sql) {
    auto done = run(settings_->pool()->run("test", [sql](state::Conn& c) { c.db().exec(sql); }));
    ASSERT_TRUE(done) << done.error().chain();
  }
  // Every write of the table fails from now on; reads still work.
  void refuse_writes() {
    exec(
        "CREATE TRIGGER refuse_settings BEFORE INSERT ON app_settings BEGIN SELECT RAISE(ABORT, 'disk I/O "
        "error'); "
        "END");
  }
  // Every read and write of the table fails from now on.
  void lose_table() { exec("DROP TABLE app_settings"); }

  TempFolder dir_;
  Runtime rt_{2};
  std::shared_ptr<state::AppSettingsStore> settings_;
};

}  // namespace vlx::testing
