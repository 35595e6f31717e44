// The RENDER JOBS screen's list side: the resume control, the local queue of the signed-in account, the farm's
// job list with QC reports, and the credit balance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "runtime.hpp"

namespace vlx {
class AppContext;
}

namespace vlx::render {

// Sends the signed-in account's pending rows again; answers how many ended with a job id.
[[nodiscard]] Task<CmdResult<nlohmann::json>> render_resume_all(AppContext& ctx);
// At most 50 of the account's queue rows, newest first, one per farm job.
[[nodiscard]] Task<CmdResult<nlohmann::json>> render_jobs(AppContext& ctx);
// The first page of the farm's history and recent lists, merged by job id, with QC reports when they come in time.
[[nodiscard]] Task<CmdResult<nlohmann::json>> render_job_meta(AppContext& ctx);
[[nodiscard]] Task<CmdResult<nlohmann::json>> credits_check(AppContext& ctx);

// The render half of the start-up resume; never fails.
[[nodiscard]] Task<std::uint64_t> resume_pending_submissions(AppContext& ctx);

// The QC member names that count: the canonical decimal form of a signed 64-bit id ("12", not "012", "+12", "-0").
[[nodiscard]] std::optional<std::int64_t> canonical_job_id(const std::string& name);

}  // namespace vlx::render
