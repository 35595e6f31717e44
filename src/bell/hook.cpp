/*
 * Turns job updates into rows of the bell. on_job_update classifies an update and passes at most
 * one event to dispatch_bell_event, which starts the supervised worker the first time and then
 * queues the event. The worker takes the events one at a time: a failure is inserted as an item,
 * renewed activity retires that job's dedup key. A new item is announced at once, then
 * enrich_bell_item asks the service for details on the side and announces the item again if it
 * stored them.
 */
#include "bell/hook.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "race.hpp"

#include "bell/owner.hpp"
#include "bell/store.hpp"
#include "log.hpp"
#include "state/clock.hpp"
#include "text.hpp"
#include "ui_flag.hpp"

namespace vlx::bell {

namespace {

// The field's text trimmed, when the value is an object holding a non-blank string there.
std::optional<std::string> json_text_field(const nlohmann::json& value, std::string_view field) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(field);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  const std::string_view text = trim_unicode_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

Task<Status> record_failed_job(const BellContext& ctx, const JobFailed& failed) {
  auto& pool = *ctx.bell->pool();
  auto taken = co_await dedup_key_taken(pool, failed_job_key(failed.job_id));
  if (!taken) co_return tl::unexpected(std::move(taken.error()));
  if (*taken) co_return Status{};  // already in the bell, whoever owns that item
  NewBellItem item = failed_job_item(failed.job_id, failed.owner, failed.at);
  // Copied before the item is moved into the insert: the enrichment adds to these params and
  // writes the whole object back.
  nlohmann::json params = item.params;
  auto inserted = co_await insert_bell_item(pool, std::move(item));
  if (!inserted) co_return tl::unexpected(std::move(inserted.error()));
  // The insert was ignored, so there is no new row to announce or enrich.
  if (inserted->added == 0) co_return Status{};
  notify_bell_changed(ctx);
  auto ex = co_await asio::this_coro::executor;
  // Detached, so the worker goes on to the next event without waiting for the service.
  asio::co_spawn(ex, enrich_bell_item(ctx, inserted->id, failed.job_id, std::move(params)), asio::detached);
  co_return Status{};
}

Task<Status> handle_event(const BellContext& ctx, const BellEvent& event) {
  if (const auto* active = std::get_if<JobActive>(&event)) {
    // With the key retired, the job's next failure makes a new item while the old one stays in the
    // list.
    co_return co_await retire_dedup_key(*ctx.bell->pool(), failed_job_key(active->job_id));
  }
  co_return co_await record_failed_job(ctx, std::get<JobFailed>(event));
}

// The job's failure reason and the job itself, asked at the same time.
Task<std::tuple<CmdResult<nlohmann::json>, CmdResult<nlohmann::json>>> fetch_views(api::ApiClient api,
                                                                                   std::int64_t job_id) {
  using namespace asio::experimental::awaitable_operators;
  // The two requests do not start here; they run together once && combines them and the result is
  // awaited.
  auto reason = api::get_render_job_resource(api, job_id, "/failure-reason");
  auto job = api::get_render_job_resource(api, job_id, "");
  co_return co_await (std::move(reason) && std::move(job));
}

std::int64_t job_of(const BellEvent& event) {
  return std::visit([](const auto& e) { return e.job_id; }, event);
}

}  // namespace

void notify_bell_changed(const BellContext& ctx) {
  // Calling an empty std::function would throw.
  if (ctx.changed) ctx.changed();
}

BellHook::BellHook(BellContext ctx, asio::any_io_executor ex) : ctx_(std::move(ctx)), ex_(std::move(ex)) {
  // The receiver waits in receiver_slot_ until the first event, so building a hook starts no task.
  auto [sender, receiver] = make_queue<BellEvent>(ex_);
  sender_ = std::move(sender);
  receiver_slot_.emplace(std::move(receiver));
}

void BellHook::on_job_update(const realtime::JobUpdate& update, bool /*replayed*/) {
  if (update.job_id <= 0) return;
  switch (notify::classify_job_event(update.status)) {
    case notify::JobClass::Completed:
    case notify::JobClass::Deleted:
      return;
    case notify::JobClass::Failed: {
      (void)active_jobs_.remove(update.job_id);
      // The update's own user wins over the signed-in owner; with neither, the failure is dropped,
      // as the list is read by owner.
      std::optional<std::int64_t> owner;
      if (update.user_id > 0) owner = update.user_id;
      else owner = ctx_.bell->owner()->get();
      if (!owner) return;
      const std::int64_t at = update.ts > 0 ? update.ts : static_cast<std::int64_t>(state::now_unix_secs());
      dispatch_bell_event(JobFailed{update.job_id, *owner, at});
      return;
    }
    case notify::JobClass::Other:
      // active_jobs_ holds jobs already reported as active. For one job, the classes Other, Other,
      // Failed, Other give JobActive, nothing, JobFailed, JobActive, because the failure removes
      // the entry.
      if (!active_jobs_.add_new(update.job_id)) return;
      dispatch_bell_event(JobActive{update.job_id});
      return;
  }
}

Task<void> BellHook::on_forced_sign_out() { co_await clear_bell_owner(*ctx_.bell, *ctx_.settings); }

void BellHook::dispatch_bell_event(BellEvent event) {
  {
    // The lock and the emptied slot let just one caller start the worker, even when two threads
    // bring the first event together.
    std::lock_guard lock(slot_mutex_);
    if (receiver_slot_) {
      QueueReceiver<BellEvent> receiver = std::move(*receiver_slot_);
      receiver_slot_.reset();
      asio::co_spawn(ex_, supervise_bell_worker(ctx_, std::move(receiver)), asio::detached);
    }
  }
  (void)sender_->send(std::move(event));
}

Task<void> bell_worker(BellContext ctx, QueueReceiver<BellEvent> events) {
  for (;;) {
    std::optional<BellEvent> event = co_await events.queue().pop();
    if (!event) co_return;
    // The flag is read again for every event; while it is off, events are taken and dropped, not
    // kept for later.
    if (!(co_await read_ui_v2_flag(*ctx.settings)).on()) continue;
    Status handled = co_await handle_event(ctx, *event);
    if (!handled) {
      VLX_WARN_F(log::fields("job_id", job_of(*event), "error", handled.error().chain()),
                 "bell: job update not recorded");
    }
  }
}

Task<void> supervise_bell_worker(BellContext ctx, QueueReceiver<BellEvent> events) {
  auto ex = co_await asio::this_coro::executor;
  try {
    // Exceptions of the worker surface at this await; the detached caller would otherwise discard
    // them without a trace.
    co_await asio::co_spawn(ex, bell_worker(std::move(ctx), std::move(events)), asio::use_awaitable);
    VLX_WARN("bell: worker ended \u2014 no more bell items this session");
  } catch (const std::exception& e) {
    VLX_ERROR_F(log::fields("error", e.what()), "bell: worker panicked \u2014 no more bell items this session");
  } catch (...) {
    VLX_ERROR_F(log::fields("error", "unknown exception"), "bell: worker panicked \u2014 no more bell items this session");
  }
}

Task<void> enrich_bell_item(BellContext ctx, std::int64_t id, std::int64_t job_id, nlohmann::json params) {
  auto permit = co_await ctx.enrich_permits->acquire(1);
  if (!permit) co_return;
  auto views = fetch_views(ctx.api, job_id);
  auto [reason_view, job_view] = co_await on_strand(std::move(views));

  std::optional<std::string> reason;
  if (reason_view && reason_view->is_object()) {
    const auto& view = *reason_view;
    const auto failed = view.find("is_failed");
    const bool is_failed = failed != view.end() && failed->is_boolean() && failed->get<bool>();
    auto code = json_text_field(view, "code");
    // A code counts as a reason only beside a true is_failed.
    if (is_failed && code && *code != "not_failed") reason = std::move(code);
  }
  std::optional<std::string> scene;
  if (job_view) scene = json_text_field(*job_view, "scene_name");
  if (!reason && !scene) co_return;

  if (!params.is_object()) params = nlohmann::json::object();
  if (scene) params["scene"] = *scene;
  // For job 42 with scene shot and code oom, the stored params become
  // {"job":42,"reason_code":"oom","scene":"shot"}.
  if (reason) params["reason_code"] = *reason;
  auto stored = co_await store_enrichment(*ctx.bell->pool(), id, scene, params.dump());
  if (!stored) {
    VLX_WARN_F(log::fields("error", stored.error().chain()), "bell: reason/scene not stored");
    co_return;
  }
  notify_bell_changed(ctx);
}

}  // namespace vlx::bell
