#include "render/job_cmd.hpp"

#include <utility>

#include "context/app_context.hpp"

namespace vlx::render {

namespace {

// The screens take the data member as the resource itself, so a null one is no answer: the envelope runner refuses
// it as a missing envelope, naming the 2xx status it came with.
constexpr api::NullData kRefuseNull = api::NullData::Refuse;

}  // namespace

Task<CmdResult<nlohmann::json>> job_view(AppContext& ctx, std::int64_t id, std::string suffix) {
  co_return co_await api::get_render_job_resource(ctx.api, id, std::move(suffix), kRefuseNull);
}

Task<CmdResult<nlohmann::json>> job_analysis_result(AppContext& ctx, std::int64_t id) {
  auto answer = co_await api::get_render_job_resource(ctx.api, id, "/analysis-result", kRefuseNull);
  // The service's way of saying that a job was never analysed; the screen shows that as a state, not a fault.
  if (!answer && answer.error().code == "common.requested-resource-not-found") {
    co_return tl::unexpected(CmdError::make("analysis.none", std::move(answer.error().message)));
  }
  co_return answer;
}

Task<CmdResult<nlohmann::json>> board_flag(AppContext& ctx, std::int64_t id, api::BoardFlagReq body) {
  co_return co_await api::board_flag(ctx.api, id, std::move(body), kRefuseNull);
}

Task<CmdResult<nlohmann::json>> board_say(AppContext& ctx, std::int64_t id, api::BoardSayReq body) {
  co_return co_await api::board_say(ctx.api, id, std::move(body), kRefuseNull);
}

Task<CmdResult<nlohmann::json>> board_answer(AppContext& ctx, std::int64_t id, api::BoardAnswerReq body) {
  co_return co_await api::board_answer(ctx.api, id, std::move(body), kRefuseNull);
}

Task<CmdResult<nlohmann::json>> chat_dialogues(AppContext& ctx, std::optional<std::string> state,
                                               std::optional<std::uint32_t> page) {
  api::ApiRequest request;
  request.method = api::ApiMethod::Get;
  request.path = "/chat/dialogues";
  if (state) request.query.emplace_back("state", std::move(*state));
  if (page) request.query.emplace_back("page", std::to_string(*page));
  co_return co_await api::run_json_request(ctx.api, std::move(request), kRefuseNull);
}

}  // namespace vlx::render
