// A 200-file project whose client is killed with SIGKILL at twenty different points of its upload. After each kill a
// new client on the same database finishes the work with upload_resume_all: every object is byte-exact, no file or
// part that the ledger held as done goes out again, the history row is still there, and the project is finalized
// exactly once.
//
// The client runs in a fresh copy of this test binary (see upload_crash_test.cpp for the pattern); the parent kills
// it once its ledger holds the kill point's number of completed files.
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>
#include <set>

#include "../lib/child_process.hpp"
#include "upload_cmd_fixture.hpp"

namespace vlx::transport::test {
namespace {

constexpr const char* kChildDir = "VLX_PROJECT_CRASH_DIR";
constexpr const char* kChildBase = "VLX_PROJECT_CRASH_BASE";
constexpr int kFiles = 200;
constexpr std::uint64_t kBigSize = 33ull << 20;  // three 16 MiB parts
const std::string kBigRel = "shot/big.bin";

std::string rel_of(int i) { return i == 0 ? kBigRel : "shot/f" + std::to_string(i % 7) + "/file " + std::to_string(i) + ".bin"; }
std::uint64_t size_of(int i) { return i == 0 ? kBigSize : static_cast<std::uint64_t>(500 + (i * 997) % 40'000); }

json pick_entries(const std::filesystem::path& pick) {
  json entries = json::array();
  for (int i = 0; i < kFiles; ++i) {
    entries.push_back(json{{"path", (pick / rel_of(i)).string()}, {"rel", rel_of(i)}, {"size", size_of(i)}});
  }
  return entries;
}

// ---- the child: starts the upload and waits to be killed ----

class ChildProjectUpload : public ::testing::Test {
  void TestBody() override {
    AppClient client(std::getenv(kChildBase), std::getenv(kChildDir));
    auto answer = client.invoke("upload_start", json{{"entries", pick_entries(std::filesystem::path(std::getenv(kChildDir)) / "pick")},
                                                     {"onProgress", AppClient::channel(1)},
                                                     {"onPrepare", AppClient::channel(2)}});
    if (!answer.ok) ::_exit(4);
    std::this_thread::sleep_for(120s);
    ::_exit(3);
  }
};

const bool kChildRegistered = [] {
  if (std::getenv(kChildDir) == nullptr) return false;
  ::testing::RegisterTest("ProjectCrashChild", "UploadUntilKilled", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new ChildProjectUpload; });
  return true;
}();

// ---- the parent ----

std::int64_t read_count(const std::filesystem::path& db, const std::string& sql) {
  try {
    SQLite::Database reader(db.string(), SQLite::OPEN_READONLY);
    reader.setBusyTimeout(1000);
    return reader.execAndGet(sql).getInt64();
  } catch (const std::exception&) {
    return -1;  // not created yet
  }
}

std::set<std::string> complete_keys(const std::filesystem::path& db) {
  std::set<std::string> keys;
  SQLite::Database reader(db.string(), SQLite::OPEN_READONLY);
  SQLite::Statement st(reader, "SELECT key FROM upload_jobs WHERE state = 'complete'");
  while (st.executeStep()) keys.insert(st.getColumn(0).getString());
  return keys;
}

TEST(UploadProjectCrash, KilledAtTwentyPointsTheResumeFinishesTheProjectOnce) {
  vlx::testing::FakeFarm farm;
  vlx::testing::ScratchDir dir;
  // Under the sanitizers each child runs several times slower: a spread of five points keeps the test within its
  // time limit there.
#if defined(__SANITIZE_ADDRESS__)
  const std::vector<int> points = {0, 3, 9, 14, 19};
#else
  std::vector<int> points(20);
  std::iota(points.begin(), points.end(), 0);
#endif
  for (const int point : points) {
    SCOPED_TRACE("kill point " + std::to_string(point));
    const auto folder = dir.path() / ("client-" + std::to_string(point));
    const auto db = folder / "app.sqlite3";
    const auto pick = folder / "pick";
    for (int i = 0; i < kFiles; ++i) {
      std::filesystem::create_directories((pick / rel_of(i)).parent_path());
      std::ofstream(pick / rel_of(i), std::ios::binary) << pattern_bytes(size_of(i), 1000 * point + i);
    }
    // Each point is its own project: the double forgets the previous one (and its sessions).
    farm.control("reset", json::object());

    const pid_t child = vlx::testing::start_self_child(
        "ProjectCrashChild.*", {std::string(kChildDir) + "=" + folder.string(), std::string(kChildBase) + "=" + farm.base()});
    // Point 0 kills as soon as the pick is on disk; later points once that many files are done.
    const std::string sql = point == 0 ? "SELECT COUNT(*) FROM upload_roots"
                                       : "SELECT COUNT(*) FROM upload_jobs WHERE state = 'complete'";
    const std::int64_t goal = point == 0 ? kFiles : point * 10;
    const auto give_up = std::chrono::steady_clock::now() + 120s;  // a guard against a hung child, not a timing check
    while (std::chrono::steady_clock::now() < give_up && read_count(db, sql) < goal) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) break;
      std::this_thread::sleep_for(2ms);
    }
    (void)vlx::testing::kill_child(child);

    const std::set<std::string> done_at_kill = complete_keys(db);
    const std::int64_t big_parts_at_kill =
        read_count(db, "SELECT COUNT(*) FROM upload_parts p JOIN upload_jobs j ON p.job_id = j.id WHERE j.key = 'users/42/" +
                           kBigRel + "' AND j.state <> 'complete'");
    json puts_at_kill = farm.control("s3/counters")["puts"];
    // The history row is written behind the run: a kill can come before it reached the database.
    const std::int64_t rows_at_kill = read_count(db, "SELECT COUNT(*) FROM transfers");
    // A killed client never gives its project lease back. The restarted client carries on with the token it kept
    // (upload_restart_test.cpp), unless the kill came between the creation's answer and the keeping of its token;
    // the service then refuses the resume's multipart creation ("uploads.project-locked") until the lease runs out
    // 300 s after its last renewal. The restart here comes after that lease ran out, so every kill point can finish;
    // an orphan lease within its life is covered in upload_resume_test.cpp.
    farm.control("lease-clock", json{{"seconds", 301}});

    {
      AppClient client(farm.base(), folder);
      auto answer = client.invoke("upload_resume_all", json{{"onProgress", AppClient::channel(9)}});
      ASSERT_TRUE(answer.ok) << answer.value.dump();
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (client.ctx_->upload_resume->running()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(5ms);
      }
      for (int i = 0; i < kFiles; ++i) {
        const std::string key = "users/42/" + rel_of(i);
        ASSERT_TRUE(client.stored(key) == AppClient::bytes_of(pick / rel_of(i)))
            << key << " differs; last progress: " << client.channels_->of(9).back().dump();
      }
      const json puts = farm.control("s3/counters")["puts"];
      for (const auto& key : done_at_kill) {
        EXPECT_EQ(puts.value(key, 0), puts_at_kill.value(key, 0)) << key << " was done and went out again";
      }
      const std::string big = "users/42/" + kBigRel;
      if (!done_at_kill.contains(big) && big_parts_at_kill > 0) {
        EXPECT_EQ(puts.value(big, 0) - puts_at_kill.value(big, 0), 3 - big_parts_at_kill);
      }
      EXPECT_EQ(client.calls("POST /api/v2/uploads/complete/commit"), 1)
          << "last progress: " << client.channels_->of(9).back().dump();
      client.ctx_->recorder.close_and_wait(10s);
      // Killed before its history row reached the database, a run has none to lose; once there, its row stays the only one.
      const std::int64_t rows = client.count("SELECT COUNT(*) FROM transfers");
      if (rows_at_kill > 0) {
        EXPECT_EQ(rows, 1);
      } else {
        EXPECT_LE(rows, 1);
      }
    }
  }
}

}  // namespace
}  // namespace vlx::transport::test
