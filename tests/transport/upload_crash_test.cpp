// A multipart upload killed with SIGKILL half-way. The next run must send only the parts that storage never
// acknowledged, and the object must still arrive byte-exact.
//
// The upload runs in a fresh copy of this test binary (fork, then exec at once), started with kChildDir set; only
// then is the child test below registered, so a normal run lists just the parent. One part is held by the double for
// as long as the child lives, so the kill always finds the upload unfinished with every other part in the ledger.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "upload_fixture.hpp"

extern char** environ;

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

pid_t start_child(const std::filesystem::path& dir, const std::string& base) {
  // Everything the child needs is built before the fork: between fork and exec it only calls what is safe there.
  std::vector<std::string> args = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=UploadCrashChild.*"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
  }
  env.push_back(std::string(kChildDir) + "=" + dir.string());
  env.push_back(std::string(kChildBase) + "=" + base);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (null_fd >= 0) ::close(null_fd);
  return pid;
}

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
  {
    std::ofstream(folder / kName, std::ios::binary) << pattern_bytes(kParts * kPart, 77);
  }
  const std::string key = std::string(kProject) + "/" + kName;
  parent.fault(key, {{"kind", "hold"}, {"seconds", 60}, {"part", kHeldPart}});

  const pid_t child = start_child(folder, farm.base());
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
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(ready) << "the child never had every other part in its ledger";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own, status " << status;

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
