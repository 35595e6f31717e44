// A client killed (SIGKILL) while the farm holds the answer to a create it has already committed. The next process
// finds the row pending in the file, resends the same key with the same bytes, and closes the row as the job the
// dead process made: the farm still holds exactly one job.
//
// The client runs in a fresh copy of this test binary (fork, then exec at once), started with kChildDb set; only
// then is the child test below registered, so a normal run lists just the parent.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "render/cmd.hpp"
#include "render_fixture.hpp"

extern char** environ;

namespace vlx::render::test {
namespace {

constexpr const char* kChildDb = "VLX_RENDER_CRASH_DB";
constexpr const char* kChildApi = "VLX_RENDER_CRASH_API";
constexpr const char* kChildAccess = "VLX_RENDER_CRASH_ACCESS";

// ---- the child: enqueues one submission and waits for an answer that never comes ----

void enqueue_until_killed() {
  Runtime rt(2, 2);
  ContextOptions options;
  options.token_store = std::make_shared<auth::MemoryTokenStore>();
  auto ctx = block_on(rt.executor(), AppContext::create(rt.blocking_pool(), std::getenv(kChildApi),
                                                        std::getenv(kChildDb), std::move(options)));
  if (!ctx) ::_exit(3);
  (*ctx)->api.install_session(std::getenv(kChildAccess), std::nullopt);
  auto q = RenderSubmitQueue::make((*ctx)->api, (*ctx)->render_jobs);
  q.owner_user_id = 42;
  (void)block_on(rt.executor(), enqueue_render_job(q, maya_payload()));
  ::_exit(4);  // the parent kills the child long before the farm answers
}

class ChildEnqueue : public ::testing::Test {
  void TestBody() override { enqueue_until_killed(); }
};

const bool kChildRegistered = [] {
  if (std::getenv(kChildDb) == nullptr) return false;
  ::testing::RegisterTest("RenderCrashChild", "EnqueueUntilKilled", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new ChildEnqueue; });
  return true;
}();

// ---- the parent ----

using RenderCrashTest = RenderFixture;

TEST_F(RenderCrashTest, KilledWhileTheFarmHoldsItsCommittedCreateTheNextProcessClosesTheRow) {
  // The farm commits the job, then holds its answer far longer than the test runs.
  create_fault({{"route", kMaya}, {"mode", "hold"}, {"seconds", 120}});

  const auto [access, refresh] = farm_.sign_in();
  // Everything the child needs is built before the fork: between fork and exec it only calls what is safe there.
  std::vector<std::string> args = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=RenderCrashChild.*"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
  }
  env.push_back(std::string(kChildDb) + "=" + db_path().string());
  env.push_back(std::string(kChildApi) + "=" + farm_.api_base());
  env.push_back(std::string(kChildAccess) + "=" + access);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (null_fd >= 0) ::close(null_fd);

  // The kill comes once the farm has committed the child's job (and is holding the answer).
  const auto give_up = std::chrono::steady_clock::now() + 60s;  // a guard against a child that never sends
  json jobs;
  while ((jobs = farm_jobs()).empty()) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the child ended on its own, status " << status;
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "the child never sent its create";
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The next process: the row the dead one wrote before sending is there, still pending.
  open_context();
  sign_in(42);
  const auto before = only_row();
  EXPECT_EQ(before.state, "pending");
  EXPECT_EQ(before.idempotency_key, jobs[0].at("key"));

  // The start-up resume of the new process.
  EXPECT_EQ(run(resume_pending_submissions(*ctx_)), 1u);
  const auto after = only_row();
  jobs = farm_jobs();
  ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
  EXPECT_EQ(jobs[0].at("creates"), 2) << "the dead process's create and the resend";
  EXPECT_EQ(jobs[0].at("mismatched"), 0);
  EXPECT_EQ(jobs[0].at("body"), after.payload_json);
  EXPECT_EQ(after.state, "submitted");
  EXPECT_EQ(after.backend_job_id, jobs[0].at("id").get<std::int64_t>());
}

}  // namespace
}  // namespace vlx::render::test
