// A client killed (SIGKILL) in the middle of a plug-in submission: after the in-flight row was written, during the
// upload, with the render request frozen in the queue before the farm saw it, and after the farm committed the job
// but before its answer came back. The next process's resume leaves exactly one job on the farm, the queue row
// "submitted", the ledger row closed and the submission listed as "submitted", with its job id, resumed.
//
// The client runs in a fresh copy of this test binary (fork, then exec at once), started with kChildDb set; only
// then is the child test registered, so a normal run lists just the parent.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "../lib/child_process.hpp"
#include "render/cmd.hpp"
#include "submit_fixture.hpp"

namespace vlx::dcc::test {
namespace {

constexpr const char* kChildDb = "VLX_SUBMIT_KILL_DB";
constexpr const char* kChildApi = "VLX_SUBMIT_KILL_API";
constexpr const char* kChildAccess = "VLX_SUBMIT_KILL_ACCESS";
constexpr const char* kChildScene = "VLX_SUBMIT_KILL_SCENE";
constexpr const char* kChildMarker = "VLX_SUBMIT_KILL_MARKER";  // written when the upload starts; it then hangs

// ---- the child: submits one scene and waits for an end that never comes ----

void submit_until_killed() {
  Runtime rt(2, 2);
  ContextOptions options;
  options.token_store = std::make_shared<auth::MemoryTokenStore>();
  auto ctx = block_on(rt.executor(), AppContext::create(rt.blocking_pool(), std::getenv(kChildApi),
                                                        std::getenv(kChildDb), std::move(options)));
  if (!ctx) ::_exit(3);
  (*ctx)->api.install_session(std::getenv(kChildAccess), std::nullopt);
  (*ctx)->render_jobs->set_timing(short_render_timing());
  auto steps = std::make_shared<StubSteps>();
  if (const char* marker = std::getenv(kChildMarker); marker != nullptr && *marker != '\0') {
    const std::string path = marker;
    steps->upload_gate = std::make_shared<StubSteps::Gate>(rt.executor(), 1);
    steps->on_upload_start = [path] { std::ofstream(path) << "uploading"; };
  }
  const std::string scene = std::getenv(kChildScene);
  auto pipeline = std::make_shared<AutopackagePipeline>(std::filesystem::path(scene).parent_path(), *ctx,
                                                        std::make_shared<SubmissionRegistry>(), stub_ops(steps),
                                                        rt.blocking_pool());
  (void)block_on(rt.executor(), dcc::submit(pipeline, SubmitRequest{scene, "maya", {}}));
  ::_exit(4);  // the parent kills the child long before the submission ends
}

class ChildSubmit : public ::testing::Test {
  void TestBody() override { submit_until_killed(); }
};

const bool kChildRegistered = [] {
  if (std::getenv(kChildDb) == nullptr) return false;
  ::testing::RegisterTest("SubmitKillChild", "SubmitUntilKilled", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new ChildSubmit; });
  return true;
}();

// ---- the parent ----

using SubmitKillTest = SubmitFixture;

enum class KillPoint { AfterBegin, MidUpload, QueuedBeforeTheFarm, CommittedBeforeTheAnswer };

TEST_F(SubmitKillTest, AfterAKillAtAnyPointTheResumeLeavesExactlyOneJob) {
  const std::string create = "/render/create/simple/maya";
  for (KillPoint point : {KillPoint::AfterBegin, KillPoint::MidUpload, KillPoint::QueuedBeforeTheFarm,
                          KillPoint::CommittedBeforeTheAnswer}) {
    SCOPED_TRACE(static_cast<int>(point));
    exec_sql("DELETE FROM render_submission_jobs; DELETE FROM plugin_submit_inflight;");
    farm_.control("reset", vlx::testing::two_user_seed());
    const Scene scene = write_scene();
    const auto marker = dir_.path() / "upload-started";
    std::filesystem::remove(marker);

    switch (point) {
      case KillPoint::AfterBegin: farm_.hold("GET", "/auth/profile"); break;
      case KillPoint::MidUpload: break;
      case KillPoint::QueuedBeforeTheFarm: farm_.hold("POST", create); break;
      case KillPoint::CommittedBeforeTheAnswer:
        farm_.control("render/create-fault", json{{"route", create}, {"mode", "hold"}, {"seconds", 120}});
        break;
    }
    const auto [access, refresh] = farm_.sign_in();
    const pid_t pid = vlx::testing::start_self_child(
        "SubmitKillChild.*",
        {std::string(kChildDb) + "=" + db_path().string(), std::string(kChildApi) + "=" + farm_.api_base(),
         std::string(kChildAccess) + "=" + access, std::string(kChildScene) + "=" + scene.path,
         std::string(kChildMarker) + "=" + (point == KillPoint::MidUpload ? marker.string() : std::string())});

    const auto reached = [&] {
      switch (point) {
        case KillPoint::AfterBegin: return farm_.calls("GET", "/auth/profile") > 0 && inflight().has_value();
        case KillPoint::MidUpload: return std::filesystem::exists(marker);
        case KillPoint::QueuedBeforeTheFarm: return farm_.calls("POST", create) > 0;
        case KillPoint::CommittedBeforeTheAnswer: return !farm_jobs().empty();
      }
      return false;
    };
    const auto give_up = std::chrono::steady_clock::now() + 60s;  // a guard against a child that never gets there
    while (!reached()) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the child ended on its own, status " << status;
      if (std::chrono::steady_clock::now() > give_up) {
        vlx::testing::kill_child(pid);
        FAIL() << "the child never reached the kill point";
      }
      std::this_thread::sleep_for(10ms);
    }
    const int status = vlx::testing::kill_child(pid);
    ASSERT_TRUE(vlx::testing::killed_by_sigkill(status)) << status;
    if (point == KillPoint::AfterBegin) farm_.release("GET", "/auth/profile");
    if (point == KillPoint::QueuedBeforeTheFarm) {
      ASSERT_EQ(queue_rows().size(), 1u) << "the request is frozen before it is sent";
      EXPECT_TRUE(farm_jobs().empty());
      farm_.release("POST", create);
    }

    // The next launch: the render queue first, then the in-flight rows, as the start-up does.
    open_context();
    sign_in(42);
    (void)run(render::resume_pending_submissions(*ctx_));
    EXPECT_EQ(resume(false), 1u);

    EXPECT_EQ(farm_jobs().size(), 1u);
    const auto rows = queue_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, "submitted");
    ASSERT_TRUE(rows[0].backend_job_id);
    EXPECT_FALSE(inflight());
    const auto listed = run(plugin_submissions(*ctx_, *registry_));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["state"], "submitted");
    EXPECT_EQ((*listed)[0]["jobId"], *rows[0].backend_job_id);
    EXPECT_EQ((*listed)[0]["resumed"], true);
  }
}

}  // namespace
}  // namespace vlx::dcc::test
