/*
 * Decides for each queued job event whether a notification goes out, and runs the timer for
 * gathered completions. notify_driver is the loop: it arms a timer for the pending batch, calls
 * flush when that timer has fired and otherwise passes events to handle. Both steps read the
 * settings and the account afresh, so a change takes effect without a restart. The driver's state
 * has no lock, because the loop awaits each step before it starts the next.
 */
#include "notify/driver.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "log.hpp"
#include "notify/cmd.hpp"
#include "notify/notify_log.hpp"
#include "notify/notify_text.hpp"
#include "ui_flag.hpp"

namespace vlx::notify {

std::chrono::nanoseconds SystemNotifyClock::monotonic_now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
}

// `at` counts from start_, as monotonic_now does, so the two can be compared. as_tuple turns a
// timer error into a value, which is dropped, so the wait does not throw for it.
Task<void> SystemNotifyClock::sleep_until(std::chrono::nanoseconds at) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(at));
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::int64_t SystemNotifyClock::now_unix() const { return server_->now(); }

bool RecentJobs::remember(std::int64_t job_id) {
  if (std::ranges::find(ids_, job_id) != ids_.end()) return false;
  // Making room first keeps the list at kLimit or below; an id pushed out counts as new if it
  // comes again.
  if (ids_.size() >= kLimit) ids_.pop_front();
  ids_.push_back(job_id);
  return true;
}

void RecentJobs::forget(std::int64_t job_id) { std::erase(ids_, job_id); }

// None makes handle skip the event, while flush reads it as every switch off and so drops a batch
// that is due.
Task<std::optional<NotifyDriver::DriverSettings>> NotifyDriver::read_driver_settings() {
  if (!(co_await read_ui_v2_flag(*parts_.settings)).on()) co_return std::nullopt;
  auto loaded = co_await state::AppSettings::load(*parts_.settings);
  if (!loaded) {
    VLX_WARN_F(log::fields("error", loaded.error().chain()), "notify: settings unreadable \u2014 nothing sent");
    co_return std::nullopt;
  }
  const NotifyKinds kinds = parse_notify_kinds(loaded->notify_kinds);
  co_return DriverSettings{loaded->notify_enabled, kinds.failed, kinds.completed};
}

// Must run before the recent lists or the batch are used, so that nothing gathered for one account
// is sent under another. Signing out counts as a change too; the first sign-in does not log one.
std::optional<std::int64_t> NotifyDriver::sync_account() {
  const std::optional<std::int64_t> current = parts_.owner->get();
  if (current == last_account_) return current;
  if (last_account_) VLX_INFO("notify: the signed-in account changed \u2014 pending notifications dropped");
  failed_recent_.clear();
  completed_recent_.clear();
  batch_.reset();
  last_account_ = current;
  return current;
}

Task<void> NotifyDriver::prune_once() {
  if (pruned_) co_return;
  pruned_ = true;  // first: a failed prune is not tried again
  auto pruned = co_await prune_notify_log(*parts_.pool, kNotifyLogDays);
  if (!pruned) {
    VLX_WARN_F(log::fields("error", pruned.error().chain()), "notify: notify_log prune failed");
  } else if (*pruned > 0) {
    VLX_DEBUG_F(log::fields("rows", *pruned), "notify: notify_log days past 30 pruned");
  }
}

void NotifyDriver::start_send(const asio::any_io_executor& ex, NotifyKind kind, std::vector<std::int64_t> jobs,
                              std::string title, std::int64_t account) {
  // Counts tasks started, not notifications shown. The context takes copies of the driver's parts,
  // as the send runs apart from this loop.
  ++sends_started_;
  SendContext ctx{parts_.scenes, parts_.deliver, parts_.pool, parts_.today, parts_.owner};
  spawn_send(ex, std::move(ctx), SendJob{kind, std::move(jobs), std::move(title), account});
}

Task<void> NotifyDriver::handle(DriverEvent event) {
  // A job that has left its finished state may finish again, so its id is forgotten and the next
  // failure or completion can be announced. This comes before the settings are read, so it also
  // happens while notifications are off.
  if (event.cls == JobClass::Other) {
    failed_recent_.forget(event.job_id);
    completed_recent_.forget(event.job_id);
    co_return;
  }
  const auto settings = co_await read_driver_settings();
  if (!settings) co_return;
  co_await prune_once();

  const auto owner = sync_account();
  if (!owner || *owner != event.user_id) co_return;
  // An event exactly 900 s old still passes, one of 901 s does not. Without a time stamp the age
  // is unknown, so a replayed event is dropped and a live one goes on.
  if (event.ts > 0) {
    if (parts_.clock->now_unix() - event.ts > kMaxEventAgeSecs) co_return;
  } else if (event.replayed) {
    co_return;
  }
  if (!settings->enabled) co_return;

  if (event.cls == JobClass::Failed) {
    // The switch is tested before remember, so a failure that arrives while the kind is off does
    // not use up the job's one announcement.
    if (!settings->failed || !failed_recent_.remember(event.job_id)) co_return;
    const std::string language = co_await notify_language(*parts_.settings, parts_.os_language());
    auto ex = co_await asio::this_coro::executor;
    start_send(ex, NotifyKind::Failed, {event.job_id}, notify_text(language, "job_failed", "job", event.job_id), *owner);
    co_return;
  }
  if (event.cls == JobClass::Completed) {
    if (!settings->completed || !completed_recent_.remember(event.job_id)) co_return;
    // The first job sets the deadline and later ones only join: jobs at 0 s, 200 s and 590 s go
    // out together at 600 s.
    if (!batch_) batch_ = PendingBatch{{event.job_id}, parts_.clock->monotonic_now() + kBatchWindow};
    else batch_->jobs.push_back(event.job_id);
  }
}

Task<void> NotifyDriver::flush() {
  // Taken before the awaits below, so the deadline is compared with the time the flush began.
  const auto now = parts_.clock->monotonic_now();
  const DriverSettings settings = (co_await read_driver_settings()).value_or(DriverSettings{});
  // Without an owner the batch is already gone, so the 0 only fills the key of the count query.
  const std::int64_t account = sync_account().value_or(0);
  const std::string key = "completed:" + std::to_string(account);
  auto count = co_await notification_count(*parts_.pool, parts_.today(), key);
  bool capped = false;
  if (!count) {
    VLX_WARN_F(log::fields("error", count.error().chain()),
               "notify: notify_log unreadable \u2014 counting the day as full");
    capped = true;
  } else {
    // No row yet counts as 0. Counts of 0, 1 and 2 let the batch through, 3 stops it.
    capped = count->value_or(0) >= kDailyBatchCap;
  }
  // Checked after sync_account, which may just have dropped the batch.
  if (!batch_ || batch_->deadline > now) co_return;
  PendingBatch taken = std::move(*batch_);
  // Cleared before the checks that can drop the batch. Left in place with its deadline past, it
  // would make the loop arm a timer that is due at once, over and over.
  batch_.reset();
  if (!settings.enabled || !settings.completed) co_return;
  if (capped) {
    VLX_INFO_F(log::fields("jobs", taken.jobs.size()), "notify: daily batch cap reached \u2014 bell only");
    co_return;
  }
  const std::string language = co_await notify_language(*parts_.settings, parts_.os_language());
  const auto n = static_cast<std::int64_t>(taken.jobs.size());
  auto ex = co_await asio::this_coro::executor;
  start_send(ex, NotifyKind::CompletedBatch, std::move(taken.jobs), notify_text(language, "completed_batch", "n", n),
             account);
}

namespace {

// Sleeps until the deadline, then marks its generation as fired and wakes the driver.
Task<void> batch_timer(std::shared_ptr<NotifyClock> clock, std::chrono::nanoseconds deadline,
                       std::shared_ptr<std::atomic<std::uint64_t>> fired, std::uint64_t generation,
                       std::shared_ptr<AsyncQueue<DriverEvent>> queue) {
  co_await clock->sleep_until(deadline);
  // The newest generation wins: a timer of an earlier batch that fires late leaves a later one's mark alone.
  std::uint64_t seen = fired->load();
  while (seen < generation && !fired->compare_exchange_weak(seen, generation)) {
  }
  // The mark must be stored before the wake-up, or the loop could look, find the old value and
  // wait again.
  queue->poke();
}

}  // namespace

Task<void> notify_driver(std::shared_ptr<NotifyDriver> driver, QueueReceiver<DriverEvent> events) {
  auto ex = co_await asio::this_coro::executor;
  auto& queue = events.queue();
  auto fired = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t generation = 0;
  std::optional<std::chrono::nanoseconds> armed;
  for (;;) {
    // Refers to the driver's own member, which handle and flush change, so it is fetched anew on
    // every pass.
    const auto& batch = driver->batch();
    if (!batch) {
      armed.reset();
    } else if (armed != batch->deadline) {
      armed = batch->deadline;
      // Timers are not cancelled, only outnumbered. If an account change drops batch 1 and a new
      // batch arms timer 2, the first timer marks 1, which is below 2, and no flush follows.
      ++generation;
      auto timer = batch_timer(driver->clock_handle(), batch->deadline, fired, generation, events.shared());
      asio::co_spawn(ex, std::move(timer), asio::detached);
    }
    if (armed && fired->load() >= generation) {
      co_await driver->flush();
      // A batch still pending (its deadline not reached) gets a new timer.
      armed.reset();
      continue;
    }
    if (auto event = queue.try_pop()) {
      co_await driver->handle(*event);
      continue;
    }
    // Asked only after try_pop found nothing, so events still queued are handled first.
    if (queue.ended()) co_return;  // a pending batch is dropped unsent
    co_await queue.wait();
  }
}

}  // namespace vlx::notify
