// POST /autopackage through the real bridge into the submission pipeline: the waited answer carries the run's
// outcome, a respond-async POST ends in the job table, and the farm holds one job for the two. Then the same hand-over
// with the steps this build really has (packaging, content check, storage upload, sidecars, payload): the files
// arrive in storage byte for byte and the farm makes one render job, on the manifest road and the enumerator road.
#include <openssl/sha.h>

#include "../local_http/bridge_fixture.hpp"
#include "dcc_fixtures.hpp"
#include "lib/plugin_submit.hpp"
#include "submit_fixture.hpp"

namespace vlx::dcc::test {
namespace {

class BridgeSubmitTest : public SubmitFixture {
 protected:
  void start_bridge() {
    local_http::BridgeOptions options;
    options.state_dir = dir_.path();
    options.autopack_dir = autopack();
    options.ctx = ctx_;
    options.blocking = &runtime_.blocking_pool();
    options.first_port = 0;
    options.last_port = 0;
    options.submit = lib::bridge_submit_run(pipeline_);
    auto started = run(local_http::start_plugin_bridge(std::move(options)));
    if (!started) throw std::runtime_error(started.error().chain());
    bridge_ = *started;
  }
  local_http::test::Answer post(const std::string& scene, bool async) {
    const std::string body = json{{"scene_name", scene}, {"client_id", "maya"}}.dump();
    std::string raw = "POST /autopackage HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_.address.port()) +
                      "\r\nx-vlx-bridge-token: " + bridge_.token + "\r\ncontent-type: application/json\r\n";
    if (async) raw += "prefer: respond-async\r\n";
    raw += "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
    return local_http::test::exchange(bridge_.address.port(), raw);
  }

  local_http::BridgeStarted bridge_;
};

TEST_F(BridgeSubmitTest, AWaitedPostAnswersTheRunsOutcomeAndARepeatedAsyncPostFindsTheSameJob) {
  start_bridge();
  const Scene scene = write_scene();
  const auto waited = post(scene.path, false);
  ASSERT_EQ(waited.status, 200);
  const auto rows = queue_rows();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].backend_job_id);
  EXPECT_EQ(waited.json_body(),
            (json{{"status", "ok"}, {"msg", fmt::format("render job {} submitted (sidecar manifest)", *rows[0].backend_job_id)}}));

  write_scene();
  const auto queued = post(scene.path, true);
  ASSERT_EQ(queued.status, 202);
  json job;
  for (int i = 0; i < 500; ++i) {
    std::string raw = "GET /jobs/" + std::string(kSid) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(bridge_.address.port()) + "\r\nx-vlx-bridge-token: " + bridge_.token +
                      "\r\nconnection: close\r\n\r\n";
    job = local_http::test::exchange(bridge_.address.port(), raw).json_body();
    if (job.value("state", "") == "submitted") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(job.value("state", ""), "submitted") << job.dump();
  EXPECT_EQ(farm_jobs().size(), 1u);
  EXPECT_EQ(steps_->upload_calls.load(), 1);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

// The bridge and the pipeline with the real steps: only the DCC is a stand-in (the fake mayapy).
class RealStepsSubmitTest : public BridgeSubmitTest {
 protected:
  RealStepsSubmitTest() {
    pipeline_ = std::make_shared<AutopackagePipeline>(autopack(), ctx_, registry_,
                                                      lib::make_pipeline_ops(ctx_, runtime_.blocking_pool()),
                                                      runtime_.blocking_pool());
    pipeline_->env = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "VLX_MAYAPY_PATH") return dcc::testing::fake_interpreter();
      return std::nullopt;
    };
    start_bridge();
  }

  // The bytes storage holds under a key; none when it holds nothing there.
  std::optional<std::string> stored(const std::string& key) {
    auto answer = vlx::testing::raw_request("GET", farm_.base() + "/__control/s3/object?key=" + key);
    if (answer.status != 200) return std::nullopt;
    const json url = farm_.control("s3/url", json{{"method", "GET"}, {"key", key}});
    return vlx::testing::raw_request("GET", url["url"].get<std::string>()).body;
  }
  std::string read(const std::string& path) { return dcc::testing::read_file(path); }

  // The waited POST's answer must name the one render job the farm made.
  void expect_one_job(const local_http::test::Answer& answer, const std::string& road) {
    ASSERT_EQ(answer.status, 200);
    const auto rows = queue_rows();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].backend_job_id);
    EXPECT_EQ(answer.json_body(),
              (json{{"status", "ok"}, {"msg", fmt::format("render job {} submitted{}", *rows[0].backend_job_id, road)}}));
    EXPECT_EQ(farm_jobs().size(), 1u);
    EXPECT_EQ(steps_->upload_calls.load(), 0);  // the stand-in upload is not in this pipeline
  }
};

TEST_F(RealStepsSubmitTest, TheManifestRoadStoresThePinnedAndUnpinnedFilesAndMakesOneJob) {
  const Scene scene = write_scene();
  // A texture with bytes that a text transfer would alter, pinned by its digest as the plug-in records it.
  const std::string texture_bytes("\x89PNG\r\n\x1a\n\0\xff tail", 15);
  std::ofstream(scene.texture, std::ios::binary) << texture_bytes;
  write_json("shot_files.json",
             {{"submission_id", kSid},
              {"project_files",
               {{{"path_server", "shot/shot.ma"}, {"path_local", scene.path}},
                {{"path_server", "shot/tex/shot_wood.png"},
                 {"path_local", scene.texture},
                 {"sha256", sha256_hex(texture_bytes)}}}}});
  write_json("shot_scene_info.json", {{"submission_id", kSid}, {"outputNameFile", "beauty"}, {"outputNameType", "exr"}});

  // The autopack clean-up removes the handed-over scene after the submission: compare with its bytes from before.
  const std::string scene_bytes = read(scene.path);
  expect_one_job(post(scene.path, false), " (sidecar manifest)");
  EXPECT_EQ(stored("users/42/shot/shot.ma"), scene_bytes);
  EXPECT_EQ(stored("users/42/shot/tex/shot_wood.png"), texture_bytes);
}

TEST_F(RealStepsSubmitTest, ThePinnedFileThatChangedSinceThePlugInPackagedItStopsTheSubmission) {
  const Scene scene = write_scene();
  write_json("shot_files.json",
             {{"submission_id", kSid},
              {"project_files",
               {{{"path_server", "shot/shot.ma"}, {"path_local", scene.path}},
                {{"path_server", "shot/tex/shot_wood.png"},
                 {"path_local", scene.texture},
                 {"sha256", sha256_hex("the bytes the plug-in saw")}}}}});

  const auto answer = post(scene.path, false);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json_body().value("status", ""), "failed") << answer.body;
  EXPECT_TRUE(queue_rows().empty());
  EXPECT_EQ(farm_jobs().size(), 0u);
  EXPECT_EQ(stored("users/42/shot/tex/shot_wood.png"), std::nullopt);
}

TEST_F(RealStepsSubmitTest, TheEnumeratorRoadPackagesWhatTheDccListsAndMakesOneJob) {
  // No files manifest: the fake mayapy lists the scene's texture; the scene file is its order.
  const std::string texture = (dir_.path() / "tex" / "bark.png").string();
  std::filesystem::create_directories(std::filesystem::path(texture).parent_path());
  std::ofstream(texture, std::ios::binary) << std::string("bark\0\r\nbytes", 12);
  const std::string scene = (autopack() / "forest.mb").string();
  std::ofstream(scene) << json{{"mode", "print"}, {"out", json{{"path", texture}, {"type", "texture"}}.dump() + "\n"}}.dump();
  write_json("forest_scene_info.json", {{"submission_id", kSid}});

  const std::string scene_bytes = read(scene);
  expect_one_job(post(scene, false), "");
  // Storage mirrors each absolute path under the account's prefix.
  EXPECT_EQ(stored("users/42/" + scene.substr(1)), scene_bytes);
  EXPECT_EQ(stored("users/42/" + texture.substr(1)), read(texture));
}

}  // namespace
}  // namespace vlx::dcc::test
