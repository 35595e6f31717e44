#include "notify/send.hpp"

#include <time.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>

#include "log.hpp"
#include "notify/notify_log.hpp"
#include "race.hpp"
#include "text.hpp"

namespace vlx::notify {

namespace {

constexpr std::size_t kNamedJobs = 3;

}  // namespace

Task<std::optional<std::string>> lookup_scene_name(api::ApiClient client, std::int64_t job_id,
                                                   std::chrono::steady_clock::duration limit) {
  auto view = co_await within(limit, api::get_render_job_resource(std::move(client), job_id, ""));
  if (!view || !*view) co_return std::nullopt;
  const auto& data = **view;
  if (!data.is_object()) co_return std::nullopt;
  const auto it = data.find("scene_name");
  if (it == data.end() || !it->is_string()) co_return std::nullopt;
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
  for (std::size_t i = 0; i < scenes.size() && i < jobs.size(); ++i) {
    if (i > 0) body += " \u00b7 ";
    body += scenes[i] ? fmt::format("#{} {}", jobs[i], *scenes[i]) : fmt::format("#{}", jobs[i]);
  }
  if (jobs.size() > kNamedJobs) body += " \u2026";
  return body;
}

Task<void> send_job_notification(SendContext ctx, SendJob job) {
  // 1. The scene names of the first three jobs, looked up together.
  auto ex = co_await asio::this_coro::executor;
  const std::size_t named = std::min(job.jobs.size(), kNamedJobs);
  std::vector<std::optional<std::string>> scenes(named);
  if (named > 0) {
    using LookupOp = decltype(asio::co_spawn(ex, ctx.scenes(0), asio::deferred));
    std::vector<LookupOp> ops;
    for (std::size_t i = 0; i < named; ++i) {
      auto lookup = ctx.scenes(job.jobs[i]);
      ops.push_back(asio::co_spawn(ex, std::move(lookup), asio::deferred));
    }
    auto [order, failures, answers] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (std::size_t i = 0; i < named; ++i) {
      if (!failures[i]) scenes[i] = std::move(answers[i]);
    }
  }
  NotificationRequest request{job.jobs, job.title, notification_body(job.kind, job.jobs, scenes), job.kind};

  // 2. Still the same account: a sign-out or a switch during the look-ups drops the notification.
  const auto owner = ctx.owner->get();
  if (!owner || *owner != job.account) co_return;

  // 3. Shown (or refused: the deliverer says so itself), then counted either way.
  co_await ctx.deliver(std::move(request));
  const std::string kind =
      fmt::format("{}:{}", job.kind == NotifyKind::Failed ? "failed" : "completed", job.account);
  auto counted = co_await count_notification(*ctx.pool, ctx.today(), kind);
  if (!counted) VLX_WARN_F(log::fields("error", counted.error().chain()), "notify: notify_log not updated");
}

void spawn_send(const asio::any_io_executor& ex, SendContext ctx, SendJob job) {
  asio::co_spawn(ex, send_job_notification(std::move(ctx), std::move(job)), asio::detached);
}

}  // namespace vlx::notify
