// A multipart upload killed with SIGKILL half-way. The next run must send only the parts that storage never
// acknowledged, and the object must still arrive byte-exact.
//
// The upload runs in a fresh copy of this test binary (fork, then exec at once), started with kChildDir set; only
// then is the child test below registered, so a normal run lists just the parent. One part is held by the double for
// as long as the child lives, so the kill always finds the upload unfinished with every other part in the ledger.
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../lib/child_process.hpp"
#include "upload_fixture.hpp"

namespace vlx::transport::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildDir = "VLX_UPLOAD_CRASH_DIR";
constexpr const char* kChildBase = "VLX_UPLOAD_CRASH_BASE";
constexpr std::uint64_t kPart = 1 << 20;
constexpr std::uint32_t kParts = 12;
constexpr std::uint32_t kHeldPart = 9;
const std::string kName = "scene.bin";

// ---- the child ----

class ChildUpload : public ::testing::Test {
  void TestBody() override {
    UploadRig rig(std::getenv(kChildBase), std::getenv(kChildDir));
    auto run = rig.make_run({1, 5, 8, true}, 4);
    auto spec = rig.plan_existing(run, kName, kParts * kPart, kPart);
    // Never returns while the held part waits: the parent kills this process first.
    (void)rig.upload(run, spec);
    ::_exit(3);
  }
};

const bool kChildRegistered = [] {
  if (std::getenv(kChildDir) == nullptr) return false;
  ::testing::RegisterTest("UploadCrashChild", "UploadUntilKilled", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new ChildUpload; });
  return true;
}();

// ---- the parent ----

// Part rows the child's ledger holds now.
int ledger_parts(const std::filesystem::path& db) {
  try {
    SQLite::Database reader(db.string(), SQLite::OPEN_READONLY);
    reader.setBusyTimeout(1000);
    return reader.execAndGet("SELECT count(*) FROM upload_parts").getInt();
  } catch (const std::exception&) {
    return 0;  // not created yet
  }
}

TEST(UploadCrash, KilledMidUploadTheNextRunSendsOnlyUnacknowledgedParts) {
  testing::FakeFarm farm;
  testing::ScratchDir dir;
  const auto folder = dir.path() / "client";
  UploadRig parent(farm.base(), folder);
  { std::ofstream(folder / kName, std::ios::binary) << pattern_bytes(kParts * kPart, 77); }
  const std::string key = std::string(kProject) + "/" + kName;
  parent.fault(key, {{"kind", "hold"}, {"seconds", 60}, {"part", kHeldPart}});

  const pid_t child = testing::start_self_child(
      "UploadCrashChild.*",
      {std::string(kChildDir) + "=" + folder.string(), std::string(kChildBase) + "=" + farm.base()});
  // Not a timing check: only a guard against a child that hangs, far beyond what the upload takes.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  bool ready = false;
  int status = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    if (::waitpid(child, &status, WNOHANG) == child) break;  // ended on its own: reported below
    if (ledger_parts(folder / "resume.sqlite3") == static_cast<int>(kParts - 1)) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  const int killed = testing::kill_child(child);
  ASSERT_TRUE(ready) << "the child never had every other part in its ledger";
  ASSERT_TRUE(testing::killed_by_sigkill(killed)) << "the child ended on its own, status " << killed;

  parent.fault(key, {{"clear", true}});
  const int puts_before = parent.puts_of(key);
  auto run = parent.make_run();
  auto spec = parent.plan_existing(run, kName, kParts * kPart, kPart);
  auto outcome = parent.upload(run, spec);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, FileOutcome::completed());
  // Only the held part went out again.
  EXPECT_EQ(parent.puts_of(key) - puts_before, 1);
  EXPECT_EQ(parent.stored_bytes(key), parent.source_bytes(kName));
  EXPECT_EQ(parent.job(key)->state, "complete");
}

}  // namespace
}  // namespace vlx::transport::test
