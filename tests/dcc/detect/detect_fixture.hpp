// A shared context against the service double whose DCC scan looks under a temporary file-system root and home
// folder, with a process list read from a folder laid out as /proc; and builders of the installations a scan
// finds there (bundles with XML or binary Info.plist, the vendors' Linux folders).
#pragma once

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../api/fakefarm.hpp"
#include "auth/token_store.hpp"
#include "context/app_context.hpp"
#include "dcc/detect/kind.hpp"
#include "platform/dcc_layout.hpp"
#include "platform/process_list.hpp"
#include "runtime.hpp"

namespace vlx::dcc::test {

namespace fs = std::filesystem;
using nlohmann::json;

// The proc-folder reader, counting how often the whole table was read.
class CountingProcesses final : public platform::ProcessList {
 public:
  explicit CountingProcesses(fs::path proc) : inner_(platform::proc_process_list(std::move(proc))) {}
  [[nodiscard]] std::vector<std::string> names() const override {
    ++listings_;
    return inner_->names();
  }
  [[nodiscard]] int listings() const { return listings_.load(); }

 private:
  std::shared_ptr<const platform::ProcessList> inner_;
  mutable std::atomic<int> listings_{0};
};

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string xml_plist(const std::map<std::string, std::string>& keys) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : keys) text += "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
  return text + "</dict>\n</plist>\n";
}

// A binary property list, written by Python's plistlib (a second opinion on the format).
inline void write_binary_plist(const fs::path& path, const std::map<std::string, std::string>& keys) {
  fs::create_directories(path.parent_path());
  const std::string script =
      "import json, plistlib, sys\n"
      "open(sys.argv[2], 'wb').write(plistlib.dumps(json.loads(sys.argv[1]), fmt=plistlib.FMT_BINARY))\n";
  const fs::path script_path = path.parent_path() / ".write_plist.py";
  write_file(script_path, script);
  const std::string command = "python3 -B '" + script_path.string() + "' '" + json(keys).dump() + "' '" +
                              path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fs::remove(script_path);
}

// bundle/Contents/Info.plist, XML or binary.
inline void write_bundle(const fs::path& bundle, const std::map<std::string, std::string>& keys, bool binary) {
  const fs::path plist = bundle / "Contents/Info.plist";
  if (binary) {
    write_binary_plist(plist, keys);
  } else {
    write_file(plist, xml_plist(keys));
  }
}

class DetectFixture : public ::testing::Test {
 protected:
  DetectFixture() {
    for (const fs::path& dir : {root(), home(), proc()}) fs::create_directories(dir);
  }

  void SetUp() override {
    processes_ = std::make_shared<CountingProcesses>(proc());
    ContextOptions options{.token_store = std::make_shared<auth::MemoryTokenStore>()};
    options.support_verdict = &support_verdict;
    options.dcc_layout = std::make_shared<const platform::DccLayout>(platform::DccLayout::linux(root(), home()));
    options.processes = processes_;
    // Nothing of the test machine's environment reaches the scan.
    options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto ctx = run(AppContext::create(runtime_.blocking_pool(), farm_.api_base(), db_path(), std::move(options)));
    ASSERT_TRUE(ctx) << ctx.error().chain();
    ctx_ = std::move(*ctx);
  }

  template <typename T>
  T run(Task<T> task) {
    return block_on(runtime_.executor(), std::move(task));
  }

  [[nodiscard]] fs::path root() const { return dir_.path() / "root"; }
  [[nodiscard]] fs::path home() const { return dir_.path() / "home"; }
  [[nodiscard]] fs::path proc() const { return dir_.path() / "proc"; }
  [[nodiscard]] fs::path db_path() const { return dir_.path() / "resume.sqlite3"; }

  // A process of that name in the proc folder.
  void add_process(int pid, const std::string& name) { write_file(proc() / std::to_string(pid) / "comm", name + "\n"); }

  // One integer of the database file, read beside the client's pool.
  std::int64_t query_int(const std::string& sql) {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READONLY);
    return db.execAndGet(sql).getInt64();
  }
  void exec_sql(const std::string& sql) {
    SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE);
    db.exec(sql);
  }

  Runtime runtime_{2, 2};
  testing::FakeFarm farm_;
  testing::ScratchDir dir_;
  std::shared_ptr<CountingProcesses> processes_;
  std::shared_ptr<AppContext> ctx_;
};

}  // namespace vlx::dcc::test
