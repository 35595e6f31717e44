/*
 * Builds JSON answers for the render screen from the local queue and the remote API. The resume
 * entry points share one queue run and differ only in how they report its count. The local list is
 * narrowed to the signed-in owner before it is shown, while the farm list is gathered into a map
 * by job id, so that QC reports can be joined to it by the same key. QC is optional there: its
 * failure or lateness costs the reports, not the list.
 */
#include "render/cmd.hpp"

#include <charconv>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "api/errors.hpp"
#include "api/render_calls.hpp"
#include "context/app_context.hpp"
#include "ipc/json_read.hpp"
#include "log.hpp"
#include "race.hpp"
#include "render/queue.hpp"

namespace vlx::render {

namespace {

using nlohmann::json;

// Both parameters are taken by value, so the coroutine frame owns the client and the id list while
// the request is suspended.
Task<Result<std::map<std::int64_t, json>>> qc_lookup(api::ApiClient client, std::string ids) {
  api::Pairs query;
  query.emplace_back("ids", std::move(ids));
  auto answer = co_await client.get("/render/qc-reports", std::move(query), true);
  if (!answer) co_return tl::unexpected(std::move(answer).error().error());
  // The body is parsed before the status is looked at, because the API's error message is read out
  // of the JSON; a non-JSON error page is thus reported as "non-JSON", not by its status.
  auto parsed = ipc::parse_strict(answer->body);
  if (!parsed) co_return tl::unexpected(Error::msg(std::move(parsed.error())).context("qc-reports: non-JSON"));
  if (answer->status < 200 || answer->status > 299) {
    co_return tl::unexpected(Error(api::api_error_from_code(answer->status, api::error_message_of(parsed->value))));
  }
  std::map<std::int64_t, json> reports;
  const json& body = parsed->value;
  // An answer of another shape counts as "no reports", not as an error.
  if (!body.is_object()) co_return reports;
  auto data = body.find("data");
  if (data == body.end() || !data->is_object()) co_return reports;
  for (const auto& [name, report] : data->items()) {
    if (auto id = canonical_job_id(name)) reports[*id] = report;
  }
  co_return reports;
}

}  // namespace

std::optional<std::int64_t> canonical_job_id(const std::string& name) {
  std::int64_t id = 0;
  const char* end = name.data() + name.size();
  const auto [last, ec] = std::from_chars(name.data(), end, id);
  if (ec != std::errc() || last != end) return std::nullopt;
  // The round trip rejects spellings that parse but are not canonical: "012" gives 12, which
  // prints as "12" and differs. So two different names can't stand for one id.
  if (std::to_string(id) != name) return std::nullopt;
  return id;
}

Task<CmdResult<json>> render_resume_all(AppContext& ctx) {
  const std::uint64_t made = co_await resume_all(RenderSubmitQueue::make(ctx.api, ctx.render_jobs));
  co_return json(made);
}

Task<std::uint64_t> resume_pending_submissions(AppContext& ctx) {
  const std::uint64_t made = co_await resume_all(RenderSubmitQueue::make(ctx.api, ctx.render_jobs));
  if (made > 0) VLX_INFO("resumed {} pending render submission(s)", made);
  co_return made;
}

Task<CmdResult<json>> render_jobs(AppContext& ctx) {
  // 1 to 3. The owner: a user id from the session, and the profile's prefix only when it is the same user's.
  const auto key = co_await ctx.api.current_account_key();
  const std::optional<std::int64_t> user_id = key ? api::user_id_of_account_key(*key) : std::nullopt;
  // With no user id the prefix stays empty too, so a profile left from another account can't widen
  // the query.
  state::RenderQueueOwner owner{user_id, ""};
  if (const auto profile = ctx.current_account->get();
      profile && profile->user_id && user_id && *profile->user_id == *user_id) {
    owner.space_prefix = profile->space_prefix;
  }

  // 4 and 5.
  auto rows = co_await ctx.render_jobs->recent_for_account(owner.user_id, owner.space_prefix);
  if (!rows) co_return tl::unexpected(CmdError::from_error(std::move(rows.error())));

  // 6. The newest row of each farm job; the waiting note is no failure, so it is not shown as one.
  std::set<std::int64_t> answered;
  json views = json::array();
  for (const auto& row : *rows) {
    if (!row.owned_by(owner)) continue;
    // The first row seen for a farm id wins, so this relies on the newest-first order. The owner
    // check must come before it, or a foreign row would use up the id. Rows without a farm id are
    // all kept.
    if (row.backend_job_id && !answered.insert(*row.backend_job_id).second) continue;
    json view = json::object();
    view["job_id"] = row.job_id;
    view["dcc"] = row.dcc;
    view["state"] = row.state;
    view["backend_job_id"] = row.backend_job_id ? json(*row.backend_job_id) : json(nullptr);
    view["last_error"] = row.last_error && *row.last_error != kWaitingNote ? json(*row.last_error) : json(nullptr);
    views.push_back(std::move(view));
  }
  co_return views;
}

Task<CmdResult<json>> render_job_meta(AppContext& ctx) {
  // 1 to 3. History first, then recent: a job on both lists keeps the recent list's values.
  std::map<std::int64_t, api::RenderMetaRow> jobs;
  for (const bool recent : {false, true}) {
    auto page = co_await api::fetch_render_job_pages(ctx.api, 1, recent);
    // A failed list is skipped and the other still shown; if both fail, the answer is an empty
    // array.
    if (!page) continue;
    for (auto& row : *page) jobs.insert_or_assign(row.job_id, std::move(row));
  }
  if (jobs.empty()) co_return json::array();

  // 5 to 7. One QC request for all jobs, given a deadline so that a slow QC service never holds the list.
  std::string ids;
  // Ids 7 and 12 give "7,12".
  for (const auto& [id, _] : jobs) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  const auto limit = ctx.render_jobs->timing().qc_lookup;
  auto raced = co_await within(limit, qc_lookup(ctx.api, std::move(ids)));
  // Folds two failures into one: an empty `raced` means the deadline passed, while a lookup that
  // failed in time carries its own error.
  Result<std::map<std::int64_t, json>> reports =
      raced
          ? std::move(*raced)
          : Result<std::map<std::int64_t, json>>(tl::unexpected(Error::fmt(
                "qc-reports: timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
  if (!reports) {
    VLX_DEBUG("qc_reports failed for {} job(s), rendering without QC: {}", jobs.size(), reports.error().chain());
  } else {
    for (auto& [id, report] : *reports) {
      // Looked up with `find`, so a report for an id not on the list adds no row.
      if (auto job = jobs.find(id); job != jobs.end()) job->second.qc = std::move(report);
    }
  }

  json answer = json::array();
  // The map's order makes the answer ascend by job id.
  for (const auto& [_, row] : jobs) answer.push_back(json(api::render_meta_row_json(row)));
  co_return answer;
}

Task<CmdResult<json>> credits_check(AppContext& ctx) {
  auto credits = co_await ctx.api.fetch_credits();
  if (!credits) co_return tl::unexpected(CmdError::from_error(std::move(credits).error().error()));
  co_return json(*credits);
}

}  // namespace vlx::render
