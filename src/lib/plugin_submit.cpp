#include "lib/plugin_submit.hpp"

namespace vlx::lib {

namespace {

Task<local_http::StatusMsg> submit_from_bridge(dcc::PipelineHandle pipeline, local_http::SubmitArgs args) {
  dcc::SubmitRequest request{std::move(args.scene_name), std::move(args.client_id), std::optional(std::move(args.owner))};
  auto answer = co_await dcc::drive_plugin_submit(std::move(pipeline), std::move(request));
  co_return local_http::StatusMsg{std::move(answer.status), std::move(answer.message)};
}

}  // namespace

local_http::SubmitRun bridge_submit_run(dcc::PipelineHandle pipeline) {
  return [pipeline](local_http::SubmitArgs args) { return submit_from_bridge(pipeline, std::move(args)); };
}

}  // namespace vlx::lib
