// The job views and board actions of the RENDER JOBS and assistant screens: thin calls whose answer is the
// service's "data" member as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/render_calls.hpp"
#include "error.hpp"
#include "runtime.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::render {

// `suffix` is "" (the job), "/board", "/qc-report", "/plaintext-log" or "/failure-reason".
[[nodiscard]] Task<CmdResult<nlohmann::json>> job_view(AppContext& ctx, std::int64_t id, std::string suffix);
// A job without analysis answers "analysis.none" rather than the service's not-found.
[[nodiscard]] Task<CmdResult<nlohmann::json>> job_analysis_result(AppContext& ctx, std::int64_t id);
[[nodiscard]] Task<CmdResult<nlohmann::json>> board_flag(AppContext& ctx, std::int64_t id, api::BoardFlagReq body);
[[nodiscard]] Task<CmdResult<nlohmann::json>> board_say(AppContext& ctx, std::int64_t id, api::BoardSayReq body);
[[nodiscard]] Task<CmdResult<nlohmann::json>> board_answer(AppContext& ctx, std::int64_t id, api::BoardAnswerReq body);
[[nodiscard]] Task<CmdResult<nlohmann::json>> chat_dialogues(AppContext& ctx, std::optional<std::string> state,
                                                             std::optional<std::uint32_t> page);

}  // namespace vlx::render
