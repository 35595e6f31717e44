#include "render/job_cmd.hpp"

#include <utility>

#include "context/app_context.hpp"

namespace vlx::render {

Task<CmdResult<nlohmann::json>> job_view(AppContext& ctx, std::int64_t id, std::string suffix) {
  co_return co_await api::get_render_job_resource(ctx.api, id, std::move(suffix));
}

Task<CmdResult<nlohmann::json>> job_analysis_result(AppContext& ctx, std::int64_t id) {
  auto answer = co_await api::get_render_job_resource(ctx.api, id, "/analysis-result");
  // The service's way of saying that a job was never analysed; the screen shows that as a state, not a fault.
  if (!answer && answer.error().code == "common.requested-resource-not-found") {
    co_return tl::unexpected(CmdError::make("analysis.none", std::move(answer.error().message)));
  }
  co_return answer;
}

Task<CmdResult<nlohmann::json>> chat_dialogues(AppContext& ctx, std::optional<std::string> state,
                                               std::optional<std::uint32_t> page) {
  api::ApiRequest request;
  request.method = api::ApiMethod::Get;
  request.path = "/chat/dialogues";
  if (state) request.query.emplace_back("state", std::move(*state));
  if (page) request.query.emplace_back("page", std::to_string(*page));
  co_return co_await api::run_json_request(ctx.api, std::move(request));
}

}  // namespace vlx::render
