/*
 * Keeps the DCC plug-ins installed, updated and repaired, one run after another. Requests enter
 * through `spawn_auto_manage` or `dcc_auto_manage_run` and meet in `handle_auto_manage_request`,
 * which either starts a run or parks the request in the mutex-guarded `AutoManageState` for the
 * loop already going. A run recovers unfinished work, turns the installation views into plan rows,
 * carries out the plan, then reads the views again for its report. Planning, counting and
 * summarising are plain functions over those rows and the report, so their rules can be checked
 * without a disk or a service.
 */
#include "dcc/auto_manage.hpp"

#include <exception>
#include <utility>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dcc/detect/kind.hpp"
#include "dcc/detect/readback.hpp"
#include "dcc/detect/scan.hpp"
#include "dcc/install/operations.hpp"
#include "dcc/install/recovery.hpp"
#include "dcc/install/target.hpp"
#include "dcc/install_cmd.hpp"
#include "dcc/manage/state_reporter.hpp"
#include "lifecycle/lifecycle.hpp"
#include "log.hpp"
#include "platform/shell.hpp"
#include "state/app_settings.hpp"

namespace vlx::dcc {

namespace {

// The lookup from a token walks this list, so a trigger left out here could be named but not
// parsed back.
constexpr AutoManageTrigger kAllTriggers[] = {AutoManageTrigger::AppStart,  AutoManageTrigger::Interval,
                                              AutoManageTrigger::AfterScan, AutoManageTrigger::ToggleOn,
                                              AutoManageTrigger::UpdateAll, AutoManageTrigger::Remanage};

// Without a registered shell the event is dropped, so a run goes the same way with no window to
// tell.
void emit(const ipc::StateRegistry& states, std::string_view event, const nlohmann::ordered_json& payload) {
  auto shell = states.get<platform::Shell>();
  if (!shell) return;
  try {
    shell->emit(event, payload);
  } catch (...) {
    // A window that cannot be told changes nothing of the run.
  }
}

std::string label_of(DccKind kind, const std::string& version) {
  return fmt::format("{} {}", dcc_display_name(kind), version);
}

std::string joined(const std::vector<std::string>& labels) { return fmt::format("{}", fmt::join(labels, ", ")); }

// The answer of a run that could not go on. `run_failed` makes the request loop keep the old
// attention count, and since `summarise` is not called, no toast is composed for it.
AutoManageReport failure_report(AutoManageTrigger trigger, const Error& error) {
  const std::string text = error.chain();
  VLX_WARN_F(log::fields("error", text, "t", auto_manage_trigger_token(trigger)), "auto-manage run failed");
  AutoManageReport report;
  report.trigger = trigger;
  report.failed.emplace_back("auto-manage", text);
  report.run_failed = true;
  return report;
}

// Whether a sign-in exists: a stored access token, else one the API client holds in memory.
Task<bool> signed_in(AppContext& ctx) {
  // The store is captured by value because the lambda is handed to the keychain call. A missing
  // store reads as "no token", not as an error.
  auto load = [store = ctx.api.token_store()]() -> Result<std::optional<std::string>> {
    if (!store) return std::optional<std::string>{};
    return store->load_access();
  };
  auto stored = co_await ctx.api.keychain(std::move(load));
  // An empty stored token counts as none. A failed read does not settle the question either: both
  // fall through to the session in memory.
  if (stored && *stored && !(*stored)->empty()) co_return true;
  co_return ctx.api.has_cached_session();
}

// The recovery step on a blocking thread that drives it: (recovered, finished).
Task<Result<std::pair<std::uint64_t, std::uint64_t>>> recovery_step(AppContext& ctx, bool apply_deferred) {
  asio::thread_pool& pool = ctx.api.blocking_pool();
  auto start = [env = deferred_env(ctx, pool), apply_deferred] { return recover_and_finish(env, apply_deferred); };
  co_return co_await drive_on_blocking(pool, "auto-manage recovery task", std::move(start));
}

Task<Result<std::vector<state::InstallationView>>> views_of(AppContext& ctx) {
  auto views = co_await list_installation_views(ctx);
  if (!views) co_return fail(fmt::format("{}: {}", views.error().code, views.error().message));
  co_return std::move(*views);
}

// The tokens of the rows' known DCCs whose process runs; none when the listing could not be made.
Task<std::set<std::string>> running_of(AppContext& ctx, const std::vector<PlanRow>& rows) {
  const RunningQuery query = running_query(rows);
  // With nothing to look for or no process list, the blocking job is not started at all.
  if (query.empty() || !ctx.processes) co_return std::set<std::string>{};
  auto look = [processes = ctx.processes, query] { return running_dccs(*processes, query); };
  try {
    // An exception from the listing ends in the empty set below, so the plan then treats no DCC as
    // running.
    co_return co_await spawn_blocking(ctx.api.blocking_pool(), std::move(look));
  } catch (...) {
  }
  co_return std::set<std::string>{};
}

// The steps of one run, in an order that matters: recovery comes first so that the plan is made
// from what it left behind, and the final views come last so that the report shows the outcome. An
// error in the settings, the recovery or the views turns the whole run into a failure report; an
// error on a single plug-in is only listed.
Task<AutoManageReport> run_steps(AppContext& ctx, AutoManageRequest request, bool intro_pending) {
  const AutoManageTrigger trigger = request.trigger;
  auto settings = co_await state::AppSettings::load(*ctx.settings);
  if (!settings) co_return failure_report(trigger, settings.error());
  AutoManageReport report;
  report.trigger = trigger;
  report.enabled = settings->auto_manage_plugins;
  const bool signed_in_now = co_await signed_in(ctx);

  // Recovery runs even with the setting off or nobody signed in. Update all passes false for the
  // deferred work, in line with `plan_auto_manage`, which plans no finish for it either.
  auto recovery = co_await recovery_step(ctx, trigger != AutoManageTrigger::UpdateAll);
  if (!recovery) co_return failure_report(trigger, recovery.error());
  report.recovered = recovery->first;
  report.finished = recovery->second;

  // Update all and Remanage are explicit requests, so they plan without the setting or a sign-in.
  // The other triggers need both.
  if ((report.enabled && signed_in_now) || trigger == AutoManageTrigger::UpdateAll ||
      trigger == AutoManageTrigger::Remanage) {
    auto views = co_await views_of(ctx);
    if (!views) co_return failure_report(trigger, views.error());
    std::vector<PlanRow> rows = plan_rows_from_views(*views);
    // Narrows the run to one DCC and version. The install path is not compared, so two
    // installations of the same version both stay in; without a row everything is planned.
    if (trigger == AutoManageTrigger::Remanage && request.row) {
      std::erase_if(rows, [&](const PlanRow& r) { return r.dcc != request.row->dcc || r.version != request.row->version; });
    }
    const auto running = co_await running_of(ctx, rows);
    const auto plan = plan_auto_manage(rows, running, trigger == AutoManageTrigger::UpdateAll);
    // Finish entries are not work of this loop, so a plan of Install, Update and Finish counts as
    // 2 planned.
    for (const auto& entry : plan) {
      if (entry.action != PlanAction::Finish) ++report.planned;
    }
    // A non-owning pointer, its deleter doing nothing. `announced_run` holds the owning one until
    // this coroutine has ended, so `env` must not be kept beyond the run.
    const PluginOpsEnv env{.ctx = std::shared_ptr<AppContext>(&ctx, [](AppContext*) {}),
                           .blocking = &ctx.api.blocking_pool()};
    for (const auto& entry : plan) {
      const auto kind = dcc_from_token(entry.dcc);
      if (!kind) continue;
      std::string label = label_of(*kind, entry.version);
      switch (entry.action) {
        case PlanAction::Install:
        case PlanAction::Update: {
          // The value tells how a success ended: true means deferred, false means installed now.
          // An error is noted against the label and the loop goes on to the next entry.
          auto done = co_await install_plugin(env, *kind, entry.version, false);
          if (!done) {
            report.failed.emplace_back(std::move(label), done.error().message);
          } else if (*done) {
            report.deferred.push_back(std::move(label));
          } else {
            report.installed.push_back(std::move(label));
          }
          break;
        }
        case PlanAction::Repair: {
          auto done = co_await repair_plugin(env, *kind, entry.version);
          if (!done) {
            report.failed.emplace_back(std::move(label), done.error().message);
          } else {
            report.repaired.push_back(std::move(label));
          }
          break;
        }
        // Nothing to carry out here: `recovery_step` above is what finishes deferred installs.
        case PlanAction::Finish:
          break;
      }
    }
  }

  // Read again rather than reused, because the actions above may have changed states, and because
  // a run that planned nothing has no views yet.
  auto final_views = co_await views_of(ctx);
  if (!final_views) co_return failure_report(trigger, final_views.error());
  // The snapshot goes in a task of its own; what becomes of it is not this run's.
  co_await report_plugin_states(ctx, *final_views);
  // Counts all rows again, also for a Remanage run that was narrowed to one, since the tray shows
  // the total.
  report.attention = attention_count(plan_rows_from_views(*final_views), ctx.settings->ui_v2_cached_on());
  report.intro = intro_pending && report.enabled && signed_in_now;
  // Must follow every field it reads: the lists, `finished` and `intro`.
  summarise(report);
  co_return report;
}

// One run, announced before and reported after.
Task<AutoManageReport> announced_run(std::shared_ptr<const ipc::StateRegistry> states, std::shared_ptr<AppContext> ctx,
                                     AutoManageRequest request, bool intro_pending) {
  // The payload is the bare trigger token, a JSON string and not an object.
  emit(*states, "auto-manage-run-start", nlohmann::ordered_json(auto_manage_trigger_token(request.trigger)));
  AutoManageReport report = co_await run_steps(*ctx, std::move(request), intro_pending);
  VLX_INFO_F(log::fields("r.trigger", auto_manage_trigger_token(report.trigger.value_or(AutoManageTrigger::AppStart)),
                         "planned", report.planned, "installed", report.installed.size(), "deferred",
                         report.deferred.size(), "repaired", report.repaired.size(), "finished", report.finished,
                         "recovered", report.recovered, "failed", report.failed.size(), "attention", report.attention,
                         "intro", report.intro),
             "auto-manage run");
  // A failure report is emitted like any other, so listeners that saw the start also learn that
  // the run ended.
  emit(*states, "auto-manage-run", to_json(report));
  co_return report;
}

}  // namespace

// The switch has no default, which lets a compiler warn about a new trigger without a token. The
// last return is reached only by a value outside the enum.
std::string_view auto_manage_trigger_token(AutoManageTrigger trigger) {
  switch (trigger) {
    case AutoManageTrigger::AppStart:
      return "app_start";
    case AutoManageTrigger::Interval:
      return "interval";
    case AutoManageTrigger::AfterScan:
      return "after_scan";
    case AutoManageTrigger::ToggleOn:
      return "toggle_on";
    case AutoManageTrigger::UpdateAll:
      return "update_all";
    case AutoManageTrigger::Remanage:
      return "remanage";
  }
  return "app_start";
}

// Compares against `auto_manage_trigger_token` itself, so both directions share one spelling. An
// unknown token gives no value.
std::optional<AutoManageTrigger> auto_manage_trigger_from_token(std::string_view token) {
  for (const auto trigger : kAllTriggers) {
    if (auto_manage_trigger_token(trigger) == token) return trigger;
  }
  return std::nullopt;
}

// The report as the front end gets it, with keys in the order they are set here. Failures become
// [label, message] pairs, and an absent trigger or toast is written as null rather than left out.
// `run_failed` is not part of it.
nlohmann::ordered_json to_json(const AutoManageReport& report) {
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const auto& [label, message] : report.failed) failed.push_back(nlohmann::ordered_json::array({label, message}));
  nlohmann::ordered_json notes = nlohmann::ordered_json::array();
  for (const auto& note : report.notes) notes.push_back({{"code", note.code}, {"params", note.params}});
  nlohmann::ordered_json j;
  j["trigger"] = report.trigger ? nlohmann::ordered_json(auto_manage_trigger_token(*report.trigger)) : nullptr;
  j["enabled"] = report.enabled;
  j["planned"] = report.planned;
  j["installed"] = report.installed;
  j["deferred"] = report.deferred;
  j["repaired"] = report.repaired;
  j["finished"] = report.finished;
  j["recovered"] = report.recovered;
  j["failed"] = std::move(failed);
  j["attention"] = report.attention;
  j["intro"] = report.intro;
  j["toast"] = report.toast ? nlohmann::ordered_json(*report.toast) : nullptr;
  j["notes"] = std::move(notes);
  return j;
}

// Keeps the order of the views, which decides the row that acts for a folder shared by several.
std::vector<PlanRow> plan_rows_from_views(const std::vector<state::InstallationView>& views) {
  std::vector<PlanRow> rows;
  rows.reserve(views.size());
  for (const auto& view : views) {
    rows.push_back(PlanRow{.dcc = view.installation.dcc,
                           .version = view.installation.version,
                           .plugin_dir = view.plugin.plugin_dir,
                           .installable = view.plugin.installable,
                           .managed = view.plugin.managed,
                           .supported = view.installation.is_supported,
                           .latest_known = view.plugin.latest_version.has_value(),
                           .state = view.plugin.state});
  }
  return rows;
}

// Picks at most one action per row and one per plug-in folder, without touching anything.
// Unsupported, unmanaged and non-installable rows are passed over before their state is looked at.
std::vector<PlanEntry> plan_auto_manage(const std::vector<PlanRow>& rows, const std::set<std::string>& running,
                                        bool update_all) {
  using state::PluginStatus;
  std::vector<PlanEntry> plan;
  std::set<std::string> claimed;
  for (const auto& row : rows) {
    if (!row.supported || !row.managed || !row.installable) continue;
    std::optional<PlanAction> action;
    switch (row.state) {
      case PluginStatus::UpdateAvailable:
        // Without a known latest version there is nothing to fetch, so the row waits for a later
        // run. The same holds for a first install.
        if (row.latest_known) action = PlanAction::Update;
        break;
      case PluginStatus::NotInstalled:
        if (row.latest_known) action = PlanAction::Install;
        break;
      case PluginStatus::WaitingRestart:
        // A waiting install can be finished only once the DCC is closed, and Update all leaves it
        // alone.
        if (!update_all && !running.contains(row.dcc)) action = PlanAction::Finish;
        break;
      case PluginStatus::NeedsRepair:
        if (!update_all) action = PlanAction::Repair;
        break;
      case PluginStatus::UpToDate:
      case PluginStatus::Unsupported:
      case PluginStatus::Unmanaged:
        break;
    }
    if (!action) continue;
    // Rows sharing a folder would repeat the same work in it. If versions 2023 and 2024 share one
    // and both need an update, only the first is planned. The check comes after the action is
    // known, so an up-to-date row does not claim the folder from one that needs work; a row
    // without a folder is not compared.
    if (row.plugin_dir && !claimed.insert(*row.plugin_dir).second) continue;
    plan.push_back(PlanEntry{row.dcc, row.version, *action});
  }
  return plan;
}

// Counts rows waiting for an update, a restart or a repair, managed or not. With three such rows,
// two of them in one folder, the count is 3 by row and 2 by folder.
std::uint64_t attention_count(const std::vector<PlanRow>& rows, bool by_folder) {
  using state::PluginStatus;
  std::uint64_t count = 0;
  std::set<std::string> folders;
  for (const auto& row : rows) {
    if (row.state != PluginStatus::UpdateAvailable && row.state != PluginStatus::WaitingRestart &&
        row.state != PluginStatus::NeedsRepair) {
      continue;
    }
    if (by_folder && row.plugin_dir && !folders.insert(*row.plugin_dir).second) continue;
    ++count;
  }
  return count;
}

// Writes each outcome twice: as an English line for the toast and as a coded note with parameters.
// A new kind of outcome needs both. With nothing to tell, the toast is absent instead of empty.
void summarise(AutoManageReport& report) {
  std::vector<std::string> lines;
  std::vector<CodedNote> notes;
  const auto list = [](const std::vector<std::string>& labels) {
    return nlohmann::json{{"list", labels}};
  };
  if (report.intro) {
    lines.emplace_back(
        "Velmora now keeps your Velmora plugins installed and up to date automatically \u2014 turn this off under "
        "Preferences.");
    notes.push_back({"plugins.auto_manage_intro", nlohmann::json::object()});
  }
  if (!report.installed.empty()) {
    lines.push_back(fmt::format("Plugins updated: {} \u2014 restart them to see the Velmora menu", joined(report.installed)));
    notes.push_back({"plugins.updated", list(report.installed)});
  }
  if (!report.deferred.empty()) {
    lines.push_back(fmt::format("Plugins downloaded for {} \u2014 close them; they finish on their own next time "
                                "Velmora starts, or click Finish now on the PLUGIN tab",
                                joined(report.deferred)));
    notes.push_back({"plugins.deferred", list(report.deferred)});
  }
  if (!report.repaired.empty()) {
    lines.push_back(fmt::format("Plugins repaired: {}", joined(report.repaired)));
    notes.push_back({"plugins.repaired", list(report.repaired)});
  }
  if (report.finished > 0) {
    // One finished install reads "1 plugin finished installing", two read "2 plugins finished
    // installing".
    lines.push_back(fmt::format("{} plugin{} finished installing", report.finished, report.finished == 1 ? "" : "s"));
    notes.push_back({"plugins.finished", nlohmann::json{{"n", report.finished}}});
  }
  if (!report.failed.empty()) {
    std::vector<std::string> labels;
    // The toast names only the labels; the messages stay in `report.failed`.
    for (const auto& [label, message] : report.failed) labels.push_back(label);
    lines.push_back(fmt::format("Could not update {} \u2014 see the PLUGIN tab", joined(labels)));
    notes.push_back({"plugins.failed", list(labels)});
  }
  report.toast = lines.empty() ? std::nullopt
                               : std::optional<std::string>(fmt::format("{}", fmt::join(lines, " \u00b7 ")));
  report.notes = std::move(notes);
}

// A single run without the queue: it neither looks at nor sets `running`, and leaves the stored
// attention count alone. `handle_auto_manage_request` adds all of that.
Task<AutoManageReport> run_auto_manage(std::shared_ptr<const ipc::StateRegistry> states,
                                       std::shared_ptr<AppContext> ctx, AutoManageRequest request,
                                       bool intro_pending) {
  co_return co_await announced_run(std::move(states), std::move(ctx), std::move(request), intro_pending);
}

// Starts a run, or parks the request when one is going. The caller that started gets a report for
// its own run and for every parked one that followed; a parked caller gets an empty list at once,
// as does one whose registry lacks the state or the context.
Task<std::vector<AutoManageReport>> handle_auto_manage_request(std::shared_ptr<const ipc::StateRegistry> states,
                                                               AutoManageRequest request) {
  std::vector<AutoManageReport> answer;
  auto state = states ? states->get<AutoManageState>() : nullptr;
  auto ctx = states ? states->get<AppContext>() : nullptr;
  if (!state || !ctx) co_return answer;

  bool intro_pending = false;
  // Loaded before the lock is taken, since a coroutine must not suspend while holding a
  // `std::mutex`. Settings that cannot be read count as no intro.
  if (request.trigger == AutoManageTrigger::AppStart) {
    auto settings = co_await state::AppSettings::load(*ctx->settings);
    intro_pending = settings && !settings->auto_manage_intro_shown;
  }

  {
    // The check and the set of `running` share one lock, so two requests arriving together cannot
    // both start a loop.
    std::lock_guard lock(state->mu);
    if (state->running) {
      switch (request.trigger) {
        case AutoManageTrigger::UpdateAll:
          // A flag and not a counter: three Update all requests during one run lead to one more
          // run.
          state->pending_update_all = true;
          break;
        case AutoManageTrigger::Remanage:
          if (!request.row) {
            VLX_WARN("auto-manage: a Remanage request without a row \u2014 queued as Update all");
            state->pending_update_all = true;
          } else if (std::find(state->queue.begin(), state->queue.end(), *request.row) == state->queue.end()) {
            state->queue.push_back(*request.row);
          }
          break;
        case AutoManageTrigger::AppStart:
        case AutoManageTrigger::Interval:
        case AutoManageTrigger::AfterScan:
        case AutoManageTrigger::ToggleOn:
          state->pending_full = true;
          break;
      }
      co_return answer;
    }
    state->running = true;
  }

  AutoManageRequest next = std::move(request);
  for (;;) {
    AutoManageReport report = co_await run_auto_manage(states, ctx, next, intro_pending);
    // Only the first run may carry the intro; the parked ones that follow never repeat it.
    intro_pending = false;
    // A run that failed as a whole read nothing: the tray keeps the count it had.
    if (!report.run_failed) state->attention.exchange(report.attention);
    answer.push_back(std::move(report));
    // Held to the end of this pass, so it is released before the next run is awaited. Finding
    // nothing parked and clearing `running` happen under the same lock; otherwise a request could
    // be parked in between with no loop left to take it.
    std::lock_guard lock(state->mu);
    // Single rows go first, then Update all, then the full run. Two rows with both flags set give
    // four more runs. A parked full run is reported as `AfterScan`, whichever trigger asked for
    // it.
    if (!state->queue.empty()) {
      next = {AutoManageTrigger::Remanage, state->queue.front()};
      state->queue.pop_front();
    } else if (std::exchange(state->pending_update_all, false)) {
      next = {AutoManageTrigger::UpdateAll, std::nullopt};
    } else if (std::exchange(state->pending_full, false)) {
      next = {AutoManageTrigger::AfterScan, std::nullopt};
    } else {
      state->running = false;
      break;
    }
  }
  // Once for the whole series of runs, and after the lock of the last pass has been released.
  if (auto app = states->get<lifecycle::LifecycleApp>()) co_await lifecycle::refresh_tray(app);
  co_return answer;
}

void spawn_auto_manage(std::shared_ptr<const ipc::StateRegistry> states, AutoManageTrigger trigger) {
  spawn_auto_manage(std::move(states), AutoManageRequest{trigger, std::nullopt});
}

void spawn_auto_manage(std::shared_ptr<const ipc::StateRegistry> states, AutoManageRequest request) {
  auto state = states ? states->get<AutoManageState>() : nullptr;
  if (!state) return;
  // The lambda captures nothing and takes its values as parameters, which a coroutine copies into
  // its own frame. Captures would die with the lambda when this function returns, while the
  // detached run goes on.
  auto run = [](std::shared_ptr<const ipc::StateRegistry> registry, AutoManageRequest r) -> Task<void> {
    (void)co_await handle_auto_manage_request(std::move(registry), std::move(r));
  };
  asio::co_spawn(state->executor, run(std::move(states), std::move(request)), asio::detached);
}

// A snapshot that may be outdated as soon as the lock is released.
bool dcc_auto_manage_running(const ipc::StateRegistry& states) {
  auto state = states.get<AutoManageState>();
  if (!state) return false;
  std::lock_guard lock(state->mu);
  return state->running;
}

// The two scopes differ in their gates: "update_all" acts regardless of the setting and sign-in,
// while "full" runs as `ToggleOn` and needs both. The answer is an array of reports, empty when
// the request was parked behind a running one.
Task<CmdResult<nlohmann::ordered_json>> dcc_auto_manage_run(std::shared_ptr<const ipc::StateRegistry> states,
                                                            std::string scope) {
  AutoManageTrigger trigger = AutoManageTrigger::UpdateAll;
  if (scope == "update_all") {
    trigger = AutoManageTrigger::UpdateAll;
  } else if (scope == "full") {
    trigger = AutoManageTrigger::ToggleOn;
  } else {
    co_return tl::unexpected(CmdError::make(
        "dcc.unknown", fmt::format("unknown auto-manage scope '{}' (expected update_all | full)", scope)));
  }
  auto reports = co_await handle_auto_manage_request(std::move(states), AutoManageRequest{trigger, std::nullopt});
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const auto& report : reports) answer.push_back(to_json(report));
  co_return answer;
}

// Once this is stored, the next start reads it in `handle_auto_manage_request` and no longer asks
// for the intro.
Task<CmdResult<nlohmann::json>> auto_manage_intro_ack(AppContext& ctx) {
  std::string key(state::setting_key::auto_manage_intro_shown);
  auto stored = co_await ctx.settings->set_bool(std::move(key), true);
  if (!stored) co_return tl::unexpected(CmdError::from_error(std::move(stored.error())));
  co_return nlohmann::json(nullptr);
}

// Stores the switch for one installation and, when turned on, starts a run for it. The arguments
// are checked before anything is written, and turning it off ends after the write, with no run.
Task<CmdResult<nlohmann::json>> dcc_set_managed(std::shared_ptr<const ipc::StateRegistry> states, AppContext& ctx,
                                                std::string dcc, std::string version, std::string install_path,
                                                bool managed) {
  auto kind = parse_dcc_arg(dcc);
  if (!kind) co_return tl::unexpected(std::move(kind.error()));
  auto checked = check_version_arg(version);
  if (!checked) co_return tl::unexpected(std::move(checked.error()));

  auto changed = co_await ctx.dcc->set_managed_for_install(dcc, version, install_path, managed);
  if (!changed) co_return tl::unexpected(CmdError::from_error(std::move(changed.error())));
  // No changed row is answered as an error, so the front end learns that its list no longer
  // matches the stored one.
  if (*changed == 0) {
    co_return tl::unexpected(CmdError::make(
        "dcc.unknown", fmt::format("no detected {} {} at {} \u2014 scan again", dcc, version, install_path)));
  }
  if (!managed) co_return nlohmann::json(nullptr);

  // A folder that serves every version of the DCC is managed for all of them, or for none.
  auto shared = [layout = ctx.dcc_layout, kind = *kind, version]() -> bool {
    if (!layout) return false;
    auto target = plugin_target_dir(*layout, kind, version, layout->os, "");
    return target && target->shared_install;
  };
  bool is_shared = false;
  try {
    // If the look at the folder throws, it counts as not shared: the chosen installation stays
    // managed and the others keep what they had.
    is_shared = co_await spawn_blocking(ctx.api.blocking_pool(), std::move(shared));
  } catch (...) {
  }
  if (is_shared) {
    auto all = co_await ctx.dcc->set_managed(dcc, std::nullopt, true);
    if (!all) co_return tl::unexpected(CmdError::from_error(std::move(all.error())));
  }
  // Comes after all writes, so the plan finds the rows already managed. The run is detached: the
  // command answers without waiting for it, and its outcome arrives with the run's events.
  spawn_auto_manage(std::move(states), AutoManageRequest{AutoManageTrigger::Remanage, AutoManageRow{dcc, version}});
  co_return nlohmann::json(nullptr);
}

}  // namespace vlx::dcc
