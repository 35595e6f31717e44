// Automatic plug-in management: the runs that install, update and repair the submit plug-in in the DCC versions
// the user lets the client manage, and the requests that start them.
//
// Requests come from start-up and sign-in, the six-hourly timer, a detection scan, the preferences switch, the
// page and the per-installation switch. One run at a time: a request that arrives during a run is remembered and
// served by a follow-up run of the loop in progress (queued rows first, then one update_all run, then one
// after_scan run), so none is lost and no two runs overlap.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "error.hpp"
#include "ipc/state_registry.hpp"
#include "runtime.hpp"
#include "state/dcc_store.hpp"

namespace vlx::dcc {

// Why a run happens, in declared order.
enum class AutoManageTrigger : std::uint8_t { AppStart, Interval, AfterScan, ToggleOn, UpdateAll, Remanage };

// "app_start", "interval", "after_scan", "toggle_on", "update_all", "remanage".
[[nodiscard]] std::string_view auto_manage_trigger_token(AutoManageTrigger trigger);
// The trigger of a token; none for any other text.
[[nodiscard]] std::optional<AutoManageTrigger> auto_manage_trigger_from_token(std::string_view token);

// One installation: the DCC token and the managed version key.
struct AutoManageRow {
  std::string dcc;
  std::string version;

  friend bool operator==(const AutoManageRow&, const AutoManageRow&) = default;
};

struct AutoManageRequest {
  AutoManageTrigger trigger = AutoManageTrigger::AppStart;
  std::optional<AutoManageRow> row{};  // only a remanage request of `dcc_set_managed` has one
};

// What one run did: the payload of "auto-manage-run".
struct AutoManageReport {
  std::optional<AutoManageTrigger> trigger{};
  bool enabled = false;
  std::uint64_t planned = 0;
  std::vector<std::string> installed{};
  std::vector<std::string> deferred{};
  std::vector<std::string> repaired{};
  std::uint64_t finished = 0;
  std::uint64_t recovered = 0;
  std::vector<std::pair<std::string, std::string>> failed{};  // [label, error message]
  std::uint64_t attention = 0;
  bool intro = false;
  std::optional<std::string> toast{};
  std::vector<CodedNote> notes{};
  // A run that failed as a whole: its attention says nothing about the plug-ins (not sent).
  bool run_failed = false;
};
// The keys in field order; the failed pairs as two-element arrays.
[[nodiscard]] nlohmann::ordered_json to_json(const AutoManageReport& report);

// ---- planning ----

// What planning and the attention count read of one installation view.
struct PlanRow {
  std::string dcc;
  std::string version;
  std::optional<std::string> plugin_dir;
  bool installable = false;
  bool managed = false;
  bool supported = false;
  bool latest_known = false;
  state::PluginStatus state = state::PluginStatus::NotInstalled;
};
enum class PlanAction : std::uint8_t { Install, Update, Repair, Finish };
struct PlanEntry {
  std::string dcc;
  std::string version;
  PlanAction action = PlanAction::Install;

  friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};

[[nodiscard]] std::vector<PlanRow> plan_rows_from_views(const std::vector<state::InstallationView>& views);
// Install, update, repair or finish for every supported, managed, installable row that needs it; a plug-in folder
// that serves several rows is planned once, for the first of them.
[[nodiscard]] std::vector<PlanEntry> plan_auto_manage(const std::vector<PlanRow>& rows,
                                                      const std::set<std::string>& running, bool update_all);
// The rows that need the user: update available, waiting for a restart, needing a repair; with `by_folder`, rows
// sharing a plug-in folder count once.
[[nodiscard]] std::uint64_t attention_count(const std::vector<PlanRow>& rows, bool by_folder);
// The one-line summary and its notes, from the report's lists and counts.
void summarise(AutoManageReport& report);

// ---- runs and requests ----

// The requests' state, one per process: registered at start-up.
struct AutoManageState {
  explicit AutoManageState(asio::any_io_executor ex) : executor(std::move(ex)) {}

  std::mutex mu;
  std::deque<AutoManageRow> queue;  // rows waiting for a remanage run, never twice the same
  bool running = false;
  bool pending_full = false;
  bool pending_update_all = false;
  // The last completed run's attention count; read by the tray without the lock.
  std::atomic<std::uint64_t> attention{0};
  // Where detached requests run.
  asio::any_io_executor executor;
};

// One run; never fails (a failure is a report of its own). Events go to every window through the shell the
// registry holds.
[[nodiscard]] Task<AutoManageReport> run_auto_manage(std::shared_ptr<const ipc::StateRegistry> states,
                                                     std::shared_ptr<AppContext> ctx, AutoManageRequest request,
                                                     bool intro_pending);
// Runs the request, and the follow-ups that pile up meanwhile, unless a run is in progress: then it is only
// recorded. The reports of the runs it made, in order.
[[nodiscard]] Task<std::vector<AutoManageReport>> handle_auto_manage_request(
    std::shared_ptr<const ipc::StateRegistry> states, AutoManageRequest request);

// Asks for a run in the background and returns at once; `states` is the application's state registry (may be
// null, or without the state, in tests that run a command without one: then nothing happens).
void spawn_auto_manage(std::shared_ptr<const ipc::StateRegistry> states, AutoManageTrigger trigger);
void spawn_auto_manage(std::shared_ptr<const ipc::StateRegistry> states, AutoManageRequest request);

// ---- commands ----

// Whether a run loop is in progress.
[[nodiscard]] bool dcc_auto_manage_running(const ipc::StateRegistry& states);
// scope "update_all" or "full": the reports of the runs made (their keys in field order), [] when a loop was
// running already.
[[nodiscard]] Task<CmdResult<nlohmann::ordered_json>> dcc_auto_manage_run(
    std::shared_ptr<const ipc::StateRegistry> states, std::string scope);
// Records that the introduction was shown.
[[nodiscard]] Task<CmdResult<nlohmann::json>> auto_manage_intro_ack(AppContext& ctx);
// Lets the client manage one installation, or stops it; turning it on asks for a run for that row.
[[nodiscard]] Task<CmdResult<nlohmann::json>> dcc_set_managed(std::shared_ptr<const ipc::StateRegistry> states,
                                                              AppContext& ctx, std::string dcc, std::string version,
                                                              std::string install_path, bool managed);

}  // namespace vlx::dcc
