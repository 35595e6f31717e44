/*
 * Runs the client's tray, its quit guard and its background loops. `setup_lifecycle` builds the
 * tray from the stored settings, registers the shared `QuitAskState`, installs the click and exit
 * handlers, and then starts the loops. `refresh_tray` gathers the counts, pause state and language
 * and writes them to the tray, both on a timer and after a click that changes something. An exit
 * request goes through `on_exit_request`, which takes a census of running transfers and, if there
 * are some, asks first in the webview and falls back to a native dialog. The numbers `ask_seq` and
 * `acked_seq` tie answers and timeouts to the right ask, and `confirmed` lets the repeated exit
 * request through.
 */
#include "lifecycle/lifecycle.hpp"

#include <algorithm>
#include <source_location>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "context/app_context.hpp"
#include "i18n/catalogue.hpp"
#include "i18n/ui_locale.hpp"
#include "lifecycle/log_target.hpp"
#include "lifecycle/tray_icon.hpp"
#include "state/app_settings.hpp"

namespace vlx::lifecycle {
namespace {

std::string with_count(std::string text, std::uint64_t n) {
  const std::string number = std::to_string(n);
  // The search resumes after the inserted number, so replaced text is not scanned again. "{n} of
  // {n}" with 12 becomes "12 of 12"; a text without the mark comes back unchanged.
  for (std::size_t at = text.find("{n}"); at != std::string::npos; at = text.find("{n}", at + number.size())) {
    text.replace(at, 3, number);
  }
  return text;
}

std::string tray_text_with_count(std::string_view tag, std::string_view key, std::uint64_t n) {
  return with_count(i18n::tray_text(tag, key), n);
}

Task<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  boost::system::error_code ignored;
  // The error code is taken and dropped, so a cancelled timer ends the sleep early instead of
  // throwing into the loop that awaits it.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Blocks the calling (main) thread on a task of the runtime; a task that throws gives nothing.
template <typename T>
std::optional<T> wait_on(const asio::any_io_executor& ex, Task<T> task) {
  try {
    return block_on(ex, std::move(task));
  } catch (const std::exception&) {
    // An empty result means only that the task threw. A task that returned an error gives a filled
    // optional holding that error, which is why callers test two layers.
    return std::nullopt;
  }
}

bool autostart_enabled(LifecycleApp& app) {
  if (!app.autostart) return false;
  auto enabled = app.autostart->is_enabled();
  // A missing facility and a failed query both read as off, so the tray shows no check mark in
  // either case.
  return enabled && *enabled;
}

std::optional<std::string> machine(LifecycleApp& app) {
  // A function set on the app takes the place of the system lookup, even when it returns nothing.
  return app.machine_language ? app.machine_language() : i18n::machine_language();
}

// Counts this user's live jobs in the two statuses that mean rendering. Being signed out, an
// account without a user id and a failed read all give 0, so the tray then shows the plain label.
Task<std::uint64_t> rendering_count(AppContext& ctx) {
  auto account = ctx.current_account->get();
  if (!account || !account->user_id) co_return 0;
  auto jobs = co_await ctx.realtime->live_jobs_for_user(*account->user_id);
  if (!jobs) co_return 0;
  co_return static_cast<std::uint64_t>(std::ranges::count_if(
      *jobs, [](const state::LiveJob& job) { return job.status == "InRendering" || job.status == "JobStarted"; }));
}

Task<void> tray_refresh_loop(std::shared_ptr<LifecycleApp> app) {
  for (;;) {
    // Sleeps before the first refresh, and awaits each one, so this loop never has two refreshes
    // of its own running.
    co_await sleep_for(app->durations.tray_refresh);
    co_await refresh_tray(app);
  }
}

Task<void> auto_manage_interval_loop(std::shared_ptr<LifecycleApp> app) {
  for (;;) {
    co_await sleep_for(app->durations.auto_manage);
    // The hook is looked up on every round, so one registered after the loop has started is picked
    // up at the next tick; until then a tick does nothing.
    if (auto hook = app->states->get<AutoManageSpawn>(); hook && hook->spawn) hook->spawn("interval");
  }
}

Task<void> quit_ask_timeout(std::shared_ptr<LifecycleApp> app, std::uint64_t seq, std::optional<std::string> tag,
                            std::uint64_t count) {
  // The ask's number, language and count are fixed when the ask is made; whether they still matter
  // is decided after the sleep.
  co_await sleep_for(app->durations.quit_ask);
  quit_ask_expired(app, seq, tag, count);
}

}  // namespace

// ---- Tray texts ----

TrayLabels tray_labels(const std::optional<std::string>& tag, std::uint64_t rendering, std::uint64_t plugins,
                       bool paused) {
  // No language tag means the built-in English texts; otherwise every text comes from the
  // catalogue. Zero, one and many are separate forms for plugins: 0 gives "Plugins", 1 gives
  // "Plugins (1 needs attention)", 3 gives "Plugins (3 need attention)".
  TrayLabels labels;
  if (!tag) {
    labels.open = "Open Velmora";
    labels.jobs = rendering == 0 ? "Render jobs" : fmt::format("Render jobs ({} rendering)", rendering);
    labels.plugins = plugins == 0   ? "Plugins"
                     : plugins == 1 ? "Plugins (1 needs attention)"
                                    : fmt::format("Plugins ({} need attention)", plugins);
    labels.pause = paused ? "Resume uploads" : "Pause uploads";
    labels.updates = "Check for updates";
    labels.autostart = "Start at login";
    labels.exit = "Exit Velmora";
    return labels;
  }
  const std::string_view t = *tag;
  labels.open = i18n::tray_text(t, "open");
  labels.jobs = rendering == 0 ? i18n::tray_text(t, "jobs") : tray_text_with_count(t, "jobs_rendering", rendering);
  labels.plugins = plugins == 0   ? i18n::tray_text(t, "plugins")
                   : plugins == 1 ? i18n::tray_text(t, "plugins_one")
                                  : tray_text_with_count(t, "plugins_many", plugins);
  labels.pause = i18n::tray_text(t, paused ? "resume" : "pause");
  labels.updates = i18n::tray_text(t, "updates");
  labels.autostart = i18n::tray_text(t, "autostart_other");
  labels.exit = i18n::tray_text(t, "exit_other");
  return labels;
}

// The ids given here are what `handle_tray_menu_event` compares and what `refresh_tray` uses to
// address an item, so the three must agree. Only pause and autostart are check items.
std::vector<platform::TrayEntry> tray_entries(const TrayLabels& labels, bool paused, bool autostart) {
  using platform::TrayEntryKind;
  auto entry = [](std::string_view id, TrayEntryKind kind, const std::string& text, bool checked = false) {
    return platform::TrayEntry{std::string(id), kind, text, checked};
  };
  const platform::TrayEntry separator{{}, TrayEntryKind::Separator, {}, false};
  return {
      entry(item::open, TrayEntryKind::Item, labels.open),
      separator,
      entry(item::jobs, TrayEntryKind::Item, labels.jobs),
      entry(item::plugins, TrayEntryKind::Item, labels.plugins),
      separator,
      entry(item::pause, TrayEntryKind::Check, labels.pause, paused),
      entry(item::updates, TrayEntryKind::Item, labels.updates),
      entry(item::autostart, TrayEntryKind::Check, labels.autostart, autostart),
      separator,
      entry(item::exit, TrayEntryKind::Item, labels.exit),
  };
}

bool launched_hidden(std::span<const std::string> args) {
  return std::ranges::find(args, std::string_view("--hidden")) != args.end();
}

// ---- Transfers census ----

nlohmann::ordered_json TransfersCensus::to_json() const {
  nlohmann::ordered_json out;
  out["plugin"] = plugin;
  out["ups"] = ups;
  out["downs"] = downs;
  out["autos"] = autos;
  return out;
}

// Sorts the cancel keys into downloads and the rest. With upload keys {"a"} and cancel keys {"a",
// "d1", "autodl-7", "resume:x"}, "a" is skipped as an upload and "resume:x" by its prefix, leaving
// ups 1, downs 2 and autos 1. Automatic downloads are thus counted within `downs` as well.
TransfersCensus census_from_snapshot(const CensusSnapshot& snapshot) {
  constexpr std::string_view kResume = "resume:";
  constexpr std::string_view kAuto = "autodl-";
  TransfersCensus census;
  for (const auto& key : snapshot.cancel_keys) {
    // A binary search, so `upload_keys` must arrive sorted; on an unsorted list uploads could be
    // missed and counted as downloads.
    if (std::ranges::binary_search(snapshot.upload_keys, key)) continue;
    if (key.starts_with(kResume)) continue;
    ++census.downs;
    if (key.starts_with(kAuto)) ++census.autos;
  }
  census.ups = snapshot.upload_keys.size();
  for (const auto& submission : snapshot.submissions) {
    // Only submissions still uploading or being created count. Names are not merged, so two
    // submissions of one scene appear twice.
    if (submission.state == "uploading" || submission.state == "creating") census.plugin.push_back(submission.scene_name);
  }
  return census;
}

namespace {

std::vector<std::string> upload_keys(AppContext& ctx) {
  std::vector<std::string> keys;
  for (auto& [job_id, event] : ctx.running_uploads->list()) keys.push_back(job_id);
  // `census_from_snapshot` searches this list by halves and depends on this order.
  std::ranges::sort(keys);
  return keys;
}

std::vector<SubmissionEntry> submissions(const ipc::StateRegistry& states) {
  auto source = states.get<SubmissionCensusSource>();
  // Without a registered source the census simply holds no submissions.
  if (!source || !source->snapshot) return {};
  return source->snapshot();
}

}  // namespace

// The census for the exit guard, which needs its answer before it returns. It tries the cancels
// map at most five times with a 1 ms sleep after each miss, so a busy map delays the event loop by
// milliseconds rather than holding it.
CensusSnapshot take_transfers_census(const ipc::StateRegistry& states) {
  CensusSnapshot snapshot;
  auto ctx = states.get<AppContext>();
  if (!ctx) return snapshot;
  snapshot.upload_keys = upload_keys(*ctx);
  bool read = false;
  for (int attempt = 0; attempt < 5 && !read; ++attempt) {
    if (auto ids = ctx->cancels->try_engine_ids()) {
      snapshot.cancel_keys = std::move(*ids);
      read = true;
    } else {
      // The event-loop thread is blocked on purpose: it must never yield to an await here.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!read) LC_WARN(log::Fields{}, "quit census: cancels map busy after 5 tries — downloads counted as 0");
  snapshot.submissions = submissions(states);
  return snapshot;
}

// Same snapshot for callers that can await: it retries without limit, yielding between tries, so a
// busy map never reads as no downloads. `states` is held by reference and must outlive the task.
Task<CensusSnapshot> take_transfers_census_waiting(const ipc::StateRegistry& states) {
  CensusSnapshot snapshot;
  auto ctx = states.get<AppContext>();
  if (!ctx) co_return snapshot;
  snapshot.upload_keys = upload_keys(*ctx);
  for (;;) {
    if (auto ids = ctx->cancels->try_engine_ids()) {
      snapshot.cancel_keys = std::move(*ids);
      break;
    }
    co_await sleep_for(std::chrono::milliseconds(1));
  }
  snapshot.submissions = submissions(states);
  co_return snapshot;
}

// ---- Tray refresh ----

Task<void> refresh_tray(std::shared_ptr<LifecycleApp> app) {
  // The grant is a local that lives to the end of the coroutine, covering both the reads and the
  // tray writes, so that an older reading is not written over a newer one. Without a grant the
  // refresh ends and changes nothing.
  auto grant = co_await app->tray_refresh_lock->acquire(1);
  if (!grant) co_return;
  auto ctx = app->states->get<AppContext>();
  if (!ctx) co_return;

  std::uint64_t deferred = 0;
  // A failed read leaves the count at 0 instead of stopping the refresh.
  if (auto rows = co_await ctx->dcc->pending_deferred()) deferred = rows->size();
  const std::uint64_t rendering = co_await rendering_count(*ctx);
  const bool paused = ctx->pause_all->is_paused();
  auto tag = co_await i18n::current_ui_locale(*ctx->settings, machine(*app));
  std::uint64_t attention = 0;
  if (auto hook = app->states->get<PluginAttention>(); hook && hook->read) attention = hook->read();
  // The larger of the two counts, not their sum: 2 needing attention and 3 deferred give 3.
  const std::uint64_t plugin_count = std::max(attention, deferred);
  const TrayLabels labels = tray_labels(tag, rendering, plugin_count, paused);

  // Set before the tray is looked up, so the badge stays current even when no tray could be built.
  // Zero clears it rather than showing a 0.
  app->shell->set_badge(plugin_count > 0 ? std::optional<std::uint64_t>(plugin_count) : std::nullopt);

  auto state = app->states->get<QuitAskState>();
  if (!state) co_return;
  std::shared_ptr<platform::Tray> tray;
  bool language_changed = false;
  {
    // The pointer is copied out and the block contains no `co_await`, so neither mutex is held
    // across a suspension or during the tray calls below.
    std::lock_guard items(state->tray_items_mu);
    std::lock_guard locale(state->tray_locale_mu);
    // The last language is remembered because four of the texts depend on nothing else; they are
    // rewritten only when it changes, while those with counts or state are written every time.
    language_changed = state->tray_locale != tag;
    state->tray_locale = tag;
    tray = state->tray_items;
  }
  const bool autostart = autostart_enabled(*app);
  if (!tray) co_return;
  // Each change is applied on its own; one that fails leaves the others to be made.
  if (language_changed) {
    (void)tray->set_text(item::open, labels.open);
    (void)tray->set_text(item::updates, labels.updates);
    (void)tray->set_text(item::autostart, labels.autostart);
    (void)tray->set_text(item::exit, labels.exit);
  }
  (void)tray->set_text(item::jobs, labels.jobs);
  (void)tray->set_text(item::plugins, labels.plugins);
  (void)tray->set_text(item::pause, labels.pause);
  (void)tray->set_checked(item::pause, paused);
  (void)tray->set_checked(item::autostart, autostart);
}

void spawn_refresh_tray(const std::shared_ptr<LifecycleApp>& app) {
  // The coroutine takes its own shared pointer, so the app stays alive until the detached refresh
  // has finished.
  asio::co_spawn(app->executor, refresh_tray(app), asio::detached);
}

// ---- Clicks ----

void handle_tray_menu_event(const std::shared_ptr<LifecycleApp>& app, const std::string& id) {
  platform::Shell& shell = *app->shell;
  if (id == item::open) {
    shell.show_main_window();
  } else if (id == item::jobs || id == item::plugins) {
    // The window is brought up before the emit, so the page the person asked for is in view.
    shell.show_main_window();
    shell.emit("lifecycle-navigate", id == item::jobs ? "/jobs" : "/dcc-setup");
  } else if (id == item::updates) {
    shell.show_main_window();
    shell.emit("lifecycle-check-updates", nullptr);
  } else if (id == item::hide) {
    shell.hide_main_window();
  } else if (id == item::exit) {
    // Does not quit directly: the request passes through the exit guard, which may hold it while
    // transfers run.
    shell.request_exit(0);
  } else if (id == item::pause) {
    auto ctx = app->states->get<AppContext>();
    if (!ctx) return;
    const bool now = ctx->pause_all->toggle();
    LC_INFO(log::fields("paused", now), "transfers pause toggled from the tray");
    shell.emit("lifecycle-paused", now);
    spawn_refresh_tray(app);
  } else if (id == item::autostart) {
    if (app->autostart) {
      auto enabled = app->autostart->is_enabled();
      // Goes by the facility's present state, not by the item's check mark. A failed query counts
      // as off, so the click then tries to enable.
      const Status changed = enabled && *enabled ? app->autostart->disable() : app->autostart->enable();
      if (!changed) LC_WARN(log::fields("error", changed.error().chain()), "autostart toggle failed");
    }
    // Runs after a failed toggle too, so the check mark is set back to what the facility reports.
    spawn_refresh_tray(app);
  }
}

// ---- Quit guard ----

platform::MessageDialog quit_dialog_texts(const std::optional<std::string>& tag, std::uint64_t count) {
  // Without a language tag the texts are English; in both branches a count of 1 has its own
  // sentence.
  if (!tag) {
    return {"Quit Velmora?",
            count == 1 ? "1 transfer in progress — quitting will lose it. Quit anyway?"
                       : fmt::format("{} transfers in progress — quitting will lose them. Quit anyway?", count),
            "Quit anyway", "Keep running"};
  }
  return {i18n::tray_text(*tag, "quit_title"),
          count == 1 ? i18n::tray_text(*tag, "quit_text_one") : tray_text_with_count(*tag, "quit_text_many", count),
          i18n::tray_text(*tag, "quit_anyway"), i18n::tray_text(*tag, "keep_running")};
}

void show_quit_dialog(const std::shared_ptr<LifecycleApp>& app, const std::optional<std::string>& tag,
                      std::uint64_t count) {
  // The shell keeps the callback for as long as the dialog is open; a weak pointer keeps that from
  // extending the app's life, and an answer that arrives after the app is gone does nothing.
  std::weak_ptr<LifecycleApp> weak = app;
  app->shell->show_message_dialog(quit_dialog_texts(tag, count), [weak](platform::DialogAnswer answer) {
    auto app = weak.lock();
    if (!app || answer != platform::DialogAnswer::Ok) return;
    // A dialog raised for an older ask still quits: it is the person's answer, whatever was asked since.
    if (auto state = app->states->get<QuitAskState>()) state->confirmed.exchange(true);
    // `confirmed` is set before this call because the request runs the guard again, and with
    // transfers still in flight only that flag lets it pass.
    app->shell->request_exit(0);
  });
}

// Returns true to hold the exit while a question is open and false to let it go on. A restart, a
// missing state, no transfers in flight or an earlier confirmation all pass without asking.
bool on_exit_request(const std::shared_ptr<LifecycleApp>& app, int exit_code) {
  if (exit_code == platform::Shell::kRestartExitCode) return false;
  auto state = app->states->get<QuitAskState>();
  if (!state) return false;
  const std::uint64_t n = census_from_snapshot(take_transfers_census(*app->states)).in_flight();
  if (n == 0 || state->confirmed.load()) return false;
  app->shell->show_main_window();
  LC_INFO(log::fields("in_flight", n), "quit requested with transfers in flight — asking");
  auto tag = state->locale();
  // With no language stored for the tray the webview is not asked at all; the native dialog opens
  // at once with its English texts.
  if (!tag) {
    show_quit_dialog(app, std::nullopt, n);
    return true;
  }
  // `fetch_add` gives the old value, so adding 1 yields this ask's own number: a counter at 4
  // makes this ask 5. Raising it also makes every earlier ask stale.
  const std::uint64_t seq = state->ask_seq.fetch_add(1) + 1;
  // The webview gets a fresh census, while `n` from the first one stays the count for the native
  // dialog.
  const TransfersCensus census = census_from_snapshot(take_transfers_census(*app->states));
  nlohmann::ordered_json payload;
  payload["seq"] = seq;
  payload["census"] = census.to_json();
  try {
    app->shell->emit("lifecycle-quit-ask", payload);
  } catch (const std::exception& e) {
    LC_WARN(log::fields("error", e.what()), "quit ask: emit failed — native dialog");
    show_quit_dialog(app, tag, n);
    return true;
  }
  // Started only once the emit went through; on the failure path the dialog is already open and a
  // timer would raise a second one.
  asio::co_spawn(app->executor, quit_ask_timeout(app, seq, tag, n), asio::detached);
  return true;
}

void quit_ask_expired(const std::shared_ptr<LifecycleApp>& app, std::uint64_t seq,
                      const std::optional<std::string>& tag, std::uint64_t count) {
  auto state = app->states->get<QuitAskState>();
  if (!state) return;
  // The dialog opens only if this ask is unacknowledged and still the latest. If ask 3 was
  // acknowledged nothing happens; if ask 4 was made meanwhile, the timer of ask 3 stays quiet and
  // that of ask 4 decides.
  if (state->acked_seq.load() < seq && state->ask_seq.load() == seq) {
    LC_WARN(log::fields("seq", seq), "quit ask: the webview did not answer — native dialog");
    // The timer runs on the runtime's executor, so the dialog is handed over to the shell instead
    // of being opened from here.
    app->shell->post([app, tag, count] { show_quit_dialog(app, tag, count); });
  }
}

// Raises the acknowledged number and never lowers it. The value is capped at the latest ask, so
// with ask 5 open an acknowledgement of 9 counts as 5 and cannot silence asks still to come; a
// late 3 after 5 changes nothing.
void lifecycle_quit_ack(QuitAskState& state, std::uint64_t seq) {
  const std::uint64_t v = std::min(seq, state.ask_seq.load());
  std::uint64_t current = state.acked_seq.load();
  // A failed exchange reloads `current`, so each round tests again whether `v` is still larger and
  // stops once another thread has stored as much.
  while (v > current && !state.acked_seq.compare_exchange_weak(current, v)) {
  }
}

CmdResult<nlohmann::json> lifecycle_quit_confirm(QuitAskState& state, LifecycleApp& app, std::uint64_t seq) {
  // Only the latest ask can be confirmed from the webview, unlike the native dialog, whose answer
  // holds for any ask. Number 0 is refused outright, so a confirmation before any ask has been
  // made cannot pass.
  if (seq == 0 || seq != state.ask_seq.load()) {
    return tl::unexpected(CmdError::from_literal("lifecycle.stale-quit", "a newer quit ask is open"));
  }
  // Must come before the exit request, which runs the guard that reads this flag.
  state.confirmed.exchange(true);
  app.shell->request_exit(0);
  return nlohmann::json(nullptr);
}

// ---- Set-up ----

void setup_lifecycle(const std::shared_ptr<LifecycleApp>& app, bool hidden) {
  // Runs on a thread outside the runtime, since `wait_on` blocks until the runtime has finished
  // the task. Without an `AppContext` it still builds a tray, with default settings, English texts
  // and uploads shown as not paused.
  platform::Shell& shell = *app->shell;
  auto ctx = app->states->get<AppContext>();
  const auto& ex = app->executor;

  // 1. Settings; unreadable ones are the defaults.
  state::AppSettings settings;
  if (ctx) {
    if (auto loaded = wait_on(ex, state::AppSettings::load(*ctx->settings)); loaded && *loaded) settings = **loaded;
  }

  // 2. The first-run registration, once per settings database whatever the facility says.
  if (ctx && !settings.autostart_seeded && app->autostart) {
    if (auto enabled = app->autostart->enable(); enabled) {
      LC_INFO(log::Fields{}, "autostart enabled (first-run seed, launches --hidden)");
    } else {
      LC_WARN(log::fields("error", enabled.error().chain()),
              "autostart seed failed — the Preferences toggle can retry");
    }
    auto stored = wait_on(ex, ctx->settings->set_bool(std::string(state::setting_key::autostart_seeded), true));
    // Two ways to fail: an empty `stored` means the task threw, a filled one may hold the settings
    // store's error. Either way set-up goes on, and since the marker was not recorded, the next
    // start may seed again.
    if (!stored || !*stored) {
      LC_WARN(log::fields("error", stored ? stored->error().chain() : std::string("the write did not finish")),
              "could not persist the autostart seed marker");
    }
  }

  // 3.–6. The tray's first texts: no counts until the first refresh.
  const bool autostart = autostart_enabled(*app);
  const bool paused = ctx && ctx->pause_all->is_paused();
  std::optional<std::string> tag;
  if (ctx) {
    if (auto current = wait_on(ex, i18n::current_ui_locale(*ctx->settings, machine(*app)))) tag = *current;
  }
  const TrayLabels labels = tray_labels(tag, 0, 0, paused);

  // 7. The tray; without one the client runs on.
  std::shared_ptr<platform::Tray> tray;
  {
    auto icon = decode_png_rgba(tray_icon_png());
    // A placeholder, as the result type needs a value; both branches below replace it.
    Result<std::shared_ptr<platform::Tray>> built = fail("no icon");
    if (icon) {
      // Alters the decoded pixels in place, so it has to run before they are moved into the spec.
      draw_for_dark_panel(*icon);
      platform::TraySpec spec{std::string(kTrayId), std::string(kTrayTooltip), tray_entries(labels, paused, autostart),
                              std::move(icon->rgba), icon->width, icon->height};
      built = shell.build_tray(spec);
    } else {
      built = tl::unexpected(std::move(icon.error()));
    }
    if (built) tray = *built;
    else LC_ERROR(log::fields("error", built.error().chain()), "tray icon could not be built — running without a tray");
  }

  // 8. The lifecycle state.
  auto state = std::make_shared<QuitAskState>();
  // The same tag the first labels were made with, so the first refresh rewrites the fixed texts
  // only if the language has changed since.
  state->tray_locale = tag;
  state->tray_items = tray;
  state->close_hides.store(settings.close_hides);
  state->first_close_toast_shown.store(settings.first_close_toast_shown);
  // Registered before the handlers below are installed: without this state the exit guard lets
  // every exit pass, and a refresh stops before it reaches the tray.
  if (!app->states->get<QuitAskState>()) app->states->manage<QuitAskState>(state);

  // 9. Every click, tray items and window accelerators alike; the exit guard for every end of the loop.
  std::weak_ptr<LifecycleApp> weak = app;
  // The shell keeps both handlers, so they hold the app weakly and do not keep it alive.
  shell.set_menu_handler([weak](const std::string& id) {
    if (auto a = weak.lock()) handle_tray_menu_event(a, id);
  });
  shell.set_exit_guard([weak](int code) {
    auto a = weak.lock();
    // Once the app is gone there is nothing left to guard, and false lets the exit proceed.
    return a && on_exit_request(a, code);
  });

  // 10. There is no menu bar here: Ctrl+Q and Ctrl+W are the window's own accelerators (set by the window shell),
  // which reach the handler above as "lifecycle.exit" and "lifecycle.hide".

  // 11. First appearance.
  if (hidden) {
    LC_INFO(log::Fields{}, "launched --hidden: window stays hidden (tray/menu-bar only)");
    shell.hide_main_window();
  } else {
    shell.show_main_window();
    shell.focus_main_window();
  }

  // 12., 13. The loops, for the life of the process.
  asio::co_spawn(ex, tray_refresh_loop(app), asio::detached);
  asio::co_spawn(ex, auto_manage_interval_loop(app), asio::detached);
}

}  // namespace vlx::lifecycle
