// A client killed with SIGKILL in the middle of a pick, and the client started after it on the same database: it
// is not locked out by the project lease it held, and no upload it completes meanwhile makes the resume forget the
// files of the killed pick that never got a ledger row.
//
// The killed client runs in a fresh copy of this test binary (see upload_crash_test.cpp for the pattern). It
// uploads what the parent wrote into pick.json and is killed while the double holds its part signing, so every
// file it started has its multipart upload and ledger row, and no part.
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../lib/child_process.hpp"
#include "upload_cmd_fixture.hpp"

namespace vlx::transport::test {
namespace {

constexpr const char* kChildDir = "VLX_UPLOAD_RESTART_DIR";
constexpr const char* kChildBase = "VLX_UPLOAD_RESTART_BASE";
constexpr std::uint64_t kLarge = (16ull << 20) + 4000;  // two parts
const std::string kPartSigning = "/uploads/mpu/sign-batch";

// ---- the child: starts the upload of pick.json's entries and waits to be killed ----

class ChildUpload : public ::testing::Test {
  void TestBody() override {
    const std::filesystem::path folder = std::getenv(kChildDir);
    AppClient client(std::getenv(kChildBase), folder);
    json entries = json::parse(std::ifstream(folder / "pick.json"));
    auto answer = client.invoke("upload_start", json{{"entries", std::move(entries)},
                                                     {"onProgress", AppClient::channel(1)},
                                                     {"onPrepare", AppClient::channel(2)}});
    if (!answer.ok) ::_exit(4);
    std::this_thread::sleep_for(120s);
    ::_exit(3);
  }
};

const bool kChildRegistered = [] {
  if (std::getenv(kChildDir) == nullptr) return false;
  ::testing::RegisterTest("UploadRestartChild", "UploadUntilKilled", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new ChildUpload; });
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

class UploadRestartTest : public ::testing::Test {
 protected:
  // Writes the files (rel -> size) under folder/pick, starts a client that uploads them and kills it once
  // `started` of them have their ledger row. The part signing stays held until then, so no part lands.
  void start_and_kill(const std::vector<std::pair<std::string, std::uint64_t>>& files, int started) {
    json entries = json::array();
    std::uint32_t seed = 1;
    for (const auto& [rel, size] : files) {
      const auto path = folder_ / "pick" / rel;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << pattern_bytes(size, seed++);
      entries.push_back(json{{"path", path.string()}, {"rel", rel}, {"size", size}});
    }
    std::ofstream(folder_ / "pick.json") << entries.dump();
    farm_.hold("POST", kPartSigning, 1000);
    const pid_t child = vlx::testing::start_self_child(
        "UploadRestartChild.*", {std::string(kChildDir) + "=" + folder_.string(), std::string(kChildBase) + "=" + farm_.base()});
    const auto give_up = std::chrono::steady_clock::now() + 120s;  // a guard against a hung child, not a timing check
    bool ready = false;
    int status = 0;
    while (std::chrono::steady_clock::now() < give_up) {
      if (::waitpid(child, &status, WNOHANG) == child) break;
      if (read_count(folder_ / "app.sqlite3", "SELECT COUNT(*) FROM upload_jobs") >= started) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    const int killed = vlx::testing::kill_child(child);
    ASSERT_TRUE(ready) << "the child never started " << started << " files";
    ASSERT_TRUE(vlx::testing::killed_by_sigkill(killed)) << "the child ended on its own, status " << killed;
    farm_.release("POST", kPartSigning);
  }

  // The terminal event of an upload_start on channel `progress`, once its run has left every registry.
  json upload(AppClient& client, const std::string& rel, std::uint64_t size, std::uint32_t progress) {
    const auto path = client.write(rel, size, 99);
    auto answer = client.invoke("upload_start", json{{"entries", json::array({json{{"path", path.string()},
                                                                                   {"rel", rel},
                                                                                   {"size", size}}})},
                                                     {"onProgress", AppClient::channel(progress)},
                                                     {"onPrepare", AppClient::channel(progress + 1)}});
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    if (!answer.ok) return nullptr;
    client.wait_run_gone(answer.value["job_id"].get<std::string>());
    return client.final_event(progress);
  }

  vlx::testing::FakeFarm farm_;
  vlx::testing::ScratchDir dir_;
  std::filesystem::path folder_ = dir_.path() / "client";
};

// The service keeps a killed client's lease for 300 s; the client started after it uses the token it kept and
// uploads into its space at once, here a file of another folder.
TEST_F(UploadRestartTest, ARestartedClientIsNotLockedOutByTheLeaseItHeldWhenKilled) {
  start_and_kill({{"shot/big.bin", kLarge}}, 1);
  ASSERT_FALSE(farm_.control("leases").empty()) << "the killed client held no lease";

  AppClient client(farm_.base(), folder_);
  const json done = upload(client, "other/fresh.bin", kLarge, 5);
  EXPECT_EQ(done["outcome"], "complete") << done.dump();
  EXPECT_TRUE(client.stored("users/42/other/fresh.bin") == AppClient::bytes_of(client.pick_ / "other/fresh.bin"));
}

// Ten large files, killed when eight have started (the other two never got a ledger row, only their manifest
// entries); then another file is uploaded to the end; then the resume uploads all ten.
TEST_F(UploadRestartTest, AnUploadCompletedAfterAKilledPickLeavesThatPickToTheResume) {
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (int i = 0; i < 10; ++i) files.emplace_back("shot/f" + std::to_string(i) + ".bin", kLarge + i);
  start_and_kill(files, 8);
  ASSERT_LT(read_count(folder_ / "app.sqlite3", "SELECT COUNT(*) FROM upload_jobs"), 10);

  AppClient client(farm_.base(), folder_);
  EXPECT_EQ(upload(client, "notes.txt", 3000, 5)["outcome"], "complete");

  auto answer = client.invoke("upload_resume_all", json{{"onProgress", AppClient::channel(9)}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["resumed"].size(), 10u) << answer.value.dump();
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (client.ctx_->upload_resume->running()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the resume did not end";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(client.final_event(9)["outcome"], "complete") << client.final_event(9).dump();
  for (const auto& [rel, size] : files) {
    EXPECT_TRUE(client.stored("users/42/" + rel) == AppClient::bytes_of(folder_ / "pick" / rel)) << rel << " differs";
  }
  EXPECT_TRUE(client.manifest().empty());
}

}  // namespace
}  // namespace vlx::transport::test
