/*
 * Turns a finished decision about some jobs into a shown and counted notification. spawn_send
 * moves its context and job into a detached coroutine, which fetches scene names, composes the
 * body, compares the bell's owner with the job's account and only then delivers. Scene names
 * travel as a vector parallel to the job ids, so both must keep the same order. A name that can't
 * be fetched just leaves its slot empty and never holds back the notification.
 */
#include "notify/send.hpp"

#include <time.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "notify/notify_log.hpp"
#include "race.hpp"
#include "text.hpp"

namespace vlx::notify {

namespace {

// The look-up below has three fixed slots; raising this number alone would only pad its result
// with empty names.
constexpr std::size_t kNamedJobs = 3;

Task<std::optional<std::string>> scene_of(SceneLookup scenes, std::optional<std::int64_t> job_id) {
  if (!job_id) co_return std::nullopt;
  co_return co_await scenes(*job_id);
}

// The scenes of the first three jobs (fewer for fewer jobs), all three look-ups at once.
Task<std::vector<std::optional<std::string>>> lookup_named_scenes(SceneLookup scenes, std::vector<std::int64_t> jobs) {
  using namespace asio::experimental::awaitable_operators;
  // A missing job yields no id, and scene_of then finishes at once, so the wait below has three
  // operands even for a single job.
  auto job = [&jobs](std::size_t i) { return i < jobs.size() ? std::optional<std::int64_t>(jobs[i]) : std::nullopt; };
  auto first = scene_of(scenes, job(0));
  auto second = scene_of(scenes, job(1));
  auto third = scene_of(scenes, job(2));
  auto [a, b, c] = co_await (std::move(first) && std::move(second) && std::move(third));
  std::vector<std::optional<std::string>> out = {std::move(a), std::move(b), std::move(c)};
  // Drops the padding: one job keeps 1 of the 3 results, seven jobs keep min(7, 3) = 3.
  out.resize(std::min(jobs.size(), kNamedJobs));
  co_return out;
}

}  // namespace

Task<std::optional<std::string>> lookup_scene_name(api::ApiClient client, std::int64_t job_id,
                                                   std::chrono::steady_clock::duration limit) {
  auto view = co_await within(limit, api::get_render_job_resource(std::move(client), job_id, ""));
  if (!view || !*view) co_return std::nullopt;
  const auto& data = **view;
  if (!data.is_object()) co_return std::nullopt;
  const auto it = data.find("scene_name");
  if (it == data.end() || !it->is_string()) co_return std::nullopt;
  // The trimmed view points into the JSON held by `view`, so the name is copied out before the
  // coroutine ends.
  const std::string_view name = trim_unicode_space(it->get_ref<const std::string&>());
  if (name.empty()) co_return std::nullopt;
  co_return std::string(name);
}

SceneLookup scene_lookup_over(api::ApiClient client) {
  return [client = std::move(client)](std::int64_t job_id) { return lookup_scene_name(client, job_id); };
}

std::string local_date_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return "1970-01-01";
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::optional<std::string> notification_body(NotifyKind kind, const std::vector<std::int64_t>& jobs,
                                             const std::vector<std::optional<std::string>>& scenes) {
  if (kind == NotifyKind::Failed) return scenes.empty() ? std::nullopt : scenes.front();
  std::string body;
  // Jobs 11, 12, 13 and 14 with scenes "A", none and "C" give "#11 A · #12 · #13 C …".
  for (std::size_t i = 0; i < scenes.size() && i < jobs.size(); ++i) {
    if (i > 0) body += " \u00b7 ";
    body += scenes[i] ? fmt::format("#{} {}", jobs[i], *scenes[i]) : fmt::format("#{}", jobs[i]);
  }
  // Tested on the jobs, since the scenes were already cut to three.
  if (jobs.size() > kNamedJobs) body += " \u2026";
  return body;
}

Task<void> send_job_notification(SendContext ctx, SendJob job) {
  // 1. The scene names of the first three jobs, looked up together.
  auto lookups = lookup_named_scenes(ctx.scenes, job.jobs);
  std::vector<std::optional<std::string>> scenes = co_await on_strand(std::move(lookups));
  NotificationRequest request{job.jobs, job.title, notification_body(job.kind, job.jobs, scenes), job.kind};

  // 2. Still the same account: a sign-out or a switch during the look-ups drops the notification.
  const auto owner = ctx.owner->get();
  if (!owner || *owner != job.account) co_return;

  // 3. Shown (or refused: the deliverer says so itself), then counted either way.
  co_await ctx.deliver(std::move(request));
  // The counter's key joins outcome and account, such as "failed:42"; a batch adds one count,
  // however many jobs it holds.
  const std::string kind =
      fmt::format("{}:{}", job.kind == NotifyKind::Failed ? "failed" : "completed", job.account);
  // The date is asked for after delivery, so look-ups that run past midnight count under the new
  // day.
  auto counted = co_await count_notification(*ctx.pool, ctx.today(), kind);
  if (!counted) VLX_WARN_F(log::fields("error", counted.error().chain()), "notify: notify_log not updated");
}

void spawn_send(const asio::any_io_executor& ex, SendContext ctx, SendJob job) {
  asio::co_spawn(ex, send_job_notification(std::move(ctx), std::move(job)), asio::detached);
}

}  // namespace vlx::notify
