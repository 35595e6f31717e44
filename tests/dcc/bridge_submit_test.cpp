// POST /autopackage through the real bridge into the submission pipeline: the waited answer carries the run's
// outcome, a respond-async POST ends in the job table, and the farm holds one job for the two.
#include "../local_http/bridge_fixture.hpp"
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

}  // namespace
}  // namespace vlx::dcc::test
