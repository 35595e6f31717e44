#include "render/job_cmd.hpp"

#include <utility>

#include <fmt/format.h>

#include "context/app_context.hpp"

namespace vlx::render {

namespace {

// The screens take the data member as the resource itself, so a null one is no answer. The envelope runner hands
// null on as a value (other callers want it); these commands refuse it as a missing envelope. The runner does not
// say which 2xx status came with it; the service answers these resources with 200.
CmdResult<nlohmann::json> require_data(CmdResult<nlohmann::json> answer, std::string_view path) {
  if (answer && answer->is_null()) {
    return tl::unexpected(
        CmdError::make("api.bad-response", fmt::format("HTTP 200: {} answered without a data envelope", path)));
  }
  return answer;
}

std::string job_path(std::int64_t id, std::string_view suffix) { return fmt::format("/render/{}{}", id, suffix); }

}  // namespace

Task<CmdResult<nlohmann::json>> job_view(AppContext& ctx, std::int64_t id, std::string suffix) {
  const std::string path = job_path(id, suffix);
  co_return require_data(co_await api::get_render_job_resource(ctx.api, id, std::move(suffix)), path);
}

Task<CmdResult<nlohmann::json>> job_analysis_result(AppContext& ctx, std::int64_t id) {
  auto answer = co_await api::get_render_job_resource(ctx.api, id, "/analysis-result");
  // The service's way of saying that a job was never analysed; the screen shows that as a state, not a fault.
  if (!answer && answer.error().code == "common.requested-resource-not-found") {
    co_return tl::unexpected(CmdError::make("analysis.none", std::move(answer.error().message)));
  }
  co_return require_data(std::move(answer), job_path(id, "/analysis-result"));
}

Task<CmdResult<nlohmann::json>> board_flag(AppContext& ctx, std::int64_t id, api::BoardFlagReq body) {
  co_return require_data(co_await api::board_flag(ctx.api, id, std::move(body)), job_path(id, "/board/flag"));
}

Task<CmdResult<nlohmann::json>> board_say(AppContext& ctx, std::int64_t id, api::BoardSayReq body) {
  co_return require_data(co_await api::board_say(ctx.api, id, std::move(body)), job_path(id, "/board/say"));
}

Task<CmdResult<nlohmann::json>> board_answer(AppContext& ctx, std::int64_t id, api::BoardAnswerReq body) {
  co_return require_data(co_await api::board_answer(ctx.api, id, std::move(body)), job_path(id, "/board/answer"));
}

Task<CmdResult<nlohmann::json>> chat_dialogues(AppContext& ctx, std::optional<std::string> state,
                                               std::optional<std::uint32_t> page) {
  api::ApiRequest request;
  request.method = api::ApiMethod::Get;
  request.path = "/chat/dialogues";
  if (state) request.query.emplace_back("state", std::move(*state));
  if (page) request.query.emplace_back("page", std::to_string(*page));
  co_return require_data(co_await api::run_json_request(ctx.api, std::move(request)), "/chat/dialogues");
}

}  // namespace vlx::render
