// One plug-in submission from the bridge's call to its answer: the sidecar gates, the account checks, the in-flight
// ledger, the render queue (real, against the service double) and the registry, with stand-ins for the packaging
// and upload steps.
#include <sys/stat.h>

#include <future>

#include "dcc/sidecars.hpp"
#include "submit_fixture.hpp"

namespace vlx::dcc::test {
namespace {

using PipelineTest = SubmitFixture;

std::vector<std::string> keys_of(const std::vector<SubmitFileEntry>& files) {
  std::vector<std::string> keys;
  for (const auto& f : files) keys.push_back(f.key);
  return keys;
}

TEST_F(PipelineTest, AManifestSubmissionMakesOneJobAndTheSameIdAgainAnswersThatJobWithoutUploading) {
  const Scene scene = write_scene();
  const SubmitAnswer first = submit(scene.path);
  ASSERT_FALSE(first.failed) << first.message;
  ASSERT_EQ(farm_jobs().size(), 1u);
  const auto rows = queue_rows();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].backend_job_id);
  const std::int64_t job = *rows[0].backend_job_id;
  EXPECT_EQ(first.message, fmt::format("render job {} submitted (sidecar manifest)", job));
  EXPECT_EQ(rows[0].state, "submitted");
  EXPECT_EQ(rows[0].owner_user_id, 42);
  EXPECT_FALSE(inflight()) << "the ledger row is closed once the job exists";

  ASSERT_EQ(steps_->uploads.size(), 1u);
  EXPECT_EQ(keys_of(steps_->uploads[0]), (std::vector<std::string>{"users/42/shot/shot.ma", "users/42/shot/tex/shot_wood.png"}));
  const auto entry = registry_->get(std::string(kSid));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, "submitted");
  EXPECT_EQ(entry->job_id, job);
  EXPECT_EQ(entry->history, (std::vector<std::string>{"received", "uploading", "creating", "submitted"}));
  EXPECT_EQ(entry->owner, 42);
  EXPECT_FALSE(std::filesystem::exists(scene.path)) << "the flat autopack scratch goes once the job exists";

  // The plug-in sends the same submission again (the scene copy rewritten): the queue answers, nothing moves.
  write_scene();
  const SubmitAnswer again = submit(scene.path);
  EXPECT_EQ(again, (SubmitAnswer{false, fmt::format("render job {} submitted", job)}));
  EXPECT_EQ(steps_->upload_calls.load(), 1);
  EXPECT_EQ(farm_jobs().size(), 1u);
}

// Every gate decided from the local sidecars ends the run before any byte moves, for good.
TEST_F(PipelineTest, SidecarGatesFailTheSubmissionBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::string analyze;  // the text of "<stem>_analyze.json" ("" for none)
    json info_extra;      // members added to the scene-info sidecar
    std::string expected;  // the answer's message; "" when the gate lets the submission through
    bool prefix = false;   // `expected` is only the message's beginning
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<Case> cases = {
      {"error text", R"({"error":["missing textures"]})", {}, "scene has blocking errors: missing textures"},
      {"error object with message", R"({"error":[{"message":"bad camera"},"x"]})", {}, "scene has blocking errors: bad camera"},
      {"error object without message", R"({"error":[{"code":1}]})", {},
       "scene has blocking errors: scene has blocking validation errors"},
      {"empty error, overridden fatal", R"({"error":[],"findings":[{"severity":"FATAL","override":{"overridden":true},"detail":"d"}]})",
       {}, ""},
      {"fatal overridden only by a text", R"({"findings":[{"severity":"FATAL","override":{"overridden":"true"},"detail":"no lights"}]})",
       {}, "scene has blocking errors: no lights"},
      {"fatal without detail", R"({"findings":[7,{"severity":"FATAL"}]})", {},
       "scene has blocking errors: scene has a fatal validation error"},
      {"lower-case fatal never blocks", R"({"findings":[{"severity":"fatal","detail":"x"}]})", {}, ""},
      {"byte-order mark", bom + R"({"error":["bom"]})", {}, "scene has blocking errors: bom"},
      {"not JSON", "{nope", {}, "_analyze.json parse error: ", true},
      {"not an object", "[1,2]", {}, ""},
      {"analysis of another export", R"({"submission_id":"other"})", {},
       fmt::format("sidecar submission_id mismatch: scene_info={0} files={0} analyze=other", kSid)},
      {"stale generation", R"({"generated_at":"2"})", {{"generated_at", "1"}},
       "sidecar generated_at mismatch (stale set): scene_info=1 files=? analyze=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = "gate" + std::to_string(&c - cases.data());
    const std::string sid = "sid-" + stem;
    Scene scene = write_scene(stem, sid);
    json info = {{"submission_id", sid}};
    if (c.info_extra.is_object()) info.update(c.info_extra);
    write_json(stem + "_scene_info.json", info);
    if (!c.analyze.empty()) write_text(stem + "_analyze.json", c.analyze);
    std::string expected = c.expected;
    if (c.name == "analysis of another export") {
      expected = fmt::format("sidecar submission_id mismatch: scene_info={0} files={0} analyze=other", sid);
    }
    const int uploads_before = steps_->upload_calls.load();
    const SubmitAnswer answer = submit(scene.path);
    if (expected.empty()) {
      EXPECT_FALSE(answer.failed) << answer.message;
      continue;
    }
    EXPECT_TRUE(answer.failed);
    if (c.prefix) {
      EXPECT_TRUE(answer.message.starts_with(expected)) << answer.message;
    } else {
      EXPECT_EQ(answer.message, expected);
    }
    EXPECT_EQ(steps_->upload_calls.load(), uploads_before);
    EXPECT_FALSE(inflight(sid)) << "a final failure closes the ledger row";
    const auto entry = registry_->get(sid);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, "failed");
    EXPECT_EQ(entry->error, answer.message);
  }
}

// A sidecar that is a FIFO is a read error at once, never a read that waits for a writer.
TEST_F(PipelineTest, ASidecarThatIsNoRegularFileIsAReadErrorNotAHang) {
  const Scene scene = write_scene();
  ASSERT_EQ(::mkfifo((autopack() / "shot_analyze.json").c_str(), 0600), 0);
  const SubmitAnswer answer = submit(scene.path);
  EXPECT_TRUE(answer.failed);
  EXPECT_TRUE(answer.message.starts_with("_analyze.json read error: ")) << answer.message;
  EXPECT_EQ(steps_->upload_calls.load(), 0);
}

// A sidecar past 16 MiB fails the submission before anything is read or sent.
TEST_F(PipelineTest, ASidecarLargerThanTheCapFailsTheSubmission) {
  const Scene scene = write_scene();
  const auto analyze = autopack() / "shot_analyze.json";
  std::ofstream(analyze) << "{}";
  std::filesystem::resize_file(analyze, kSidecarMaxBytes + 1);
  const SubmitAnswer answer = submit(scene.path);
  EXPECT_TRUE(answer.failed);
  EXPECT_EQ(answer.message, "sidecar shot_analyze.json is larger than 16 MiB");
  EXPECT_EQ(steps_->upload_calls.load(), 0);
}

// A manifest row whose local file is a folder (or a device, a FIFO) counts as missing: it is never uploaded.
TEST_F(PipelineTest, AManifestRowThatIsNoRegularFileCountsAsMissing) {
  const Scene scene = write_scene();
  const auto folder = dir_.path() / "not-a-file";
  std::filesystem::create_directories(folder);
  json manifest = {{"submission_id", kSid},
                   {"project_files",
                    {{{"path_server", "shot/shot.ma"}, {"path_local", scene.path}},
                     {{"path_server", "shot/x.png"}, {"path_local", folder.string()}, {"sha256", std::string(64, 'a')}}}}};
  write_json("shot_files.json", manifest);
  const SubmitAnswer answer = submit(scene.path);
  EXPECT_TRUE(answer.failed);
  EXPECT_EQ(answer.message, "render.not-packaged: 1 missing local file(s) from _files.json manifest: " + folder.string());
  EXPECT_EQ(steps_->upload_calls.load(), 0);
  EXPECT_EQ(registry_->get(std::string(kSid))->error_code, "render.not-packaged");
}

TEST_F(PipelineTest, SignedOutSubmissionFailsWithTheSignInTextAndSendsNothing) {
  const Scene scene = write_scene();
  sign_out();
  const SubmitAnswer answer = submit(scene.path);
  EXPECT_EQ(answer, (SubmitAnswer{true, "profile: auth.no-token: not signed in \u2014 no auth token available; please sign in again"}));
  EXPECT_EQ(farm_.calls("GET", "/auth/profile"), 0);
  EXPECT_FALSE(inflight());
  EXPECT_TRUE(queue_rows().empty());
}

// Another account signs in while the files upload: nothing is created under it. The request already frozen for
// the first account stays in the queue for that account, so the plug-in hears the retry notice, not a failure.
TEST_F(PipelineTest, AnAccountChangeDuringTheUploadSendsNothingUnderTheOtherAccount) {
  const Scene scene = write_scene();
  steps_->during_upload = [this] { sign_in(7); };
  const SubmitAnswer answer = submit(scene.path);
  EXPECT_EQ(answer, (SubmitAnswer{false, std::string(kRetryNotice)}));
  EXPECT_TRUE(farm_jobs().empty());
  const auto rows = queue_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].owner_user_id, 42);
  EXPECT_EQ(rows[0].state, "pending");
  EXPECT_EQ(registry_->get(std::string(kSid))->state, "retrying");
  EXPECT_TRUE(inflight());
}

// The farm cannot be reached after the request was frozen: the plug-in is told the app keeps it, not a failure.
TEST_F(PipelineTest, ATransientSendFailureAfterTheEnqueueAnswersTheRetryNoticeAndKeepsTheRow) {
  const Scene scene = write_scene();
  farm_.control("render/create-fault", json{{"route", "/render/create/simple/maya"}, {"mode", "status"}, {"status", 503}, {"count", 50}});
  const SubmitAnswer answer = submit(scene.path);
  EXPECT_EQ(answer, (SubmitAnswer{false, std::string(kRetryNotice)}));
  const auto row = inflight();
  ASSERT_TRUE(row) << "the ledger row stays for the next try";
  EXPECT_TRUE(row->last_error);
  const auto rows = queue_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "pending");
  EXPECT_EQ(registry_->get(std::string(kSid))->state, "retrying");
  EXPECT_TRUE(std::filesystem::exists(scene.path)) << "no clean-up without a job";
}

// The same scene posted twice at once: one run, both callers get its answer.
TEST_F(PipelineTest, TwoConcurrentSubmissionsOfOneSceneRunOnce) {
  const Scene scene = write_scene();
  steps_->upload_gate = std::make_shared<StubSteps::Gate>(runtime_.executor(), 8);
  auto first = asio::co_spawn(runtime_.executor(), dcc::submit(pipeline_, SubmitRequest{scene.path, "maya", {}}),
                              asio::use_future);
  while (steps_->upload_calls.load() == 0) std::this_thread::sleep_for(2ms);
  auto second = asio::co_spawn(runtime_.executor(), dcc::submit(pipeline_, SubmitRequest{scene.path, "maya", {}}),
                               asio::use_future);
  // The gate opens only once the second caller joined the run in flight (opened earlier, the first run could end
  // before the second caller came, which then starts a run of its own).
  while (pipeline_->running().joins() == 0) std::this_thread::sleep_for(2ms);
  steps_->upload_gate->try_send(boost::system::error_code{});
  const SubmitAnswer a = first.get();
  const SubmitAnswer b = second.get();
  EXPECT_FALSE(a.failed) << a.message;
  EXPECT_EQ(a, b);
  EXPECT_EQ(steps_->upload_calls.load(), 1);
  EXPECT_EQ(farm_jobs().size(), 1u);
  EXPECT_FALSE(pipeline_->running().contains(std::string(kSid)));
}

// A request of another account that joins a running submission never receives its answer.
TEST_F(PipelineTest, ACallerOfAnotherAccountJoiningARunGetsTheNeutralText) {
  const Scene scene = write_scene();
  steps_->upload_gate = std::make_shared<StubSteps::Gate>(runtime_.executor(), 8);
  auto owner = asio::co_spawn(runtime_.executor(),
                              dcc::submit(pipeline_, SubmitRequest{scene.path, "maya", std::optional<std::string>("sub:42")}),
                              asio::use_future);
  while (steps_->upload_calls.load() == 0) std::this_thread::sleep_for(2ms);
  auto stranger = asio::co_spawn(
      runtime_.executor(), dcc::submit(pipeline_, SubmitRequest{scene.path, "maya", std::optional<std::string>("sub:7")}),
      asio::use_future);
  while (pipeline_->running().joins() == 0) std::this_thread::sleep_for(2ms);
  steps_->upload_gate->try_send(boost::system::error_code{});
  EXPECT_FALSE(owner.get().failed);
  EXPECT_EQ(stranger.get(), (SubmitAnswer{true, std::string(kUnconfirmedText)}));
}

// A row of another account whose queue copy is still pending: not taken over, not sent, the row unchanged.
TEST_F(PipelineTest, ARowOfAnotherAccountWithAPendingCopyIsNotTakenOver) {
  const Scene scene = write_scene();
  put_inflight(std::string(kSid), scene.path, 7);
  exec_sql(fmt::format(R"(INSERT INTO render_submission_jobs
      (job_id,idempotency_key,dcc,space_prefix,payload_json,package_job_id,state,attempts,created_at,updated_at,owner_user_id)
      VALUES ('k7','k7','maya','users/7/','{{}}','{}','pending',0,0,0,7))",
                       kSid));
  const auto before = inflight();
  const SubmitAnswer answer = submit(scene.path);
  EXPECT_EQ(answer, (SubmitAnswer{true, std::string(kUnconfirmedText)}));
  EXPECT_EQ(inflight(), before);
  EXPECT_EQ(steps_->upload_calls.load(), 0);
  EXPECT_FALSE(registry_->get(std::string(kSid))) << "no registry entry for a submission that is not ours";
}

// The same with an id derived from the path: the row is taken over and the submission goes on.
TEST_F(PipelineTest, ADerivedIdTakesTheRowOverAndGoesOn) {
  const Scene scene = write_scene("derived", std::nullopt);
  const std::string sid = derived_submission_id(scene.path);
  put_inflight(sid, scene.path, 7, 0, 1, true);
  const SubmitAnswer answer = submit(scene.path);
  EXPECT_FALSE(answer.failed) << answer.message;
  EXPECT_EQ(farm_jobs().size(), 1u);
  EXPECT_FALSE(inflight(sid));
}

}  // namespace
}  // namespace vlx::dcc::test
