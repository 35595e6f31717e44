#include "lib/app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "commands.hpp"
#include "context/app_context.hpp"
#include "dcc/auto_manage.hpp"
#include "dcc/detect/kind.hpp"
#include "dcc/farm_note_cmd.hpp"
#include "dcc/pipeline.hpp"
#include "dcc/submissions.hpp"
#include "embed/embedded_assets.hpp"
#include "embed/generated_context.hpp"
#include "ipc/dispatcher.hpp"
#include "lib/logging.hpp"
#include "i18n/ui_locale.hpp"
#include "lib/plugin_submit.hpp"
#include "lib/transfers_sink.hpp"
#include "lifecycle/lifecycle.hpp"
#include "local_http/server.hpp"
#include "log.hpp"
#include "notify/wiring.hpp"
#include "platform/app_dirs.hpp"
#include "platform/autostart.hpp"
#include "platform/browser_shell.hpp"
#include "platform/home.hpp"
#include "platform/opener.hpp"
#include "platform/shell_factory.hpp"
#include "platform/single_instance.hpp"
#include "realtime/autodl.hpp"
#include "realtime/mod.hpp"
#include "render/cmd.hpp"
#include "updater/operations.hpp"
#include "updater/updater.hpp"

namespace vlx::lib {
namespace {

constexpr std::string_view kDatabaseFile = "resume.sqlite3";
constexpr std::string_view kAutopackFolder = "autopack";

// A second launch may ask for the window before the shell exists; the request is kept and carried out once the
// shell is there.
class ShowRequests {
 public:
  void request() {
    std::lock_guard lock(mu_);
    if (shell_ != nullptr) {
      shell_->show_main_window();
    } else {
      pending_ = true;
    }
  }
  void attach(platform::Shell* shell) {
    std::lock_guard lock(mu_);
    shell_ = shell;
    if (shell_ != nullptr && std::exchange(pending_, false)) shell_->show_main_window();
  }

 private:
  std::mutex mu_;
  platform::Shell* shell_ = nullptr;
  bool pending_ = false;
};

// The process ends here without tearing anything down: command tasks still running are abandoned, every engine
// keeps its state in the database as it goes. The log queue alone is written out, so the last lines (a failed
// start-up's reason among them) are not lost.
[[noreturn]] void end_process(int code) {
  if (log::installed()) flush_logging(std::chrono::seconds(2));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// Holds the context for as long as the resume runs: the render queue first, then the plug-in submissions the
// previous session closed on. It never fails.
Task<void> resume_pending_submissions(std::shared_ptr<AppContext> ctx, dcc::PipelineHandle pipeline) {
  (void)co_await render::resume_pending_submissions(*ctx);
  const std::uint64_t finished = co_await dcc::resume_inflight(std::move(pipeline), false);
  if (finished > 0) VLX_INFO("finished {} plugin submission(s) a previous session closed on", finished);
}

// The registry of plug-in submissions, announcing each change to the front end; an entry of another account is
// announced only while that account is signed in (read from the token cache, never the keychain).
std::shared_ptr<dcc::SubmissionRegistry> make_registry(platform::Shell& shell, const std::shared_ptr<AppContext>& ctx) {
  auto sink = [&shell](const dcc::SubmissionProgress& entry) {
    shell.emit("plugin-submission", dcc::to_json(entry));
  };
  auto current_user = [api = ctx->api]() -> std::optional<std::int64_t> {
    auto key = api.cached_account_key();
    return key ? api::user_id_of_account_key(*key) : std::nullopt;
  };
  return std::make_shared<dcc::SubmissionRegistry>(ctx->recorder, std::move(sink), std::move(current_user));
}

// The plug-ins' loopback server. A bridge that cannot start is logged and the client runs on without it: nothing
// else depends on it, and nothing retries it later.
void start_bridge(const SetupInputs& in, const std::shared_ptr<AppContext>& ctx, const std::filesystem::path& data_dir,
                  const dcc::PipelineHandle& pipeline) {
  const auto autopack = data_dir / kAutopackFolder;
  if (auto made = platform::create_private_dirs(autopack); !made) {
    VLX_WARN("plugin bridge :2546 not started: {}", made.error().context("create autopack folder").chain());
    return;
  }
  local_http::BridgeOptions options;
  options.submit = bridge_submit_run(pipeline);
  options.state_dir = data_dir;
  options.autopack_dir = autopack;
  options.ctx = ctx;
  options.blocking = &in.runtime.blocking_pool();
  platform::Shell* shell = &in.shell;
  options.emit = [shell](std::string_view name, const nlohmann::json& payload) { shell->emit(name, payload); };
  Result<local_http::BridgeStarted> started = fail("the bridge task gave no answer");
  try {
    started = block_on(in.runtime.executor(), local_http::start_plugin_bridge(std::move(options)));
  } catch (const std::exception& e) {
    started = fail(e.what());
  }
  if (!started) {
    VLX_WARN("plugin bridge :2546 not started: {}", started.error().chain());
    return;
  }
  VLX_INFO("plugin bridge listening on {}:{}", started->address.address().to_string(), started->address.port());
}

// The lifecycle: start at login, the tray, the exit guard and the window's first appearance. A close of the
// window hides it once the lifecycle's state exists; before that it proceeds.
void start_lifecycle(const SetupInputs& in) {
  auto app = std::make_shared<lifecycle::LifecycleApp>();
  app->shell = &in.shell;
  app->states = std::shared_ptr<ipc::StateRegistry>(&in.states, [](ipc::StateRegistry*) {});
  app->executor = in.runtime.executor();
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto autostart = platform::XdgAutostart::for_user(platform::process_env(), program, {"--hidden"});
  if (autostart) app->autostart = std::move(*autostart);
  else VLX_WARN("start at login unavailable: {}", autostart.error().chain());
  in.states.manage<lifecycle::LifecycleApp>(app);
  std::weak_ptr<lifecycle::LifecycleApp> weak = app;
  in.states.manage<i18n::TrayRefresh>(std::make_shared<i18n::TrayRefresh>(i18n::TrayRefresh{[weak] {
    if (auto a = weak.lock()) lifecycle::spawn_refresh_tray(a);
  }}));
  ipc::StateRegistry* states = &in.states;
  in.shell.set_close_handler([states] {
    if (!states->get<lifecycle::QuitAskState>()) return platform::CloseAction::Destroy;
    VLX_INFO("window close → hidden to tray (process keeps running)");
    return platform::CloseAction::Hide;
  });
  lifecycle::setup_lifecycle(app, in.hidden);
}

// The automatic plug-in management: its state, the lifecycle's hooks into it (the six-hourly timer and the
// preferences switch ask for runs, the sharing switch reaches the plug-in state reporter, the tray reads the
// attention count, the quit census the plug-in submissions), and the start-up run.
void start_auto_manage(const SetupInputs& in, const std::shared_ptr<dcc::SubmissionRegistry>& registry) {
  auto state = std::make_shared<dcc::AutoManageState>(in.runtime.executor());
  in.states.manage<dcc::AutoManageState>(state);
  auto states = std::shared_ptr<const ipc::StateRegistry>(&in.states, [](const ipc::StateRegistry*) {});
  in.states.manage<lifecycle::AutoManageSpawn>(
      std::make_shared<lifecycle::AutoManageSpawn>(lifecycle::AutoManageSpawn{[states](std::string_view token) {
        if (const auto trigger = dcc::auto_manage_trigger_from_token(token)) dcc::spawn_auto_manage(states, *trigger);
      }}));
  in.states.manage<lifecycle::PluginSharingSwitch>(
      std::make_shared<lifecycle::PluginSharingSwitch>(lifecycle::PluginSharingSwitch{
          [reporter = in.states.get<AppContext>()->plugin_state_reporter](bool on) { reporter->publish_share(on); }}));
  in.states.manage<lifecycle::PluginAttention>(std::make_shared<lifecycle::PluginAttention>(
      lifecycle::PluginAttention{[state] { return state->attention.load(); }}));
  in.states.manage<lifecycle::SubmissionCensusSource>(
      std::make_shared<lifecycle::SubmissionCensusSource>(lifecycle::SubmissionCensusSource{[registry] {
        std::vector<lifecycle::SubmissionEntry> entries;
        for (const auto& entry : registry->snapshot()) entries.push_back({entry.scene_name, entry.state});
        return entries;
      }}));
  dcc::spawn_auto_manage(states, dcc::AutoManageTrigger::AppStart);
}

// ---- Notifications and the bell ----

// The bell's listener, the notification listener and the notification driver. Both shells show OS notifications
// through libnotify on the session bus; the bell's changes reach every window as "bell-changed".
notify::JobEventListeners start_job_events(const SetupInputs& in, const std::shared_ptr<AppContext>& ctx) {
  notify::JobEventParts parts;
  parts.service = std::make_shared<notify::LibnotifyService>(in.runtime.blocking_pool(),
                                                             std::string(embed::kProductName));
  platform::Shell* shell = &in.shell;
  parts.bell_changed = [shell] { shell->emit("bell-changed", nullptr); };
  return notify::start_job_event_listeners(ctx, in.runtime.executor(), std::move(parts));
}

// The updater the page reaches through the shell's "updater.*" operations.
void start_updater(const SetupInputs& in, AppContext& ctx, const std::filesystem::path& data_dir) {
  if (in.context == nullptr || in.context->updater.endpoints.empty()) return;
  updater::UpdaterConfig config;
  config.current_version = std::string(in.context->package.version);
  config.endpoint = embed::fill_update_endpoint(in.context->updater.endpoints.front(), embed::kUpdaterTarget,
                                                embed::kUpdaterArch, config.current_version);
  config.pubkey = in.test_update_key.empty() ? std::string(in.context->updater.pubkey) : in.test_update_key;
  config.allow_loopback_http = !in.test_update_key.empty();
  std::error_code ec;
  config.program = std::filesystem::read_symlink("/proc/self/exe", ec);
  config.work_dir = data_dir / "updates";
  in.states.manage<updater::Updater>(std::make_shared<updater::Updater>(std::move(config), ctx.api.http()));
}

// The e2e build's POST /__test/transfer {id, running}: registers (or removes) a run under the engine id `id` in
// the table where the transfer engines register theirs, so browser tests can have the quit guard meet a transfer
// in flight. The run moves no bytes; nothing but this route ends it. The window shell has no test routes: there
// VLX_E2E_HELD_TRANSFER={id} registers such a run at start, for the smoke test of the native quit dialog.
void add_transfer_test_route(platform::Shell& shell, const std::shared_ptr<AppContext>& ctx) {
  if (const auto held = platform::process_env()("VLX_E2E_HELD_TRANSFER"); held && !held->empty()) {
    ctx->cancels->insert(*held, transport::RunHandle{});
  }
  auto* browser = dynamic_cast<platform::BrowserShell*>(&shell);
  if (browser == nullptr) return;
  browser->add_test_route("/__test/transfer", [cancels = ctx->cancels](const nlohmann::json& args) {
    if (!args.contains("id") || !args["id"].is_string() || !args.contains("running") || !args["running"].is_boolean()) {
      return std::pair<int, nlohmann::json>{400, "id: a text; running: true or false"};
    }
    const auto id = args["id"].get<std::string>();
    if (args["running"].get<bool>()) cancels->insert(id, transport::RunHandle{});
    else cancels->remove(id);
    return std::pair<int, nlohmann::json>{200, nullptr};
  });
}

// What the page can reach past the permission grant: the commands, and the shell operations served by rows.
std::vector<ipc::CommandRow> page_table() {
  auto rows = command_table();
  for (auto& row : updater::operation_rows()) rows.push_back(std::move(row));
  return rows;
}

}  // namespace

bool launched_hidden(std::span<const std::string> args) {
  return std::ranges::find(args, std::string_view("--hidden")) != args.end();
}

Status app_setup(const SetupInputs& in) {
  init_logging();

  if (!in.hidden) in.shell.show_main_window();

  raise_open_file_limit();

  const std::string& api_base = in.api_base;

  auto data_dir = platform::data_dir(platform::process_env());
  if (!data_dir) return tl::unexpected(std::move(data_dir.error()));
  const auto db_path = *data_dir / kDatabaseFile;

  Result<std::shared_ptr<AppContext>> ctx = fail("AppContext was not built");
  try {
    ContextOptions options;
    options.support_verdict = &dcc::support_verdict;
    if (in.dcc_fs_root) {
      auto home = platform::home_folder(platform::process_env());
      options.dcc_layout = std::make_shared<const platform::DccLayout>(platform::DccLayout::linux(
          *in.dcc_fs_root, home ? std::optional<std::filesystem::path>(*home) : std::nullopt));
    }
    if (in.proc_dir) options.processes = platform::proc_process_list(*in.proc_dir);
    if (!in.storage_redirect.empty()) {
      // Only the storage's hosts, reached on the default plain port (its listing goes over http without a port),
      // are sent to the double: the hosts named with a port are the double's own listeners, its TLS one among them
      // (the plug-in bundles), which a redirect to the plain listener would break.
      options.connect_to = {":80:" + in.storage_redirect};
      options.storage_endpoint.plain_http = true;
    }
    options.ca_file = in.test_ca_file;
    ctx = block_on(in.runtime.executor(),
                   AppContext::create(in.runtime.blocking_pool(), api_base, db_path, std::move(options)));
  } catch (const std::exception& e) {
    ctx = fail(e.what());
  }
  if (!ctx) return fail("init AppContext: " + ctx.error().chain());

  in.states.manage<AppContext>(*ctx);
  (*ctx)->recorder.set_event_hook(transfers_event_sink(in.shell));
  // The shell lives for the whole process; commands that act on the window (`ui_zoom_set`) look it up by type.
  in.states.manage<platform::Shell>(std::shared_ptr<platform::Shell>(&in.shell, [](platform::Shell*) {}));
  // The e2e build opens nothing: what it is asked to open is recorded for the tests (GET /__test/desktop).
  if (in.test_routes) {
    in.states.manage<platform::Opener>(std::make_shared<platform::RecordingOpener>(in.shell.headless_desktop()));
  } else {
    in.states.manage<platform::Opener>(std::make_shared<platform::SpawnOpener>(in.runtime.blocking_pool()));
  }
  in.states.manage<BlockingPool>(std::make_shared<BlockingPool>(BlockingPool{&in.runtime.blocking_pool()}));

  auto registry = make_registry(in.shell, *ctx);
  in.states.manage<dcc::SubmissionRegistry>(registry);
  in.states.manage<dcc::FarmNoteCache>(std::make_shared<dcc::FarmNoteCache>());
  dcc::PipelineOps ops = make_pipeline_ops(*ctx, in.runtime.blocking_pool());
  auto pipeline = std::make_shared<dcc::AutopackagePipeline>(*data_dir / kAutopackFolder, *ctx, registry,
                                                             std::move(ops), in.runtime.blocking_pool());
  if (in.interpreter_time_limit) pipeline->child_limits.time_limit = *in.interpreter_time_limit;
  in.states.manage<dcc::AutopackagePipeline>(pipeline);

  start_bridge(in, *ctx, *data_dir, pipeline);
  // The auto-download hook of the realtime channel, and its worker once per launch. The worker runs the
  // post-start resume first (render submissions a previous run left pending are sent again with their frozen
  // keys, then the plug-in submissions it closed on are finished), so that it can nudge the jobs that resume sent.
  auto autodl = std::make_shared<realtime::AutoDownloader>(realtime::auto_download_context(*ctx, in.runtime.executor()));
  // A coroutine lambda keeps what it uses as parameters: the caller's lambda may be gone before it ends.
  auto resume = [](std::shared_ptr<AppContext> app, dcc::PipelineHandle submissions) -> Task<void> {
    co_await resume_pending_submissions(std::move(app), std::move(submissions));
  };
  asio::co_spawn(in.runtime.executor(),
                 realtime::auto_download_worker(autodl->context(),
                                                [app = *ctx, pipeline, resume] { return resume(app, pipeline); }),
                 asio::detached);
  // The realtime session, once for the life of the process, with the bell's and the notifications' listeners.
  auto job_events = start_job_events(in, *ctx);
  auto apply = realtime::build_apply_context(*ctx, in.runtime.blocking_pool(), job_events.listeners(), autodl);
  realtime::start_realtime_session(in.runtime.executor(), realtime::build_realtime_client(*ctx, std::move(apply)));
  start_updater(in, **ctx, *data_dir);
  if (in.test_routes) add_transfer_test_route(in.shell, *ctx);
  start_lifecycle(in);
  start_auto_manage(in, registry);
  return {};
}

void run(std::span<const std::string> args, std::string_view api_base, std::string_view storage_redirect,
         const TestBuild& test) {
  const auto env = platform::process_env();
  auto shows = std::make_shared<ShowRequests>();

  // The single-instance service comes first: a second launch must not build anything.
  std::unique_ptr<platform::SingleInstance> instance;
  if (auto runtime_dir = platform::runtime_dir(env)) {
    auto acquired = platform::SingleInstance::acquire(*runtime_dir, [shows] { shows->request(); });
    if (acquired) {
      instance = std::move(*acquired);
      if (instance->role() == platform::SingleInstance::Role::Secondary) end_process(0);
    } else {
      fmt::print(stderr, "single instance unavailable, starting anyway: {}\n", acquired.error().chain());
    }
  }

  // Lives until the process ends: the shell's page source reads the embedded files it holds.
  static const embed::GeneratedContext context =
      embed::build_generated_context_on_thread(embed::embedded_asset_table(), api_base);

  // Never destroyed: command tasks may still run on it when the process ends.
  auto* runtime = new Runtime();
  auto states = std::make_shared<ipc::StateRegistry>();

  std::filesystem::path data_dir;
  if (auto dir = platform::data_dir(env)) data_dir = *dir;
  auto options = platform::shell_options(context, data_dir, runtime->executor());
  options.test_routes = test.test_routes;
  // Only the e2e build redirects storage to the service double; its tests script the file dialogs.
  options.test_picks = !storage_redirect.empty();
  auto shell = platform::make_shell(std::move(options), env);
  if (!shell) {
    fmt::print(stderr, "error while building vlx-desktop: {}\n", shell.error().chain());
    end_process(1);
  }
  platform::Shell& sh = **shell;
  sh.set_dispatcher(std::make_shared<ipc::Dispatcher>(page_table(), runtime->executor(), states));
  shows->attach(&sh);

  SetupInputs inputs{sh, *runtime, *states, std::string(api_base), launched_hidden(args),
                     std::string(storage_redirect), &context, test.update_key, test.ca_file, test.test_routes,
                     test.interpreter_time_limit, test.dcc_fs_root, test.proc_dir};
  auto ended = sh.run([&inputs](platform::Shell&) { return app_setup(inputs); });
  if (!ended) {
    const std::string message = fmt::format("Failed to setup app: {}", ended.error().chain());
    VLX_ERROR("{}", message);
    // The log may not reach standard error (its filter, or no log at all): the reason always does.
    fmt::print(stderr, "{}\n", message);
    end_process(1);
  }
  // The history's writer gets a moment to write the progress it was still coalescing.
  if (auto ctx = states->get<AppContext>()) ctx->recorder.close_and_wait(std::chrono::seconds(2));
  end_process(*ended);
}

}  // namespace vlx::lib
