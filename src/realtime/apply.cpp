/*
 * Applies incoming realtime events: job updates go through the store first, and those that changed
 * a row are announced to the front end, then to the auto-download hook and the listeners. The
 * steps work from a shared context whose optional members are tested before use; `store` is needed
 * without a test. The signed-in user decides how far a job travels: a known other user's job stops
 * at the front end, while an unidentified session lets it through. Forced sign-outs and sync
 * requests write no job rows.
 */
#include "realtime/apply.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vlx::realtime {

namespace {

struct SignedOut {};
struct Known {
  std::int64_t id = 0;
};
// Someone is or may be signed in, but no numeric id is known; callers then skip the owner
// comparison rather than drop the job.
struct Unidentified {};
using CurrentUser = std::variant<SignedOut, Known, Unidentified>;

Task<CurrentUser> current_user(const ApplyContext& ctx) {
  if (!ctx.access_cache) co_return Unidentified{};
  // The cached token is asked first because it needs no wait. The account key is the fallback, and
  // a key that yields no user id ends as Unidentified.
  if (auto id = ctx.access_cache->cached_user_id()) co_return Known{*id};
  if (!ctx.sign_out) co_return SignedOut{};
  auto key = co_await ctx.sign_out->current_account_key();
  if (!key) co_return SignedOut{};
  if (auto id = api::user_id_of_account_key(*key)) co_return Known{*id};
  co_return Unidentified{};
}

state::LiveJob live_row(const JobUpdate& update) {
  state::LiveJob row;
  row.backend_job_id = update.job_id;
  row.user_id = update.user_id;
  row.status = update.status;
  row.percent = update.percent;
  row.frame = update.frame;
  row.total_frames = update.total_frames;
  row.message = update.message;
  row.last_applied_seq = update.seq;
  row.ts = update.ts;
  return row;
}

// An update that changed its row, once stored: the front end, then (for the signed-in user's jobs) the auto-download
// hook and the listeners hear of it.
Task<void> announce_job(const ApplyContext& ctx, const JobUpdate& update, bool replayed) {
  if (ctx.events) ctx.events->send(RealtimeEvent::job(update, replayed));

  const CurrentUser user = co_await current_user(ctx);
  if (std::holds_alternative<SignedOut>(user)) co_return;
  // Known{7} and an update of user 9 stop here, after the front end has heard of it; Unidentified
  // passes.
  if (const auto* known = std::get_if<Known>(&user); known && known->id != update.user_id) co_return;
  if (ctx.auto_download) {
    ctx.auto_download->on_user_job(update.user_id, update.job_id, is_terminal_status(update.status));
  }
  for (const auto& listener : ctx.listeners) listener->on_job_update(update, replayed);
}

Task<Result<bool>> apply_job(const ApplyContext& ctx, JobUpdate update, bool replayed) {
  auto changed = co_await ctx.store->apply_live_job(live_row(update));
  if (!changed) co_return tl::unexpected(std::move(changed.error()));
  if (!*changed) co_return false;  // an old or repeated update: nobody hears of it again
  co_await announce_job(ctx, update, replayed);
  co_return true;
}

// Ends the session step by step: stored tokens, then the listeners one after the other, then the
// owner slots and the cached token. The event goes last, so a front end that reacts to it finds
// the local state already cleared.
Task<void> force_logout(const ApplyContext& ctx) {
  auto ex = co_await asio::this_coro::executor;
  if (ctx.sign_out) {
    // A task of its own, awaited: the wipe finishes even if this caller were abandoned meanwhile.
    auto wipe = [](api::ApiClient client) -> Task<void> { (void)co_await client.sign_out_wipe(); };
    auto task = wipe(*ctx.sign_out);
    co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
  } else if (ctx.token_store && ctx.blocking) {
    auto store = ctx.token_store;
    auto clear = [store] {
      (void)store->clear_access();
      (void)store->clear_refresh();
    };
    try {
      co_await spawn_blocking(*ctx.blocking, std::move(clear));
    } catch (...) {
      // The deletions are best effort: the session is ended in memory below all the same.
    }
  }
  for (const auto& listener : ctx.listeners) {
    try {
      auto task = listener->on_forced_sign_out();
      co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
    } catch (...) {
      // A failed listener does not keep the others from their sign-out work.
    }
  }
  if (ctx.owner_slots) {
    transfers::set_signed_in_owner(ctx.owner_slots->recorder, std::nullopt, false);
    if (ctx.owner_slots->current_account) ctx.owner_slots->current_account->set(std::nullopt);
  }
  if (ctx.access_cache) ctx.access_cache->forget_access_token();
  if (ctx.events) ctx.events->send(RealtimeEvent::force_logout(LogoutReason::Server));
}

Task<void> sync_job_output(const ApplyContext& ctx, std::int64_t job_id) {
  if (ctx.events) ctx.events->send(RealtimeEvent{SyncJobOutput{job_id}});
  if (!ctx.auto_download) co_return;
  auto looked = co_await ctx.store->live_job(job_id);
  // A failed lookup counts as no row, so the download is still tried without the stored owner.
  std::optional<state::LiveJob> row = looked ? std::move(*looked) : std::nullopt;
  const CurrentUser user = co_await current_user(ctx);
  if (std::holds_alternative<SignedOut>(user)) co_return;
  if (const auto* known = std::get_if<Known>(&user)) {
    if (row && row->user_id != known->id) co_return;
    // Without a row the signed-in user is taken as the owner. The job is passed as terminal
    // whatever status the row holds, which in `AutoDownloader` means a forced run that skips the
    // relist claim.
    ctx.auto_download->on_user_job(row ? row->user_id : known->id, job_id, true);
    co_return;
  }
  if (row) {
    ctx.auto_download->on_user_job(row->user_id, job_id, true);
  } else {
    ctx.auto_download->on_job(job_id, true);
  }
}

}  // namespace

Task<Result<bool>> apply_realtime_event(const ApplyContext& ctx, IncomingEvent event, bool replayed) {
  if (auto* update = std::get_if<JobUpdate>(&event)) co_return co_await apply_job(ctx, std::move(*update), replayed);
  if (std::holds_alternative<ForceLogout>(event)) {
    co_await force_logout(ctx);
    co_return false;
  }
  if (std::holds_alternative<SyncSpace>(event)) {
    if (ctx.events) ctx.events->send(RealtimeEvent{SyncSpace{}});
    co_return false;
  }
  // The one alternative left; `std::get` would throw if the variant gained another that is not
  // tested above.
  co_await sync_job_output(ctx, std::get<SyncJobOutput>(event).job_id);
  co_return false;
}

Task<Result<std::size_t>> apply_job_updates(const ApplyContext& ctx, std::vector<JobUpdate> updates, bool replayed) {
  if (updates.empty()) co_return std::size_t{0};
  std::vector<state::LiveJob> rows;
  rows.reserve(updates.size());
  for (const auto& update : updates) rows.push_back(live_row(update));
  auto changed = co_await ctx.store->apply_live_jobs(std::move(rows));
  if (!changed) co_return tl::unexpected(std::move(changed.error()));
  std::size_t count = 0;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    // `changed` runs parallel to `updates`: with the flags true, false, true the first and third
    // are announced and the count is 2.
    if (!(*changed)[i]) continue;
    ++count;
    co_await announce_job(ctx, updates[i], replayed);
  }
  co_return count;
}

}  // namespace vlx::realtime
